// sofa2bino: turns a SOFA HRIR file into the plug-in's HRIR sets, hrtf_<rate>.bino for every
// rate the binaural renderer supports. By default a set holds only the directions the renderer's
// layouts use (the renderer's output is the same as with every direction); --full keeps all.

#include "HrirSetBuilder.h"
#include "SofaSource.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace
{
// The order matters: the first rate is the one whose directions build the table shared by the
// rest.
constexpr int sampleRates[] = { 44100, 48000, 88200, 96000, 192000 };

int usage()
{
    std::cerr << "usage: sofa2bino [--full] <input.sofa> <output directory>\n";
    return 2;
}

// Writes to a sibling file named path plus ".partial", then renames it, so a failed write throws
// before anything at path is touched.
void writeAtomically(const std::filesystem::path& path, const std::string& bytes)
{
    auto partial = path;
    partial += ".partial";
    {
        // The inner block closes the stream before the rename below.
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out)
            throw std::runtime_error("cannot write " + partial.string());
    }
    // Replaces a set left at path by an earlier run.
    std::filesystem::rename(partial, path);
}
} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    bool fullSet = false;
    // The flag counts only in first place; after the paths it makes three arguments and ends in
    // the usage text.
    if (!arguments.empty() && arguments.front() == "--full")
    {
        fullSet = true;
        arguments.erase(arguments.begin());
    }
    if (arguments.size() != 2)
        return usage();
    const std::string sofaPath = arguments[0];
    const std::filesystem::path outputDirectory = arguments[1];

    try
    {
        std::filesystem::create_directories(outputDirectory);
        std::vector<std::int32_t> fullTable;
        for (const int rate : sampleRates)
        {
            const auto measured = loadSofa(sofaPath, rate);
            // Built once, at 44100, and reused, which relies on loadSofa giving the same
            // directions in the same order at each rate.
            if (fullTable.empty())
                fullTable = buildDirectionTable(measured.azimuthDegrees, measured.elevationDegrees);

            const auto selection =
                fullSet ? selectAllDirections(measured, fullTable) : selectLayoutDirections(measured, fullTable);
            const auto bytes = serialiseSet(measured, selection);
            // Runs before the write, so an exception here leaves the existing file for this rate
            // as it was.
            verifySet(bytes, measured, selection);

            const auto path = outputDirectory / ("hrtf_" + std::to_string(rate) + ".bino");
            writeAtomically(path, bytes);
            std::cout << path.filename().string() << ": " << selection.rows.size() << " of " << measured.numDirections()
                      << " directions, " << measured.length << " samples, " << bytes.size() << " bytes\n";
        }
    }
    catch (const std::exception& e)
    {
        // Sets already written stay: a failure at 96000 leaves those for 44100, 48000 and 88200 in
        // place.
        std::cerr << "sofa2bino: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
