// What a save holds and what the plug-in keeps are one value: a stepped parameter given a value
// between its steps takes the step it applies, while the host keeps the value it gave (the plug-in
// never answers a host's set); the validator's restoration sequence reads back the steps of what it
// read; a host's set made while a block
// moves the same parameter by a MIDI controller is what the save holds, what the host reads and
// what the next block applies.
#include "HostHarness.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace qmvhost;

namespace
{

const char* const steppedParameters[] = { "bypass", "SPHERE", "CONTOUR" };

// The normalised value of the step the plug-in applies for a host's normalised value: "bypass" is on
// for any value above 0, "SPHERE" and "CONTOUR" take 2 x value rounded, halves away from zero.
float stepOf(const juce::String& name, float normalised)
{
    if (name == "bypass")
        return normalised > 0.0f ? 1.0f : 0.0f;
    return static_cast<float>(std::floor(2.0 * static_cast<double>(normalised) + 0.5) / 2.0);
}

double plainOf(const juce::String& name, float normalisedStep)
{
    return name == "bypass" ? normalisedStep : 2.0 * normalisedStep;
}

juce::String textOf(const juce::String& name, float normalisedStep)
{
    return name == "bypass" ? juce::String(normalisedStep, 2) : juce::String(juce::roundToInt(2.0f * normalisedStep));
}

// Values across [0, 1]: the steps, the midpoints between them and their neighbours.
std::vector<float> valuesAcross(const juce::String& name)
{
    const auto below = [](float x) { return std::nextafter(x, 0.0f); };
    const auto above = [](float x) { return std::nextafter(x, 1.0f); };
    if (name == "bypass")
        return { 0.0f, 1.0e-6f, 0.3f, 0.5f, below(1.0f), 1.0f };
    return { 0.0f, 0.1f,         below(0.25f), 0.25f,        above(0.25f), 0.4f, 0.5f,
             0.6f, below(0.75f), 0.75f,        above(0.75f), 0.9f,         1.0f };
}

double savedValue(Host& host, const juce::String& name)
{
    return patcherValue(pluginTextOf(host.stateBlob()), name);
}

} // namespace

// For each value: the save at once, the text of the host's value, a restore of the save in a fresh
// instance, and the save after the next block give the one step, and the host keeps its own value
// (also once its message thread has run); before any preparation and during playback.
TEST(HostValues, ASteppedParameterTakesTheStepItAppliesAndTheHostKeepsItsValue)
{
    for (const bool playing : { false, true })
        for (const juce::String name : steppedParameters)
            for (const float value : valuesAcross(name))
            {
                SCOPED_TRACE(name + " set to " + juce::String(value, 9) + (playing ? ", playing" : ", not prepared"));
                const float step = stepOf(name, value);
                Host host;
                if (playing)
                {
                    host.prepare(48000.0, 512);
                    host.render(silence(2048));
                }
                auto& parameter = host.parameter(name);
                parameter.setValueNotifyingHost(value);
                const juce::MemoryBlock blob = host.stateBlob();
                EXPECT_EQ(patcherValue(pluginTextOf(blob), name), plainOf(name, step)) << "saved at once";
                runPendingMessages();
                EXPECT_EQ(parameter.getValue(), value) << "the host's own value";
                EXPECT_EQ(parameter.getText(parameter.getValue(), 16), textOf(name, step));

                Host fresh;
                fresh.restore(blob);
                EXPECT_EQ(fresh.parameter(name).getValue(), step) << "restored";
                EXPECT_EQ(savedValue(fresh, name), plainOf(name, step)) << "restored";

                if (!playing)
                    host.prepare(48000.0, 512);
                host.render(silence(512));
                runPendingMessages();
                EXPECT_EQ(savedValue(host, name), plainOf(name, step)) << "after the next block";
                EXPECT_EQ(parameter.getValue(), value) << "after the next block";
            }
}

// A JUCE-based validator's restoration test, run after a test that set random values: it reads
// every parameter, reads the state, sets other random values, restores the state and reads every
// parameter again: each reads the step the plug-in took for what was read (the plug-in keeps
// steps, and the host reads them from the restored state), with blocks running on another thread
// and without; 1,500 rounds each, or as many as a loaded machine gives in 30 s. (The
// blocks run under the host's processing lock, which the restore takes as a host that suspends
// processing for it does: otherwise a block that took the host's values before the restore may
// hand them to the plug-in after it, a race within the host.)
TEST(HostValues, TheValidatorsRestorationSequenceReadsBackWhatItRead)
{
    constexpr int rounds = 1500;
    for (const bool blocksRunning : { false, true })
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        SCOPED_TRACE(blocksRunning ? "blocks running" : "no blocks");
        Host host;
        host.prepare(48000.0, 512);
        host.render(silence(2048));
        const juce::CriticalSection& processing = host.instance().getCallbackLock();
        std::atomic<bool> stop { false };
        std::thread audio;
        if (blocksRunning)
            audio = std::thread([&] {
                while (!stop.load())
                {
                    const juce::ScopedLock block(processing);
                    host.render(silence(512));
                }
            });

        std::mt19937 random(11);
        std::uniform_real_distribution<float> anyValue(0.0f, 1.0f);
        std::vector<juce::AudioProcessorParameter*> parameters;
        for (const juce::String name : steppedParameters)
            parameters.push_back(&host.parameter(name));
        int differences = 0;
        int round = 0;
        for (; round < rounds && (round < 200 || std::chrono::steady_clock::now() < deadline); ++round)
        {
            // What the test before left: random values, set as the validator sets them.
            for (auto* parameter : parameters)
                parameter->setValue(anyValue(random));
            runPendingMessages();

            std::vector<float> read;
            for (size_t i = 0; i < parameters.size(); ++i)
                read.push_back(stepOf(steppedParameters[i], parameters[i]->getValue()));
            const juce::MemoryBlock state = host.stateBlob();
            for (auto* parameter : parameters)
                parameter->setValue(anyValue(random));
            {
                const juce::ScopedLock restoring(processing);
                host.restore(state);
            }
            for (size_t i = 0; i < read.size(); ++i)
                if (parameters[i]->getValue() != read[i])
                    ++differences;
        }
        stop.store(true);
        if (audio.joinable())
            audio.join();
        EXPECT_EQ(differences, 0) << "of " << round << " rounds";
    }
}

// A block moves SPHERE by controller 1 while the host sets SPHERE at a random moment from the
// block's start on; after the block and the message loop the save, the host's value and the value
// the next block applies are one. 2,000 rounds, or as many as a loaded machine gives in 60 s.
TEST(HostValues, AHostSetDuringABlockThatMovesTheParameterByMidiIsKept)
{
    constexpr int rounds = 2000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    Host host;
    host.prepare(48000.0, 512);
    host.render(silence(2048));
    auto& sphere = host.parameter("SPHERE");

    // The block thread: one block per round, with or without the controller.
    std::atomic<int> requested { 0 };
    std::atomic<int> started { 0 };
    std::atomic<int> finished { 0 };
    std::atomic<int> controllerValue { -1 };
    std::thread audio([&] {
        for (int done = 0;;)
        {
            int next = requested.load();
            while (next == done)
            {
                std::this_thread::yield();
                next = requested.load();
            }
            if (next < 0)
                return;
            const int value = controllerValue.load();
            host.render(silence(512), fixedBlocks(512), [&](size_t, int) {
                if (value >= 0)
                    host.midi.addEvent(juce::MidiMessage::controllerEvent(1, 1, value), 0);
                started.store(next);
            });
            done = next;
            finished.store(done);
        }
    });
    int request = 0;
    const auto runBlock = [&](int value) {
        controllerValue.store(value);
        requested.store(++request);
        return request;
    };
    const auto waitFor = [](const std::atomic<int>& counter, int value) {
        while (counter.load() < value)
            std::this_thread::yield();
    };

    std::mt19937 random(12);
    std::uniform_int_distribution<int> delay(0, 400);
    int disagreements = 0;
    int kept = 1;
    int round = 0;
    for (; round < rounds && (round < 200 || std::chrono::steady_clock::now() < deadline); ++round)
    {
        // Controller values 0, 64, 127 give SPHERE 0, 1, 2: the controller moves SPHERE from what
        // it is, and the host sets the third value.
        const int midiStep = (kept + 1 + round % 2) % 3;
        const int hostStep = 3 - kept - midiStep;
        const int block = runBlock(midiStep == 0 ? 0 : midiStep == 1 ? 64 : 127);
        waitFor(started, block);
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(delay(random));
        while (std::chrono::steady_clock::now() < until)
        {
        }
        sphere.setValueNotifyingHost(static_cast<float>(hostStep) / 2.0f);
        waitFor(finished, block);
        runMessageLoopFor(std::chrono::milliseconds(8));

        const double saved = savedValue(host, "SPHERE");
        const double read = 2.0 * sphere.getValue();
        const int next = runBlock(-1);
        waitFor(finished, next);
        const double applied = savedValue(host, "SPHERE");
        if (saved != read || saved != applied || applied != hostStep)
            ++disagreements;
        kept = static_cast<int>(applied);
    }
    requested.store(-1);
    audio.join();
    EXPECT_EQ(disagreements, 0) << "of " << round << " rounds";
}
