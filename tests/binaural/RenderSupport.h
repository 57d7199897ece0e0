#pragma once

// Streams through the renderer in host blocks of chosen lengths, and the ear signals the layouts
// should give, computed by direct double-precision convolution with the set's responses.

#include "SyntheticHrirSet.h"
#include "binaural/BinauralRenderer.h"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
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

inline int layoutIndex(int sphere, int contour)
{
    return 3 * sphere + contour + 4;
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

/** Host block lengths: a cycle of fixed lengths (0 allowed), or uniform in 0..largest. */
struct HostBlocks
{
    std::vector<std::size_t> cycle;
    std::size_t largest = 0; // random when non-zero
    unsigned seed = 0;
    std::string name;

    static HostBlocks fixed(std::size_t n) { return { { n }, 0, 0, std::to_string(n) }; }
    static HostBlocks alternating(std::size_t a, std::size_t b)
    {
        return { { a, b }, 0, 0, std::to_string(a) + "/" + std::to_string(b) };
    }
    static HostBlocks random(std::size_t largest, unsigned seed)
    {
        return { {}, largest, seed, "random 0.." + std::to_string(largest) };
    }

    std::vector<std::size_t> lengthsFor(std::size_t total) const
    {
        std::vector<std::size_t> lengths;
        std::mt19937 generator(seed);
        std::uniform_int_distribution<std::size_t> draw(0, largest);
        for (std::size_t done = 0, k = 0; done < total; ++k)
        {
            const std::size_t n = std::min(largest > 0 ? draw(generator) : cycle[k % cycle.size()], total - done);
            lengths.push_back(n);
            done += n;
        }
        return lengths;
    }
};

/** Streams the inputs through process() in the given host blocks. */
inline Channels render(binauralrenderer& renderer, const Channels& inputs, const HostBlocks& blocks, int numOutputs = 6)
{
    const auto length = inputs.front().size();
    Channels outputs = silence(numOutputs, length);
    std::vector<const double*> in(inputs.size());
    std::vector<double*> out(outputs.size());
    std::size_t start = 0;
    for (const std::size_t n : blocks.lengthsFor(length))
    {
        for (std::size_t c = 0; c < inputs.size(); ++c)
            in[c] = inputs[c].data() + start;
        for (std::size_t c = 0; c < outputs.size(); ++c)
            out[c] = outputs[c].data() + start;
        renderer.process(in.data(), static_cast<int>(in.size()), out.data(), static_cast<int>(out.size()), n);
        start += n;
    }
    return outputs;
}

/** Adds 0.5 x scale x input convolved with `response`, delayed by `delay`, to `ear`. */
inline void addConvolution(std::vector<double>& ear, const std::vector<double>& input, const float* response,
                           std::size_t responseLength, std::size_t delay, double scale)
{
    const auto length = input.size();
    for (std::size_t n = delay; n < length; ++n)
    {
        const std::size_t last = std::min(responseLength - 1, n - delay);
        const double* x = input.data() + (n - delay);
        double sum = 0.0;
        for (std::size_t i = 0; i <= last; ++i)
            sum += *(x - i) * static_cast<double>(response[i]);
        ear[n] += 0.5 * scale * sum;
    }
}

/** The ear signals of the synthetic set: each speaker convolved with the response of its
    direction, delayed by `delay`; a speaker on the right uses the mirrored left direction with the
    ears swapped. */
inline Channels expectedEars(const SyntheticHrirSet& set, const std::vector<Speaker>& speakers, const Channels& inputs,
                             std::size_t delay, double scale)
{
    Channels ears = silence(6, inputs.front().size());
    std::vector<float> toLeft(static_cast<std::size_t>(set.length())), toRight(toLeft.size());
    for (std::size_t s = 0; s < speakers.size() && s < inputs.size(); ++s)
    {
        const int d = SyntheticHrirSet::direction(std::abs(speakers[s].azimuth), speakers[s].elevation);
        const bool onLeft = speakers[s].azimuth > 0;
        for (int i = 0; i < set.length(); ++i)
        {
            toLeft[static_cast<std::size_t>(i)] = set.response(d, onLeft, i);
            toRight[static_cast<std::size_t>(i)] = set.response(d, !onLeft, i);
        }
        addConvolution(ears[2 * (s / 2)], inputs[s], toLeft.data(), toLeft.size(), delay, scale);
        addConvolution(ears[2 * (s / 2) + 1], inputs[s], toRight.data(), toRight.size(), delay, scale);
    }
    return ears;
}

/** Row of the measured direction the set's own table gives a speaker (mirrored to the left). */
inline int measuredDirection(const matkit::hrirtools& set, const Speaker& speaker)
{
    constexpr double pi = 3.14159265358979323846;
    const float azimuth = static_cast<float>(std::abs(speaker.azimuth) * pi / 180.0);
    const float elevation = static_cast<float>(speaker.elevation * pi / 180.0);
    return set.hririndex(azimuth, elevation);
}

/** The same for a loaded set (the embedded ones): directions through the set's own table. */
inline Channels expectedEars(const matkit::hrirtools& set, const std::vector<Speaker>& speakers, const Channels& inputs,
                             std::size_t delay, double scale)
{
    Channels ears = silence(6, inputs.front().size());
    for (std::size_t s = 0; s < speakers.size() && s < inputs.size(); ++s)
    {
        const auto d = static_cast<std::size_t>(measuredDirection(set, speakers[s]));
        const bool onLeft = speakers[s].azimuth > 0;
        const float* toLeft = onLeft ? set.left.row(d) : set.right.row(d);
        const float* toRight = onLeft ? set.right.row(d) : set.left.row(d);
        addConvolution(ears[2 * (s / 2)], inputs[s], toLeft, set.length(), delay, scale);
        addConvolution(ears[2 * (s / 2) + 1], inputs[s], toRight, set.length(), delay, scale);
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

/** Largest difference of each channel relative to that channel's peak in `expected`. */
inline double largestRelativeDifference(const Channels& actual, const Channels& expected)
{
    double largest = 0.0;
    for (std::size_t c = 0; c < expected.size(); ++c)
    {
        double channelPeak = 0.0, difference = 0.0;
        for (std::size_t n = 0; n < expected[c].size(); ++n)
        {
            channelPeak = std::max(channelPeak, std::abs(expected[c][n]));
            difference = std::max(difference, std::abs(actual[c][n] - expected[c][n]));
        }
        if (channelPeak > 0.0)
            largest = std::max(largest, difference / channelPeak);
        else if (difference > 0.0)
            return difference;
    }
    return largest;
}

} // namespace qmvtest
