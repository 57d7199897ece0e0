#pragma once

// A host's traffic around the real plug-in's audio thread, for the real-time tests: blocks of
// varying sizes with MIDI and automation on the audio thread, and automation, program changes and
// the message thread's drains from the other threads meanwhile.

#include "ProcessorTestSupport.h"

#include "support/HeapCount.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <random>
#include <thread>
#include <vector>

namespace qmvtest
{

struct Phase
{
    double sampleRate;
    int maxBlock;
    int blocks;
};

// A host's audio thread: prepareToPlay, then blocks of varying sizes (now and
// then one longer than announced) with MIDI control changes for the three
// parameters and host automation set on this thread, SPHERE and CONTOUR
// changing all the time. `around` wraps what the host's thread runs in each
// block (the automation and processBlock); the test's own buffers are filled outside it.
inline void playHostBlocks(CustomAudioProcessor& processor, const std::vector<Phase>& phases,
                           const std::function<void(const std::function<void()>&)>& around)
{
    auto& parameters = processor.getParameters();
    std::mt19937 random(15);
    juce::AudioBuffer<float> buffer(2, 4096);
    juce::MidiBuffer midi;
    midi.ensureSize(1024);
    for (const auto& phase : phases)
    {
        processor.prepareToPlay(phase.sampleRate, phase.maxBlock);
        std::uniform_int_distribution<int> size(1, std::min(phase.maxBlock, 2048));
        for (int b = 0; b < phase.blocks; ++b)
        {
            int frames = size(random);
            if (b % 50 == 25 && 2 * phase.maxBlock + 1 <= buffer.getNumSamples())
                frames = 2 * phase.maxBlock + 1;
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < frames; ++i)
                    buffer.setSample(c, i, 0.2f * std::sin(0.013f * static_cast<float>(i + 31 * b + 7 * c)));
            midi.clear();
            if (b % 4 == 1)
                midi.addEvent(juce::MidiMessage::controllerEvent(1, 1 + (b / 4) % 3, (b * 37) % 128), frames / 3);
            juce::AudioBuffer<float> block(buffer.getArrayOfWritePointers(), 2, frames);
            around([&] {
                // Steps and values between them (0.05, 0.5, 0.95), which take the nearest step.
                if (b % 3 == 0)
                    parameters[1 + (b / 3) % 2]->setValue(0.05f + static_cast<float>((b / 6) % 3) * 0.45f);
                // The host's bypass now and then, with its fades both ways.
                if ((b / 30) % 3 == 1)
                    processor.processBlockBypassed(block, midi);
                else
                    processor.processBlock(block, midi);
            });
        }
    }
}

// The other side of the traffic while the audio thread plays: host automation
// from threads made just for it, and the message thread's share (program
// changes, and the drain the processor's wake-up posts).
inline void keepOtherThreadsBusy(CustomAudioProcessor& processor, const std::atomic<bool>& done,
                                 std::atomic<long>& setterAllocations, int& newThreads)
{
    auto& parameters = processor.getParameters();
    for (int round = 0; round == 0 || !done.load(); ++round)
    {
        std::thread setter([&, round] {
            qmvtest::ThreadHeapCount count;
            for (int i = 0; i < 50; ++i)
                parameters[(round + i) % 3]->setValue(0.05f + static_cast<float>((round + i) % 3) * 0.45f);
            setterAllocations.fetch_add(count.total());
        });
        setter.join();
        ++newThreads;
        if (round % 20 == 0)
            processor.setCurrentProgram(round / 20 % processor.getNumPrograms());
        processor.getEventWakeUp().drainIfSignalled();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace qmvtest
