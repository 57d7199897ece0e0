#pragma once

// The top patcher on the real engine, driven through the core object as the
// plug-in drives it: the engine is prepared with the smaller of the host's
// maximum block and the patch block, as the plug-in's prepareToPlay does. The
// binaural renderer gets a synthetic HRIR set for every supported rate, so the
// ear pairs carry sound.
#include "binaural/BinauralRenderer.h"
#include "binaural/SyntheticHrirSet.h"
#include "engine/CoreObject.h"
#include "engine/PatcherState.h"
#include "patch/core/PatchArithmetic.h"
#include "patch/core/TopPatcher.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace qmvtest
{

using Channels = std::vector<std::vector<double>>;

inline const SyntheticResources& syntheticHrirResources()
{
    static const SyntheticResources resources = [] {
        SyntheticResources made;
        for (int rate : { 44100, 48000, 88200, 96000, 192000 })
            made.add(rate, SyntheticHrirSet(64, static_cast<unsigned>(rate)));
        return made;
    }();
    return resources;
}

inline const char* findSyntheticHrirSet(const char* identifier, int& sizeInBytes)
{
    return syntheticHrirResources().find(identifier, sizeInBytes);
}

// Two channels of uniform noise scaled to an RMS.
inline Channels noiseAtRms(size_t length, double rms, unsigned seed)
{
    std::mt19937 random(seed);
    const double peak = rms * std::sqrt(3.0);
    std::uniform_real_distribution<double> sample(-peak, peak);
    Channels channels(2, std::vector<double>(length));
    for (auto& channel : channels)
        for (double& x : channel)
            x = sample(random);
    return channels;
}

// The largest difference between two renders, over every channel and sample.
inline double largestDifference(const Channels& a, const Channels& b)
{
    double largest = 0.0;
    for (size_t c = 0; c < a.size(); ++c)
        for (size_t i = 0; i < a[c].size(); ++i)
            largest = std::max(largest, std::fabs(a[c][i] - b[c][i]));
    return largest;
}

// The top patcher's three parameter values.
struct TopSettings
{
    double bypass;
    double sphere;
    double contour;
};

// A state that carries them as the top patcher's own state does.
inline std::unique_ptr<Runtime::PatcherState> stateOf(const TopSettings& s)
{
    auto state = std::make_unique<Runtime::PatcherState>();
    state->getSubState("bypass").addDouble("value", s.bypass);
    state->getSubState("SPHERE").addDouble("value", s.sphere);
    state->getSubState("CONTOUR").addDouble("value", s.contour);
    return state;
}

struct TimedMidi
{
    int64_t sample;
    uint8_t controller;
    uint8_t value;
};

struct TimedParameter
{
    int64_t sample;
    Runtime::ParameterIndex index;
    double value;
};

// What happens during a render, at absolute samples.
struct RenderEvents
{
    std::vector<TimedMidi> midi;
    std::vector<TimedParameter> parameters;
};

class EngineTopPatcherRig : public Runtime::EventHandler
{
public:
    EngineTopPatcherRig() : core(this, [] { return Runtime::UniquePatcher(new Runtime::TopPatcher()); }) {}

    // Prepares as the plug-in does for a host maximum block.
    void prepare(double rate, int64_t hostMaxBlock)
    {
        sampleRate = rate;
        core.prepareToProcess(rate, std::min(hostMaxBlock, Runtime::controlBlockSamples(rate)));
    }

    Runtime::TopPatcher& top() { return *static_cast<Runtime::TopPatcher*>(core.getEngine().getPatcher()); }

    // Runs the input through blocks of the given lengths (repeated to the end),
    // with MIDI control changes and host parameter sets at their samples.
    Channels render(const Channels& input, const std::vector<int64_t>& blocks, const RenderEvents& events = {})
    {
        const auto length = static_cast<int64_t>(input[0].size());
        Channels output(2, std::vector<double>(input[0].size(), 0.0));
        Runtime::MidiEventList midiIn;
        midiIn.reserve(16);
        Runtime::MidiEventList midiOut;
        size_t next = 0;
        int64_t start = 0;
        while (start < length)
        {
            const int64_t n = std::min(blocks[next++ % blocks.size()], length - start);
            const double now = core.getCurrentTime();
            auto timeOf = [&](int64_t sample) {
                return now + static_cast<double>(sample - start) * 1000.0 / sampleRate;
            };
            midiIn.clear();
            for (const TimedMidi& m : events.midi)
                if (m.sample >= start && m.sample < start + n)
                {
                    Runtime::MidiEvent event;
                    event.time = timeOf(m.sample);
                    event.length = 3;
                    event.data[0] = 0xB0;
                    event.data[1] = m.controller;
                    event.data[2] = m.value;
                    midiIn.push_back(event);
                }
            for (const TimedParameter& p : events.parameters)
                if (p.sample >= start && p.sample < start + n)
                    core.setParameterValue(p.index, p.value, timeOf(p.sample));

            const double* inputs[2] = { input[0].data() + start, input[1].data() + start };
            double* outputs[2] = { output[0].data() + start, output[1].data() + start };
            core.process(inputs, 2, outputs, 2, n, &midiIn, &midiOut);
            start += n;
            afterBlock();
        }
        return output;
    }

    // Drains what the engine sent out (messages are kept).
    void drain() { core.getParameterInterface().drainEvents(); }

    void eventsAvailable() override {}
    void handleMessageEvent(const Runtime::MessageEvent& message) override { messages.push_back(message); }

    double sampleRate = 48000.0;
    std::vector<Runtime::MessageEvent> messages;
    // Called after every block (tests watch the patch between blocks).
    std::function<void()> afterBlock = [] {};

private:
    // The renderers of the top patcher made below look their sets up here.
    bool setsInstalled = (setHrirResourceLookup(&findSyntheticHrirSet), true);

public:
    Runtime::CoreObject core;
};

// Block lengths from 0 to maxLength, from a seed.
inline std::vector<int64_t> randomBlocks(int64_t maxLength, unsigned seed, size_t count = 4096)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int64_t> length(0, maxLength);
    std::vector<int64_t> blocks(count);
    for (auto& b : blocks)
        b = length(random);
    return blocks;
}

} // namespace qmvtest
