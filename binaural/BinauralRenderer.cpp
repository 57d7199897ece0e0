#include "binaural/BinauralRenderer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>

namespace
{
std::atomic<HrirResourceLookup> defaultLookup { nullptr };

constexpr double pi = 3.14159265358979323846;

struct Layout
{
    float azimuths[binauralrenderer::numSpeakers];
    float elevations[binauralrenderer::numSpeakers];
};

// Degrees as stored: SPHERE widens the front pair, CONTOUR moves the middle and rear pairs.
constexpr Layout layouts[] = {
    { { -45, 45, -30, 30, -95, 95 }, { 0, 0, -5, -5, 5, 5 } },   // 4
    { { -45, 45, -53, 53, -135, 135 }, { 0, 0, -7, -7, 7, 7 } }, // 5
    { { -45, 45, -75, 75, -150, 150 }, { 0, 0, -7, -7, 7, 7 } }, // 6
    { { -63, 63, -30, 30, -95, 95 }, { 0, 0, -5, -5, 5, 5 } },   // 7
    { { -63, 63, -53, 53, -135, 135 }, { 0, 0, -7, -7, 7, 7 } }, // 8
    { { -63, 63, -75, 75, -150, 150 }, { 0, 0, -7, -7, 7, 7 } }, // 9
    { { -89, 89, -30, 30, -95, 95 }, { 0, 0, -5, -5, 5, 5 } },   // 10
    { { -89, 89, -53, 53, -135, 135 }, { 0, 0, -7, -7, 7, 7 } }, // 11
    { { -89, 89, -75, 75, -150, 150 }, { 0, 0, -7, -7, 7, 7 } }, // 12
};

bool hasSet(int rate) noexcept
{
    return rate == 44100 || rate == 48000 || rate == 88200 || rate == 96000 || rate == 192000;
}

int nextPowerOfTwo(int atLeast) noexcept
{
    return static_cast<int>(std::pow(2.0, std::ceil(std::log2(static_cast<double>(atLeast)))));
}
} // namespace

void setHrirResourceLookup(HrirResourceLookup lookup) noexcept
{
    defaultLookup.store(lookup);
}

HrirResourceLookup getHrirResourceLookup() noexcept
{
    return defaultLookup.load();
}

binauralrenderer::binauralrenderer()
    // Every layout has the same six speakers in three pairs; only their directions change.
    : azimuths(1, numSpeakers), elevations(1, numSpeakers), gains(1, numSpeakers, 1.0f), pairs { 0, 0, 1, 1, 2, 2 }
{
}

void binauralrenderer::setResourceLookup(Lookup newLookup)
{
    lookup = std::move(newLookup);
}

void binauralrenderer::prepare(double newSampleRate, int blockSize)
{
    // A rate that is no number has no set and no output scale.
    sampleRate = (newSampleRate >= 1.0 && newSampleRate < 2147483647.0) ? static_cast<int>(newSampleRate) : 0;
    block = std::max(2, blockSize + (blockSize & 1));
    buffersReady = false;

    frameBuffer = matkit::matrix<float>(1, static_cast<std::size_t>(block));
    window = matkit::matrix<float>(1, static_cast<std::size_t>(block));
    for (int i = 0; i < block; ++i)
    {
        const double s = std::sin(pi * i / block);
        window[static_cast<std::size_t>(i)] = static_cast<float>(s * s);
    }

    loadhrir();
    allocbuffers();
}

void binauralrenderer::loadhrir()
{
    if (hasSet(sampleRate))
    {
        const std::string identifier = "hrtf_" + std::to_string(sampleRate) + "_bino";
        int size = 0;
        const char* data = nullptr;
        if (lookup)
            data = lookup(identifier.c_str(), size);
        else if (const auto fallback = getHrirResourceLookup())
            data = fallback(identifier.c_str(), size);

        if (data != nullptr && size > 0)
        {
            std::istringstream stream(std::string(data, static_cast<std::size_t>(size)));
            matkit::hrirtools set(identifier);
            try
            {
                set.readbin(stream);
                set.name = identifier;
                hrirSet = std::move(set);
            }
            catch (const matkit::Error&)
            {
                // Already reported; the set in use stays.
            }
        }
    }

    if (!hrirSet.valid)
        return;

    // The filter carries the tail into the second half of the next hop only when the
    // transform leaves at least half a block of room past the block.
    const int length = static_cast<int>(hrirSet.length());
    const int size = nextPowerOfTwo(block + std::max(length, block / 2));
    try
    {
        matkit::fftfilt newFilter(size);
        matkit::fftfilt newPreviewFilter(size);
        newFilter.fftforward(hrirSet.left, leftSpectra);
        newFilter.fftforward(hrirSet.right, rightSpectra);
        filter = std::move(newFilter);
        previewFilter = std::move(newPreviewFilter);
        fftSize = size;
        frameSpectrum = matkit::matrix<matkit::ckiss>(1, filter.bins());
    }
    catch (const matkit::Error&)
    {
        // A block too large for the transform: stay silent rather than render wrong.
        fftSize = 0;
    }
}

void binauralrenderer::allocbuffers()
{
    if (block == 0 || fftSize == 0)
        return;

    const auto numSpk = pairs.numel();
    const auto numOut = 2 * static_cast<std::size_t>(*std::max_element(pairs.begin(), pairs.end())) + 2;
    const auto width = static_cast<std::size_t>(block);
    const auto hop = width / 2;
    const auto bins = filter.bins();
    const auto previousWidth = frames.cols();

    if (!frames.hasShapeOf(numSpk, width))
    {
        frames.resize(numSpk, width);
        history.resize(numSpk, hop);
    }
    if (outputFrames.rows() != numOut || previousWidth != width || outputSpectra.cols() != bins)
    {
        outputSpectra = matkit::matrix<matkit::ckiss>(numOut, bins);
        outputFrames = matkit::matrix<float>(numOut, width);
        outputTail = matkit::matrix<float>(numOut, hop);
    }
    filter.prepareBackward(numOut, width);
    previewFilter.prepareBackward(numOut, width);
    previewSpeakerFrames = matkit::matrix<float>(numSpk, width);
    previewSpectra = matkit::matrix<matkit::ckiss>(numOut, bins);
    previewFrames = matkit::matrix<float>(numOut, width);
    buffersReady = true;
}

void binauralrenderer::setlayout(int layoutIndex) noexcept
{
    // Only the table's layouts: a box value outside the three positions keeps the current one.
    if (layoutIndex < firstLayout || layoutIndex > lastLayout || layoutIndex == layout)
        return;
    layout = layoutIndex;
    const Layout& chosen = layouts[layoutIndex - firstLayout];
    const auto toAzimuth = static_cast<float>(-(pi / 180.0));
    const auto toElevation = static_cast<float>(pi / 180.0);
    for (std::size_t s = 0; s < static_cast<std::size_t>(numSpeakers); ++s)
    {
        azimuths[s] = chosen.azimuths[s] * toAzimuth;
        elevations[s] = chosen.elevations[s] * toElevation;
        gains[s] = 1.0f;
    }
}

void binauralrenderer::process(const double* const* inputs, int numInputs, double* const* outputs,
                               int numOutputs) noexcept
{
    for (int t = 0; t < block; t += hopSize())
        processHop(inputs, numInputs, outputs, numOutputs, static_cast<std::size_t>(t));
}

void binauralrenderer::takeHop(const double* const* inputs, int numInputs, std::size_t offset) noexcept
{
    const auto hop = static_cast<std::size_t>(hopSize());
    const auto numSpk = frames.rows();
    const auto numIn = std::min(static_cast<std::size_t>(std::max(numInputs, 0)), numSpk);
    takenInputs = numIn;
    float* buffer = frameBuffer.data();
    for (std::size_t s = 0; s < numIn; ++s)
    {
        const double* in = inputs != nullptr ? inputs[s] : nullptr;
        float* past = history.row(s);
        const float scale = 0.5f * gains[s];
        for (std::size_t j = 0; j < hop; ++j)
        {
            const float x = in != nullptr ? static_cast<float>(in[offset + j]) * scale : 0.0f;
            buffer[j] = past[j];
            buffer[hop + j] = x;
            past[j] = x;
        }
        float* frame = frames.row(s);
        for (std::size_t j = 0; j < 2 * hop; ++j)
            frame[j] = window[j] * buffer[j];
    }
    for (std::size_t s = numIn; s < numSpk; ++s)
        std::fill_n(frames.row(s), frames.cols(), 0.0f);
}

void binauralrenderer::sumSpeakerSpectra(const matkit::matrix<float>& speakerFrames,
                                         matkit::matrix<matkit::ckiss>& spectra) noexcept
{
    spectra.fill({});
    const auto bins = spectra.cols();
    constexpr float halfPi = static_cast<float>(pi / 2.0);
    matkit::ckiss* x = frameSpectrum.data();
    for (std::size_t s = 0; s < speakerFrames.rows(); ++s)
    {
        filter.forwardRow(speakerFrames.row(s), speakerFrames.cols(), x);

        const float azimuth = azimuths[s];
        const float elevation = std::clamp(elevations[s], -halfPi, halfPi);
        const int d = hrirSet.hririndex(std::fabs(azimuth), elevation);
        const auto pair = static_cast<std::size_t>(pairs[s]);
        if (d < 0 || 2 * pair + 1 >= spectra.rows())
            continue;
        // Only the left half of space is measured; the right half is its mirror image.
        const auto row = static_cast<std::size_t>(d);
        const matkit::ckiss* toLeft = azimuth > 0.0f ? leftSpectra.row(row) : rightSpectra.row(row);
        const matkit::ckiss* toRight = azimuth > 0.0f ? rightSpectra.row(row) : leftSpectra.row(row);
        matkit::ckiss* left = spectra.row(2 * pair);
        matkit::ckiss* right = spectra.row(2 * pair + 1);
        for (std::size_t k = 0; k < bins; ++k)
        {
            left[k] += toLeft[k] * x[k];
            right[k] += toRight[k] * x[k];
        }
    }
}

void binauralrenderer::writeSilence(double* const* outputs, int numOutputs, std::size_t offset,
                                    std::size_t count) noexcept
{
    if (outputs == nullptr)
        return;
    for (int c = 0; c < numOutputs; ++c)
        if (outputs[c] != nullptr)
            std::fill_n(outputs[c] + offset, count, 0.0);
}

void binauralrenderer::writeHop(const matkit::matrix<float>& hopFrames, double* const* outputs, int numOutputs,
                                std::size_t offset, bool keepTail) noexcept
{
    const auto hop = static_cast<std::size_t>(hopSize());
    const double scale = 44100.0 / sampleRate;
    const auto numOut = hopFrames.rows();
    for (std::size_t c = 0; c < numOut && c < static_cast<std::size_t>(std::max(numOutputs, 0)); ++c)
    {
        double* out = outputs[c];
        const float* frame = hopFrames.row(c);
        float* tail = outputTail.row(c);
        if (out != nullptr)
            for (std::size_t j = 0; j < hop; ++j)
                out[offset + j] = static_cast<double>(frame[j] + tail[j]) * scale;
        if (keepTail)
            std::copy_n(frame + hop, hop, tail);
    }
    for (int c = static_cast<int>(numOut); c < numOutputs; ++c)
        if (outputs[c] != nullptr)
            std::fill_n(outputs[c] + offset, hop, 0.0);
}

void binauralrenderer::processHop(const double* const* inputs, int numInputs, double* const* outputs, int numOutputs,
                                  std::size_t offset) noexcept
{
    if (!isActive() || sampleRate <= 0)
    {
        writeSilence(outputs, numOutputs, offset, static_cast<std::size_t>(hopSize()));
        return;
    }
    takeHop(inputs, numInputs, offset);
    sumSpeakerSpectra(frames, outputSpectra);
    filter.backwardBlock(outputSpectra, outputFrames);
    writeHop(outputFrames, outputs, numOutputs, offset, true);
}

void binauralrenderer::previewHop(double* const* outputs, int numOutputs, std::size_t offset) noexcept
{
    if (!isActive() || sampleRate <= 0)
    {
        writeSilence(outputs, numOutputs, offset, static_cast<std::size_t>(hopSize()));
        return;
    }
    // The first half of the next hop's output comes only from the first half of its frame:
    // the newest input, rising with the window. Its second half is not known yet and not needed.
    const auto hop = static_cast<std::size_t>(hopSize());
    for (std::size_t s = 0; s < previewSpeakerFrames.rows(); ++s)
    {
        float* frame = previewSpeakerFrames.row(s);
        const float* past = history.row(s);
        for (std::size_t j = 0; j < hop; ++j)
            frame[j] = s < takenInputs ? window[j] * past[j] : 0.0f;
    }
    sumSpeakerSpectra(previewSpeakerFrames, previewSpectra);
    previewFilter.backwardBlock(previewSpectra, previewFrames);
    writeHop(previewFrames, outputs, numOutputs, offset, false);
}
