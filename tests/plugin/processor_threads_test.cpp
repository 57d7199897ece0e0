// The processor with every thread a host and the plug-in bring: preparations, restores and sets
// before the first block, re-preparations and their settling passes racing the host's audio
// thread; and the processor's destruction right after the host's last block, racing the message
// thread's drains, the wake-up's posts and the online services' request threads. Built for
// ThreadSanitizer too (the tsan-plugin preset), where any data race among them fails the run.
#include "ProcessorTestSupport.h"
#include "support/ThreadCount.h"

#include "editor/OnlineServices.h"
#include "plugin/EventWakeUp.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using qmvtest::makeProcessor;
using qmvtest::runMessageLoopFor;
using qmvtest::runMessageLoopUntil;
using qmvtest::threadCount;

namespace
{

const auto* juceEnvironment = ::testing::AddGlobalTestEnvironment(new qmvtest::JuceEnvironment);

using Clock = std::chrono::steady_clock;

std::string stateFor(CustomAudioProcessor& processor, int sphere, int contour)
{
    auto& parameters = processor.getParameters();
    parameters[1]->setValue(static_cast<float>(sphere) / 2.0f);
    parameters[2]->setValue(static_cast<float>(contour) / 2.0f);
    juce::AudioBuffer<float> buffer(2, 64);
    juce::MidiBuffer midi;
    processor.prepareToPlay(48000.0, 64);
    processor.processBlock(buffer, midi);
    juce::MemoryBlock blob;
    processor.getStateInformation(blob);
    return blob.toString().toStdString();
}

// A host's audio thread that plays until told to stop: blocks of varying length with a MIDI
// control change now and then (the engine reports it: events, signals, posts), the host's bypass
// now and then, until told to play on plainly. Counts the blocks whose output was not finite.
class AudioThread
{
public:
    explicit AudioThread(CustomAudioProcessor& processor)
        : thread([this, &processor] {
              juce::AudioBuffer<float> buffer(2, 1024);
              juce::MidiBuffer midi;
              for (int b = 0; !stopping.load(); ++b)
              {
                  const int frames = 32 + (b * 97) % 993;
                  juce::AudioBuffer<float> block(buffer.getArrayOfWritePointers(), 2, frames);
                  for (int c = 0; c < 2; ++c)
                      for (int i = 0; i < frames; ++i)
                          block.setSample(c, i, 0.1f * std::sin(0.01f * static_cast<float>(i + b)));
                  midi.clear();
                  const bool traffic = !plain.load();
                  if (traffic && b % 3 == 0)
                      midi.addEvent(juce::MidiMessage::controllerEvent(1, 1 + b % 2, (b * 41) % 128), frames / 2);
                  if (traffic && b % 50 < 5)
                      processor.processBlockBypassed(block, midi);
                  else
                      processor.processBlock(block, midi);
                  for (int c = 0; c < 2; ++c)
                      for (int i = 0; i < frames; ++i)
                          notFinite += std::isfinite(block.getSample(c, i)) ? 0 : 1;
                  blocks.fetch_add(1);
                  if (b % 4 == 0)
                      std::this_thread::sleep_for(std::chrono::microseconds(300));
              }
          })
    {
    }

    // The host's last block has run when this returns.
    void stop()
    {
        stopping = true;
        if (thread.joinable())
            thread.join();
    }
    ~AudioThread() { stop(); }

    std::atomic<long> blocks { 0 };
    long notFinite = 0;
    // No more MIDI or host bypass: only the host's parameter values change the settings.
    std::atomic<bool> plain { false };

private:
    std::atomic<bool> stopping { false };
    std::thread thread;
};

TEST(ProcessorThreads, PreparationsRestoresAndSettlesRaceHostBlocks)
{
    auto processor = makeProcessor();
    std::vector<std::string> states;
    for (int s = 0; s < 3; ++s)
        states.push_back(stateFor(*processor, s, 2 - s));
    const auto restore = [&](int i) {
        const auto& text = states[static_cast<size_t>(i) % states.size()];
        processor->setStateInformation(text.c_str(), static_cast<int>(text.size() + 1));
    };

    processor->prepareToPlay(48000.0, 512);
    AudioThread audio(*processor);
    std::atomic<bool> done { false };
    // A host that restores on a thread of its own while the message thread prepares.
    std::thread restorer([&] {
        for (int i = 0; !done.load(); ++i)
        {
            restore(i);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    // And sets values on another (before a first block they wait for it).
    auto& parameters = processor->getParameters();
    std::thread setter([&] {
        for (int i = 0; !done.load(); ++i)
        {
            parameters[i % 3]->setValue(static_cast<float>(i % 5) * 0.25f);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    const double rates[] = { 44100.0, 48000.0, 96000.0, 22050.0 };
    const int maximumBlocks[] = { 512, 64, 1024, 256, 0 };
    for (int round = 0; round < 12; ++round)
    {
        if (round % 4 == 3)
            processor->releaseResources();
        processor->prepareToPlay(rates[round % 4], maximumBlocks[round % 5]);
        // Values set and a restore before the first block: the restore settles again, as if it
        // had come before the preparation; the sets wait for the first block.
        parameters[1]->setValue(static_cast<float>(round % 3) * 0.5f);
        parameters[2]->setValue(static_cast<float>((round + 1) % 3) * 0.5f);
        restore(round);
        runMessageLoopFor(std::chrono::milliseconds(10));
    }
    done = true;
    restorer.join();
    setter.join();
    // The host's last word, while it plays on without MIDI or its bypass: a restore and values
    // set right after it, then a value set after its last block. What it reads back, and what it
    // saves, are these.
    audio.plain = true;
    const long blocksBefore = audio.blocks.load();
    // A whole plain block has run (the first ends the host's bypass, if it was on).
    runMessageLoopUntil([&] { return audio.blocks.load() > blocksBefore + 1; });
    restore(2); // SPHERE 2, CONTOUR 0
    parameters[0]->setValue(1.0f);
    parameters[1]->setValue(0.5f);
    runMessageLoopFor(std::chrono::milliseconds(20));
    audio.stop();
    parameters[2]->setValue(1.0f);
    runMessageLoopFor(std::chrono::milliseconds(20));

    EXPECT_GT(audio.blocks.load(), 0);
    EXPECT_EQ(audio.notFinite, 0);
    const float lastSet[] = { 1.0f, 0.5f, 1.0f };
    const double lastSetPlain[] = { 1.0, 1.0, 2.0 };
    const auto saved = qmvtest::savedParameterValues(*processor);
    for (int i = 0; i < 3; ++i)
    {
        const auto id = dynamic_cast<juce::RangedAudioParameter*>(parameters[i])->getParameterID().toStdString();
        EXPECT_EQ(parameters[i]->getValue(), lastSet[i]) << id;
        EXPECT_EQ(processor->getCoreObject().getParameterValue(i), lastSetPlain[i]) << id;
        EXPECT_EQ(saved.at(id), lastSetPlain[i]) << id << " in the saved state";
    }
}

// Stereo noise through a prepared processor in blocks of 512, on the calling thread.
std::vector<float> renderNoise(CustomAudioProcessor& processor, int blocks)
{
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    juce::Random random(17);
    std::vector<float> output;
    for (int b = 0; b < blocks; ++b)
    {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 512; ++i)
                buffer.setSample(c, i, 0.5f * random.nextFloat() - 0.25f);
        processor.processBlock(buffer, midi);
        for (int c = 0; c < 2; ++c)
            output.insert(output.end(), buffer.getReadPointer(c), buffer.getReadPointer(c) + 512);
    }
    return output;
}

// Four hosts' threads prepare an instance each at the same moment (their FFT plans are made at
// once) and render the same input: every one gives the bits of an instance prepared alone.
TEST(ProcessorThreads, FourInstancesPreparedAtOnceFromFourThreadsRenderAlike)
{
    for (const double rate : { 48000.0, 192000.0 })
    {
        const int blocks = static_cast<int>(rate / 512 / 4);
        auto alone = makeProcessor();
        alone->prepareToPlay(rate, 512);
        const auto expected = renderNoise(*alone, blocks);
        alone.reset();

        constexpr int numInstances = 4;
        std::vector<std::unique_ptr<CustomAudioProcessor>> processors;
        for (int i = 0; i < numInstances; ++i)
            processors.push_back(makeProcessor());
        std::vector<std::vector<float>> outputs(numInstances);
        std::atomic<int> waiting { numInstances };
        std::vector<std::thread> hosts;
        for (int i = 0; i < numInstances; ++i)
            hosts.emplace_back([&, i] {
                waiting.fetch_sub(1);
                while (waiting.load() > 0)
                    std::this_thread::yield();
                processors[static_cast<size_t>(i)]->prepareToPlay(rate, 512);
                outputs[static_cast<size_t>(i)] = renderNoise(*processors[static_cast<size_t>(i)], blocks);
            });
        for (auto& host : hosts)
            host.join();
        runMessageLoopFor(std::chrono::milliseconds(10));
        processors.clear();

        for (int i = 0; i < numInstances; ++i)
        {
            ASSERT_EQ(outputs[static_cast<size_t>(i)].size(), expected.size());
            EXPECT_EQ(
                std::memcmp(outputs[static_cast<size_t>(i)].data(), expected.data(), expected.size() * sizeof(float)),
                0)
                << "instance " << i << " at " << rate << " Hz";
        }
    }
}

// Cycles of: create, prepare, play with control traffic and a version check under way, the host's
// last block, then destruction at once: on the message thread from inside a posted message, or on
// a thread of the host's own while the message thread keeps draining. Nothing of the plug-in (its
// watcher, its worker, its request threads) outlives the last instance.
TEST(ProcessorThreads, DestructionAfterTheLastBlockRacesDrainsPostsAndRequests)
{
    const int threadsBefore = threadCount();
    for (int cycle = 0; cycle < 12; ++cycle)
    {
        auto processor = makeProcessor();
        processor->prepareToPlay(48000.0, 512);
        {
            AudioThread audio(*processor);
            if (processor->backend != nullptr)
                processor->backend->checkForUpdate();
            runMessageLoopFor(std::chrono::milliseconds(15 + cycle % 4 * 5));
            audio.stop();
        }
        if (cycle % 2 == 0)
        {
            std::atomic<bool> destroyed { false };
            auto* toDestroy = processor.release();
            juce::MessageManager::callAsync([toDestroy, &destroyed] {
                delete toDestroy;
                destroyed = true;
            });
            runMessageLoopUntil([&] { return destroyed.load(); });
        }
        else
        {
            std::atomic<bool> destroyed { false };
            std::thread host([&] {
                processor.reset();
                destroyed = true;
            });
            runMessageLoopUntil([&] { return destroyed.load(); });
            host.join();
        }
    }
    runMessageLoopFor(std::chrono::milliseconds(20));
    EXPECT_FALSE(Runtime::EventWakeUp::isWatcherRunning());
    // Request threads end by themselves soon after (the server on 127.0.0.1:9 refuses at once).
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (threadCount() > threadsBefore && Clock::now() < until)
        runMessageLoopFor(std::chrono::milliseconds(20));
    EXPECT_LE(threadCount(), threadsBefore) << "threads of the plug-in outlived every instance";
}

} // namespace
