// What the host's audio thread sees of the real plug-in: no heap allocation
// from the first block after prepareToPlay on, whatever the parameter traffic
// and from whichever thread it comes, and no subnormal number in what leaves
// the plug-in. (Its system calls: realtime_syscalls_test.cpp.)

#include "HostTraffic.h"
#include "ProcessorTestSupport.h"

#include "support/HeapCount.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <random>
#include <thread>

using qmvtest::keepOtherThreadsBusy;
using qmvtest::makeProcessor;
using qmvtest::Phase;
using qmvtest::playHostBlocks;

namespace
{

const auto* juceEnvironment = ::testing::AddGlobalTestEnvironment(new qmvtest::JuceEnvironment);

TEST(PluginRealtime, TheAudioThreadAllocatesNothingFromTheFirstBlockAfterPrepare)
{
    auto processor = makeProcessor();
    // The second phase announces more than a second per block: no settling
    // pass runs, and its first block is the first the engine sees.
    const std::vector<Phase> phases = { { 48000.0, 512, 600 }, { 44100.0, 65536, 300 }, { 96000.0, 256, 600 } };

    std::atomic<bool> done { false };
    std::atomic<long> audioAllocations { -1 };
    std::thread audio([&] {
        qmvtest::ThreadHeapCount count;
        long inBlocks = 0;
        playHostBlocks(*processor, phases, [&](const std::function<void()>& block) {
            const long before = count.total();
            block();
            inBlocks += count.total() - before;
        });
        audioAllocations = inBlocks;
        done = true;
    });
    std::atomic<long> setterAllocations { 0 };
    int newThreads = 0;
    keepOtherThreadsBusy(*processor, done, setterAllocations, newThreads);
    audio.join();

    EXPECT_EQ(0, audioAllocations.load());
    EXPECT_EQ(0, setterAllocations.load()) << "host automation from " << newThreads << " new threads";
    EXPECT_GT(newThreads, 0);
}

// A burst, then silence until the reverb's tail has died away: on the way
// down to zero the tail passes below the smallest normal float, and none of
// those samples may leave the plug-in.
TEST(PluginOutput, AReverbTailEndsInZerosNotSubnormals)
{
    auto processor = makeProcessor();
    constexpr int blockSize = 512;
    processor->prepareToPlay(48000.0, blockSize);
    juce::AudioBuffer<float> buffer(2, blockSize);
    juce::MidiBuffer midi;
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);

    long subnormal = 0, nonZeroBelowOneMillionth = 0, lastNonZeroBlock = -1;
    const int burstBlocks = 24, blocks = 48000 * 30 / blockSize;
    for (int b = 0; b < blocks; ++b)
    {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < blockSize; ++i)
                buffer.setSample(c, i, b < burstBlocks ? noise(random) : 0.0f);
        processor->processBlock(buffer, midi);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < blockSize; ++i)
            {
                const float sample = buffer.getSample(c, i);
                subnormal += std::fpclassify(sample) == FP_SUBNORMAL ? 1 : 0;
                if (sample != 0.0f)
                {
                    lastNonZeroBlock = b;
                    nonZeroBelowOneMillionth += std::abs(sample) < 1e-6f ? 1 : 0;
                }
            }
    }
    EXPECT_EQ(0, subnormal);
    // There was a tail, it decayed far below audibility, and it ended before the render did.
    EXPECT_GT(nonZeroBelowOneMillionth, 1000);
    EXPECT_LT(lastNonZeroBlock, blocks - 1);
}

TEST(EventWakeUp, DrainsOnceForAnyNumberOfSignalsAndNeverWithoutOne)
{
    int drains = 0;
    Runtime::EventWakeUp* self = nullptr;
    bool signalDuringDrain = false;
    Runtime::EventWakeUp wakeUp([&] {
        ++drains;
        if (signalDuringDrain)
            self->signal(); // events queued while draining wake the next drain
    });
    self = &wakeUp;

    EXPECT_FALSE(wakeUp.drainIfSignalled());
    std::thread signaller([&] {
        for (int i = 0; i < 100; ++i)
            wakeUp.signal();
    });
    signaller.join();
    EXPECT_TRUE(wakeUp.drainIfSignalled());
    EXPECT_FALSE(wakeUp.drainIfSignalled());
    EXPECT_EQ(1, drains);

    signalDuringDrain = true;
    wakeUp.signal();
    EXPECT_TRUE(wakeUp.drainIfSignalled());
    signalDuringDrain = false;
    EXPECT_TRUE(wakeUp.drainIfSignalled());
    EXPECT_FALSE(wakeUp.drainIfSignalled());
    EXPECT_EQ(3, drains);
}

// A VST3 host on Linux destroys the processor on its own thread while the framework's message
// thread (here the test's main thread) runs the drains: once stop returns on that other thread, no
// drain may still be running or start, however the two threads interleave.
TEST(EventWakeUp, StoppedOnAnotherThreadNoDrainRunsAfterStopReturns)
{
    for (int round = 0; round < 100; ++round)
    {
        std::atomic<bool> stopped { false };
        std::atomic<int> drains { 0 };
        std::atomic<int> drainsAfterStop { 0 };
        auto wakeUp = std::make_unique<Runtime::EventWakeUp>(
            [&] {
                drains.fetch_add(1);
                // A drain that takes a while, as one that notifies the host does.
                std::this_thread::sleep_for(std::chrono::microseconds(300));
                drainsAfterStop.fetch_add(stopped.load() ? 1 : 0);
            });
        std::atomic<bool> done { false };
        std::thread host([&] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(4 + round % 5);
            while (std::chrono::steady_clock::now() < until)
                wakeUp->signal();
            wakeUp->stop();
            stopped = true;
            done = true;
        });
        EXPECT_TRUE(qmvtest::runMessageLoopUntil([&] { return done.load(); }));
        host.join();
        wakeUp.reset();
        // Messages posted before the stop find the wake-up gone.
        qmvtest::runPendingMessages();
        EXPECT_EQ(drainsAfterStop.load(), 0) << "round " << round << ", " << drains.load() << " drains";
    }
}

} // namespace
