// Steady-state blocks must not touch the heap: every allocation in this process
// is counted while a block runs.

#include "engine/EngineTestSupport.h"
#include "engine/ThreadTestSupport.h"

#include "engine/Engine.h"
#include "support/HeapCount.h"

#include <gtest/gtest.h>

#include <thread>

using namespace EngineTest;

namespace
{

struct AllocationCase
{
    const char* name;
    // Each round of blocks on a thread of its own, as hosts may do: nothing
    // the engine pushes may depend on a record made per producing thread.
    bool freshThreadPerRound;
};

TEST(EngineAllocation, SteadyStateBlocksWithClocksMidiAndReportsAllocateNothing)
{
    const AllocationCase cases[] = {
        { "one thread", false },
        { "a new thread every round", true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Engine engine;
        RecordingInterface receiver(4096);
        receiver.recordCoalesceCalls = false;
        auto* patcher = new ClockedPassThroughPatcher(16);
        patcher->announceFirings = true;
        engine.setPatcher(UniquePatcher(patcher));
        engine.prepareToProcess(48000.0, 512, false);
        engine.addRegisteredInterface(&receiver);

        StereoBlock block(512);
        MidiEventList midiOut;
        midiOut.reserve(64);
        MidiEventList midiIn(2);
        for (auto& note : midiIn)
        {
            note.length = 3;
            note.data[0] = 0x90;
            note.data[2] = 100;
        }

        auto runBlock = [&] {
            midiIn[0].time = engine.getCurrentTime();
            midiIn[1].time = engine.getCurrentTime() + 5.0;
            engine.process(block.inputs, 2, block.outputs, 2, 512, &midiIn, &midiOut);
        };
        long allocations = 0;
        auto runRound = [&] {
            allocations += qmvtest::heapAllocationsDuring([&] {
                for (int i = 0; i < 100; ++i)
                    runBlock();
            });
        };

        // Warm-up: the lists reach their working size.
        for (int i = 0; i < 10; ++i)
            runBlock();
        receiver.drainOutgoing();

        const uint64_t firingsBefore = patcher->clockFirings;
        double lastAnnounced = static_cast<double>(firingsBefore);
        for (int round = 0; round < 10; ++round)
        {
            if (c.freshThreadPerRound)
                std::thread(runRound).join();
            else
                runRound();

            // The engine's announcements arrive complete and in order, whichever thread made them.
            for (const auto& event : receiver.drainOutgoing())
                if (const auto* message = std::get_if<MessageEvent>(&event))
                {
                    ASSERT_EQ(lastAnnounced + 1.0, message->number);
                    lastAnnounced = message->number;
                }
        }

        EXPECT_EQ(0, allocations);
        EXPECT_EQ(16u * 1000u, patcher->clockFirings - firingsBefore);
        EXPECT_EQ(static_cast<double>(patcher->clockFirings), lastAnnounced);
        EXPECT_EQ(100.0 / 127.0, patcher->getParameterValue(0));
        EXPECT_NEAR(0.5 * 100.0 / 127.0, block.outLeft[100], 1e-12);
    }
}

// The audio thread's side of the thread-safe interfaces: 1,000 queued sets
// pulled in one block, outgoing changes, list messages to two receivers and
// the wake-ups. Only the blocks are counted; the other threads allocate freely.
TEST(EngineAllocation, InterfaceTrafficOnTheAudioThreadAllocatesNothing)
{
    ThreadTest::Block block(512);
    Engine engine;
    auto* patcher = new ThreadTest::ThreeParameterPatcher();
    patcher->changesPerBlock = 4;
    for (double v : { 5.0, 350.0, -3.5, 0.5 })
        patcher->listToSend.push(v);
    ASSERT_TRUE(engine.setPatcher(UniquePatcher(patcher)));
    ASSERT_TRUE(engine.prepareToProcess(48000.0, 512, false));
    ThreadTest::RecordingHandler processor, editor;
    auto processorInterface = engine.createParameterInterface(ParameterInterfaceType::AsyncMultiProducer, &processor);
    auto editorInterface = engine.createParameterInterface(ParameterInterfaceType::AsyncSingleProducer, &editor);
    auto runBlock = [&] { engine.process(block.inputs, 2, block.outputs, 2, 512, nullptr, nullptr); };
    auto drain = [&] {
        processorInterface->drainEvents();
        editorInterface->drainEvents();
        processor.seen.clear();
        editor.seen.clear();
    };
    for (int i = 0; i < 4; ++i)
    {
        runBlock();
        drain();
    }

    long allocations = 0;
    for (int round = 0; round < 20; ++round)
    {
        for (int i = 0; i < 1000; ++i)
            processorInterface->setParameterValue(2, (i % 8) * 0.25, 0.0);
        editorInterface->setParameterValue(1, round % 3, 0.0);
        allocations += qmvtest::heapAllocationsDuring(runBlock);
        drain();
    }
    EXPECT_EQ(0, allocations);
    EXPECT_EQ(1.75, patcher->getParameterValue(2)); // all 1,000 reached the patcher in their block
    EXPECT_EQ(0u, engine.getNumDroppedListMessages());
}

// Host automation arrives on the audio thread, and other hosts set parameters
// from threads the plug-in has never seen: neither the sets nor the blocks
// that take them allocate. Counted per thread, so making threads is not counted.
TEST(EngineAllocation, ParameterAndTransportSetsFromAnyThreadAllocateNothing)
{
    ThreadTest::RecordingHandler processor;
    ThreadTest::ThreeParameterPatcher* patcher = nullptr;
    CoreObject core(&processor, [&patcher] {
        patcher = new ThreadTest::ThreeParameterPatcher();
        return UniquePatcher(patcher);
    });
    ASSERT_TRUE(core.prepareToProcess(48000.0, 256));
    std::vector<float> in(256, 0.25f), out0(256), out1(256);
    const float* inputs[2] = { in.data(), in.data() };
    float* outputs[2] = { out0.data(), out1.data() };
    auto runBlock = [&] { core.process(inputs, 2, outputs, 2, 256, nullptr, nullptr); };

    std::atomic<bool> stop { false };
    long audioThread = -1;
    std::thread audio([&] {
        qmvtest::ThreadHeapCount count;
        for (int block = 0; !stop.load() || block < 400; ++block)
        {
            // Automation and the host's transport, set on the audio thread itself.
            core.setParameterValue(block % 3, 0.25 * (block % 8), 0.0);
            core.scheduleEvent(TempoEvent { 0.0, 100.0 + block % 7 });
            core.scheduleEvent(TransportEvent { 0.0, block % 2 });
            core.scheduleEvent(TimeSignatureEvent { 0.0, 3 + block % 2, 4 });
            core.scheduleEvent(BeatTimeEvent { 0.0, 0.5 * block });
            runBlock();
        }
        audioThread = count.total();
    });

    constexpr int setters = 8;
    std::vector<long> setterCounts(setters, -1);
    for (int round = 0; round < 4; ++round)
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < setters; ++t)
            threads.emplace_back([&, t] {
                qmvtest::ThreadHeapCount count;
                for (int i = 0; i < 200; ++i)
                    core.setParameterValue(t % 3, 0.25 * ((i + t) % 8), 0.0);
                setterCounts[static_cast<size_t>(t)] = count.total();
            });
        for (auto& thread : threads)
            thread.join();
        for (int t = 0; t < setters; ++t)
            EXPECT_EQ(0, setterCounts[static_cast<size_t>(t)]) << "setter " << t << ", round " << round;
    }
    stop.store(true);
    audio.join();
    EXPECT_EQ(0, audioThread);

    // The last set of each parameter is what the patcher ends with.
    core.setParameterValue(0, 1.25, 0.0);
    core.setParameterValue(1, 2.0, 0.0);
    runBlock();
    EXPECT_EQ(1.25, patcher->getParameterValue(0));
    EXPECT_EQ(2.0, patcher->getParameterValue(1));
}

// A host that varies its block size, longer blocks than it announced
// included: the scratch channels are sized when the core object is prepared,
// so no block of the single-precision path allocates, the first one included.
TEST(EngineAllocation, VaryingBlockSizesAllocateNothingFromTheFirstBlock)
{
    ThreadTest::RecordingHandler processor;
    CoreObject core(&processor, [] { return UniquePatcher(new ThreadTest::ThreeParameterPatcher()); });
    ASSERT_TRUE(core.prepareToProcess(48000.0, 1024));
    std::vector<float> in(4096, 0.25f), out0(4096), out1(4096);
    const float* inputs[2] = { in.data(), in.data() };
    float* outputs[2] = { out0.data(), out1.data() };

    EXPECT_EQ(0, qmvtest::heapAllocationsDuring([&] {
                  for (Index size : { 1024, 512, 64, 1000, 17, 4096, 300, 1 })
                      core.process(inputs, 2, outputs, 2, size, nullptr, nullptr);
              }));
    EXPECT_EQ(0.75f, out0[0]);
    EXPECT_EQ(0.75f, out1[299]);
}

} // namespace
