// What happens when a block and a state access, a preparation, a replacement or
// the end of an editor meet. A patcher held inside process (or inside
// getPreset) until the test releases it makes every overlap happen on purpose.

#include "engine/ThreadTestSupport.h"

#include <gtest/gtest.h>

#include <future>

using namespace ThreadTest;

namespace
{

struct Rig
{
    Engine engine;
    ThreeParameterPatcher* patcher = new ThreeParameterPatcher();
    Gate gate;
    Block block { 256 };

    Rig()
    {
        EXPECT_TRUE(engine.setPatcher(own(patcher)));
        EXPECT_TRUE(engine.prepareToProcess(48000.0, 256, false));
        run();
    }

    void run() { engine.process(block.inputs, 2, block.outputs, 2, 256, nullptr, nullptr); }

    // Starts a block on a thread of its own and returns once it is held inside the patcher.
    std::thread startHeldBlock()
    {
        patcher->processGate = &gate;
        gate.arm();
        std::thread audio([this] { run(); });
        gate.waitUntilReached();
        return audio;
    }
};

TEST(EngineOverlap, StateCaptureAndRestoreWaitForTheRunningBlockInsteadOfDropping)
{
    Rig rig;
    auto setter = rig.engine.createParameterInterface(ParameterInterfaceType::AsyncMultiProducer, nullptr);
    rig.run();
    setter->setParameterValue(0, 1.25, 0.0); // applied by the block that is about to be held

    std::thread audio = rig.startHeldBlock();
    std::atomic<bool> captured { false }, restored { false };
    auto capture = std::async(std::launch::async, [&] {
        auto state = rig.engine.getPatcherState();
        captured.store(true);
        return state;
    });
    auto restore = std::async(std::launch::async, [&] {
        auto state = std::make_unique<PatcherState>();
        state->addDouble("tag", 8.0);
        const bool applied = rig.engine.setPatcherState(std::move(state));
        restored.store(true);
        return applied;
    });

    // Neither can finish while the block is inside.
    for (int i = 0; i < 1000; ++i)
        std::this_thread::yield();
    EXPECT_FALSE(captured.load());
    EXPECT_FALSE(restored.load());
    EXPECT_EQ(EngineAccess::Block, rig.engine.getAccess());

    rig.gate.release();
    audio.join();
    auto state = capture.get();
    ASSERT_NE(nullptr, state);
    EXPECT_EQ(1.25, state->getDouble("p0")); // taken after the block applied the set
    EXPECT_TRUE(restore.get());
    EXPECT_EQ(8.0, rig.patcher->tag);
    EXPECT_EQ(0u, rig.engine.getNumSkippedBlocks());
}

TEST(EngineOverlap, ABlockThatCannotEnterWritesSilenceAndLeavesTheClock)
{
    Rig rig;
    Gate presetGate;
    rig.patcher->getPresetGate = &presetGate;
    presetGate.arm();
    auto capture = std::async(std::launch::async, [&] { return rig.engine.getPatcherState(); });
    presetGate.waitUntilReached();

    const MillisecondTime before = rig.engine.getCurrentTime();
    const uint64_t processed = rig.patcher->processedBlocks.load();
    rig.block.refill();
    rig.run();
    EXPECT_TRUE(rig.block.isSilent());
    EXPECT_EQ(before, rig.engine.getCurrentTime());
    EXPECT_EQ(processed, rig.patcher->processedBlocks.load());
    EXPECT_EQ(1u, rig.engine.getNumSkippedBlocks());

    presetGate.release();
    EXPECT_NE(nullptr, capture.get());
    rig.run();
    EXPECT_EQ(0.75, rig.block.outLeft[0]);
}

TEST(EngineOverlap, AccessesThatWaitPastTheirLimitReportFailureAndChangeNothing)
{
    Rig rig;
    rig.engine.setWaitLimit(std::chrono::milliseconds(20));
    std::thread audio = rig.startHeldBlock();

    EXPECT_EQ(nullptr, rig.engine.getPatcherState());
    auto state = std::make_unique<PatcherState>();
    state->addDouble("tag", 3.0);
    EXPECT_FALSE(rig.engine.setPatcherState(std::move(state)));
    EXPECT_FALSE(rig.engine.prepareToProcess(96000.0, 64, false));
    bool refusedDestroyed = false;
    auto* refused = new ThreeParameterPatcher();
    refused->destroyedFlag = &refusedDestroyed;
    EXPECT_FALSE(rig.engine.setPatcher(own(refused)));
    EXPECT_TRUE(refusedDestroyed);

    rig.gate.release();
    audio.join();
    EXPECT_EQ(rig.patcher, rig.engine.getPatcher());
    EXPECT_EQ(0.0, rig.patcher->tag);
    EXPECT_EQ(48000.0, rig.engine.getPreparedSampleRate());
    EXPECT_EQ(EngineAccess::Idle, rig.engine.getAccess());
}

TEST(EngineOverlap, AnEditorInterfaceDestroyedDuringABlockIsNeverCalledAfterwards)
{
    Rig rig;
    RecordingHandler editor;
    auto editorInterface = rig.engine.createParameterInterface(ParameterInterfaceType::AsyncSingleProducer, &editor);
    rig.run();
    editorInterface->drainEvents();
    rig.patcher->changesPerBlock = 1; // every block has something for the editor

    std::thread audio = rig.startHeldBlock();
    editorInterface.reset(); // the editor closes while the block is inside
    editor.gone.store(true);
    rig.gate.release();
    audio.join();
    for (int i = 0; i < 4; ++i)
        rig.run();
    EXPECT_EQ(0u, editor.callsAfterGone.load());
    EXPECT_TRUE(rig.engine.getRegisteredInterfaces().empty());
}

TEST(EngineOverlap, DestroyingAnInterfaceWaitsForAWakeUpInProgress)
{
    Rig rig;
    RecordingHandler editor;
    Gate wakeUpGate;
    editor.eventsAvailableGate = &wakeUpGate;
    auto editorInterface = rig.engine.createParameterInterface(ParameterInterfaceType::AsyncSingleProducer, &editor);
    rig.patcher->changesPerBlock = 1;

    wakeUpGate.arm();
    std::thread audio([&] { rig.run(); });
    wakeUpGate.waitUntilReached(); // the audio thread is inside eventsAvailable

    std::atomic<bool> destroyed { false };
    std::thread closing([&] {
        editorInterface.reset();
        destroyed.store(true);
    });
    for (int i = 0; i < 1000; ++i)
        std::this_thread::yield();
    EXPECT_FALSE(destroyed.load());

    wakeUpGate.release();
    closing.join();
    audio.join();
    EXPECT_TRUE(destroyed.load());
    editor.gone.store(true);
    for (int i = 0; i < 3; ++i)
        rig.run();
    EXPECT_EQ(0u, editor.callsAfterGone.load());
}

TEST(EngineOverlap, AReplacementWaitsForTheRunningBlockAndRefreshesInterfaces)
{
    Rig rig;
    auto watcher = rig.engine.createParameterInterface(ParameterInterfaceType::AsyncMultiProducer, nullptr);
    std::thread audio = rig.startHeldBlock();

    auto* next = new ThreeParameterPatcher();
    std::atomic<bool> replaced { false };
    auto replacement = std::async(std::launch::async, [&] {
        const bool installed = rig.engine.setPatcher(own(next));
        replaced.store(true);
        return installed;
    });
    for (int i = 0; i < 1000; ++i)
        std::this_thread::yield();
    EXPECT_FALSE(replaced.load());

    rig.gate.release();
    audio.join();
    EXPECT_TRUE(replacement.get());
    EXPECT_EQ(next, rig.engine.getPatcher());
    EXPECT_EQ(3, watcher->getNumParameters());
    EXPECT_EQ(ThreeParameterPatcher::initialValues[0], watcher->getParameterValue(0));
    rig.run();
    EXPECT_EQ(0.75, rig.block.outLeft[0]);
}

} // namespace
