/*
 * Runs the render tool on the plug-in as a separate process and brings back its log, reported
 * latency and audio. render() builds a shell command, collects what it prints, and reads the WAV
 * file the tool wrote at the path from outputPath(). The WAV reader and writer handle 32-bit
 * samples, interleaved in the file and one vector per channel in memory. Trouble is reported as a
 * test failure without stopping the caller, which still gets a Render back.
 */
#include "RenderTool.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>

namespace qmvtest
{

Channels readFloatWav(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto u16 = [&](size_t at) {
        // Through uint8_t first, since a char may be signed and a byte above 127 would otherwise
        // widen with its upper bits set.
        return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at]))
               | static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8;
    };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return {};
    uint32_t channels = 0;
    uint32_t bits = 0;
    for (size_t at = 12; at + 8 <= bytes.size();)
    {
        const uint32_t size = u32(at + 4);
        // A chunk that claims more bytes than the file has ends the search, and the result is
        // empty.
        if (at + 8 + size > bytes.size())
            break;
        if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0)
        {
            // Counted from the chunk's start: 8 bytes of header, then the channel count at offset
            // 2 and the bits per sample at offset 14 of the format data.
            channels = u16(at + 10);
            bits = u16(at + 22);
        }
        else if (std::memcmp(bytes.data() + at, "data", 4) == 0 && channels > 0 && bits == 32)
        {
            const size_t frames = size / (4 * channels);
            Channels audio(channels, std::vector<float>(frames));
            // Frame 2 of the right channel in a stereo file is sample 2 * 2 + 1 = 5, 20 bytes into
            // the data. memcpy is used because that address need not be aligned for a float.
            for (size_t i = 0; i < frames; ++i)
                for (uint32_t c = 0; c < channels; ++c)
                    std::memcpy(&audio[c][i], bytes.data() + at + 8 + 4 * (i * channels + c), 4);
            return audio;
        }
        // Chunks start at even offsets, so an odd size is followed by a pad byte: size 5 advances
        // by 14.
        at += 8 + size + (size & 1);
    }
    return {};
}

void writeFloatWav(const std::string& path, const Channels& audio, uint32_t rate)
{
    const auto channels = static_cast<uint32_t>(audio.size());
    const auto frames = static_cast<uint32_t>(audio[0].size());
    const uint32_t dataSize = frames * channels * 4;
    std::ofstream file(path, std::ios::binary);
    auto put16 = [&](uint32_t v) { file.put(static_cast<char>(v & 0xff)).put(static_cast<char>(v >> 8 & 0xff)); };
    auto put32 = [&](uint32_t v) { put16(v & 0xffff), put16(v >> 16); };
    file.write("RIFF", 4);
    // The size leaves out the first 8 bytes: 4 for WAVE, 24 for the format chunk and 8 for the
    // data header make 36. With 100 stereo frames it is 836.
    put32(36 + dataSize);
    file.write("WAVEfmt ", 8);
    put32(16);
    put16(3); // IEEE float
    put16(channels);
    put32(rate);
    put32(rate * channels * 4);
    put16(channels * 4);
    put16(32);
    file.write("data", 4);
    put32(dataSize);
    for (uint32_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < channels; ++c)
            file.write(reinterpret_cast<const char*>(&audio[c][i]), 4);
}

std::string outputPath(const std::string& name)
{
    return std::string(QMV_TEST_OUTPUT_DIR) + "/" + name + ".wav";
}

Render render(const std::string& name, const std::string& options)
{
    const std::string output = outputPath(name);
    // "DISPLAY=:" names no display, so the plug-in's framework never connects to an X server that
    // happens to run on the machine (one that goes away would end the render).
    const std::string command = std::string("DISPLAY=: '") + QMV_RENDER_TOOL + "' --plugin '" + QMV_VST3_BUNDLE
                                + "' --output '" + output + "' " + options + " 2>&1";
    Render result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
    {
        ADD_FAILURE() << "cannot run " << command;
        return result;
    }
    std::string text;
    char chunk[4096];
    // Read to the end before pclose, so the tool cannot block on a full pipe while it is being
    // waited for.
    for (size_t got; (got = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        text.append(chunk, got);
    const int status = pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    {
        ADD_FAILURE() << command << " failed:\n" << text;
        return result;
    }
    result.log = text;
    std::smatch match;
    if (std::regex_search(text, match, std::regex("qmv-latency samples=([0-9]+)")))
        result.latency = std::stoi(match[1]);
    result.audio = readFloatWav(output);
    EXPECT_EQ(result.audio.size(), 2u) << "no stereo output from " << command;
    EXPECT_GE(result.latency, 0) << "no latency line from " << command << "\n" << text;
    return result;
}

double largestDifference(const Channels& a, const Channels& b)
{
    // Signals of different shape count as infinitely far apart, so a test against a limit fails
    // instead of comparing the common part.
    if (a.size() != b.size() || a.empty() || a[0].size() != b[0].size())
        return INFINITY;
    double largest = 0.0;
    for (size_t c = 0; c < a.size(); ++c)
        for (size_t i = 0; i < a[c].size(); ++i)
            largest = std::max(largest, std::fabs(static_cast<double>(a[c][i]) - b[c][i]));
    return largest;
}

} // namespace qmvtest
