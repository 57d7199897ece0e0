#pragma once

// Streams through the renderer block by block, and the ear signals the layouts should give,
// computed by direct convolution with the synthetic set's responses.

#include "SyntheticHrirSet.h"
#include "binaural/BinauralRenderer.h"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

namespace qmvtest
{

using Channels = std::vector<std::vector<double>>;

struct Speaker
{
    int azimuth;   // degrees, positive to the left
    int elevation; // degrees
};

/** Directions of the speakers of a layout, from the table the stage's settings choose from. */
inline std::vector<Speaker> layoutSpeakers(int sphere, int contour)
{
    const int front[] = { 45, 63, 89 };
    const int middle[] = { 30, 53, 75 };
    const int rear[] = { 95, 135, 150 };
    const int tilt = contour == 0 ? 5 : 7;
    return { { front[sphere], 0 },        { -front[sphere], 0 },   { middle[contour], -tilt },
             { -middle[contour], -tilt }, { rear[contour], tilt }, { -rear[contour], tilt } };
}

inline Channels silence(int numChannels, std::size_t length)
{
    return Channels(static_cast<std::size_t>(numChannels), std::vector<double>(length, 0.0));
}

inline Channels noise(int numChannels, std::size_t length, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> sample(-1.0, 1.0);
    Channels channels = silence(numChannels, length);
    for (auto& channel : channels)
        for (auto& x : channel)
            x = sample(random);
    return channels;
}

/** Runs whole blocks of the renderer's block size through process(). */
inline Channels renderBlocks(binauralrenderer& renderer, const Channels& inputs, int numOutputs = 6)
{
    const auto length = inputs.front().size();
    const auto block = static_cast<std::size_t>(renderer.blockSize());
    Channels outputs = silence(numOutputs, length);
    std::vector<const double*> in(inputs.size());
    std::vector<double*> out(outputs.size());
    for (std::size_t start = 0; start + block <= length; start += block)
    {
        for (std::size_t c = 0; c < inputs.size(); ++c)
            in[c] = inputs[c].data() + start;
        for (std::size_t c = 0; c < outputs.size(); ++c)
            out[c] = outputs[c].data() + start;
        renderer.process(in.data(), static_cast<int>(in.size()), out.data(), static_cast<int>(out.size()));
    }
    return outputs;
}

/** 0.5 x scale x each speaker convolved with the response of its direction, delayed by `delay`;
    a speaker on the right uses the mirrored left direction with the ears swapped. */
inline Channels expectedEars(const SyntheticHrirSet& set, const std::vector<Speaker>& speakers, const Channels& inputs,
                             std::size_t delay, double scale)
{
    const auto length = inputs.front().size();
    Channels ears = silence(6, length);
    for (std::size_t s = 0; s < speakers.size() && s < inputs.size(); ++s)
    {
        const int d = SyntheticHrirSet::direction(std::abs(speakers[s].azimuth), speakers[s].elevation);
        const bool onLeft = speakers[s].azimuth > 0;
        auto& leftEar = ears[2 * (s / 2)];
        auto& rightEar = ears[2 * (s / 2) + 1];
        for (std::size_t n = delay; n < length; ++n)
            for (int i = 0; i < set.length() && static_cast<std::size_t>(i) <= n - delay; ++i)
            {
                const double x = 0.5 * scale * inputs[s][n - delay - static_cast<std::size_t>(i)];
                leftEar[n] += x * set.response(d, onLeft, i);
                rightEar[n] += x * set.response(d, !onLeft, i);
            }
    }
    return ears;
}

inline double peak(const Channels& channels)
{
    double largest = 0.0;
    for (const auto& channel : channels)
        for (const double x : channel)
            largest = std::max(largest, std::abs(x));
    return largest;
}

inline double largestDifference(const Channels& a, const Channels& b)
{
    double largest = 0.0;
    for (std::size_t c = 0; c < a.size(); ++c)
        for (std::size_t n = 0; n < a[c].size(); ++n)
            largest = std::max(largest, std::abs(a[c][n] - b[c][n]));
    return largest;
}

} // namespace qmvtest
