#pragma once

// A small HRIR set written in the ".bino" form: one direction per whole degree of azimuth
// 0..180 at each elevation the speaker layouts use, with a response of its own per direction
// and ear, and a table that leads every grid cell to the nearest of them.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace qmvtest
{

class SyntheticHrirSet
{
public:
    static constexpr double pi = 3.14159265358979323846;
    static constexpr int elevations[] = { -7, -5, 0, 5, 7 };
    static constexpr int numAzimuths = 181;
    static constexpr int numElevations = 5;

    /** length: samples per response; seed: makes the responses of different sets differ. */
    explicit SyntheticHrirSet(int length, unsigned seed = 1) : hrirLength(length)
    {
        const int numDirections = numAzimuths * numElevations;
        left.resize(static_cast<std::size_t>(numDirections * length));
        right.resize(left.size());
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
        for (auto& x : left)
            x = sample(random);
        for (auto& x : right)
            x = sample(random);
        // Both sides peak at exactly 0.9, so the reader keeps the values as they are.
        left[0] = 0.9f;
        right[0] = 0.9f;
        for (auto& x : left)
            x *= 0.9f;
        for (auto& x : right)
            x *= 0.9f;
        left[0] = 0.9f;
        right[0] = 0.9f;
    }

    int length() const { return hrirLength; }

    /** Index of the measured direction (whole degrees, azimuth 0..180 to the left). */
    static int direction(int azimuthDegrees, int elevationDegrees)
    {
        int e = 0;
        while (elevations[e] != elevationDegrees)
            ++e;
        return e * numAzimuths + azimuthDegrees;
    }

    /** Sample i of the response of direction d for the left (true) or right ear. */
    float response(int d, bool leftEar, int i) const
    {
        const auto& side = leftEar ? left : right;
        return side[static_cast<std::size_t>(d * hrirLength + i)];
    }

    std::string bytes() const
    {
        std::string out;
        const auto word = [&out](auto value) {
            std::uint32_t bits;
            std::memcpy(&bits, &value, 4);
            for (int shift = 0; shift < 32; shift += 8)
                out.push_back(static_cast<char>((bits >> shift) & 0xff));
        };
        const int numDirections = numAzimuths * numElevations;
        word(std::int32_t { 1 });
        word(std::int32_t { numDirections });
        word(std::int32_t { hrirLength });
        word(std::int32_t { 65160 });
        for (int e = 0; e < numElevations; ++e)
            for (int a = 0; a < numAzimuths; ++a)
                word(static_cast<float>(a * pi / 180.0));
        for (int e = 0; e < numElevations; ++e)
            for (int a = 0; a < numAzimuths; ++a)
                word(static_cast<float>(elevations[e] * pi / 180.0));
        for (const float x : left)
            word(x);
        for (const float x : right)
            word(x);
        // Grid cells: (elevation + 90) x 360 + azimuth; the right half folds onto the left.
        for (int cellElevation = 0; cellElevation < 181; ++cellElevation)
            for (int cellAzimuth = 0; cellAzimuth < 360; ++cellAzimuth)
            {
                const int degrees = cellElevation - 90;
                int nearest = 0;
                for (int e = 1; e < numElevations; ++e)
                    if (std::abs(elevations[e] - degrees) < std::abs(elevations[nearest] - degrees))
                        nearest = e;
                const int azimuth = cellAzimuth <= 180 ? cellAzimuth : 360 - cellAzimuth;
                word(std::int32_t { nearest * numAzimuths + azimuth });
            }
        word(std::int32_t { 0 });
        return out;
    }

private:
    int hrirLength;
    std::vector<float> left;
    std::vector<float> right;
};

/** Serves one set per rate under the identifiers the renderer asks for. */
class SyntheticResources
{
public:
    void add(int rate, const SyntheticHrirSet& set) { files["hrtf_" + std::to_string(rate) + "_bino"] = set.bytes(); }

    const char* find(const char* identifier, int& size) const
    {
        const auto found = files.find(identifier);
        if (found == files.end())
        {
            size = 0;
            return nullptr;
        }
        size = static_cast<int>(found->second.size());
        return found->second.data();
    }

    std::vector<std::string> asked;

private:
    std::map<std::string, std::string> files;
};

} // namespace qmvtest
