// What happens when a block and a state access, a preparation, a replacement or
// the end of an editor meet. A patcher held inside process (or inside the
// getPreset of a replacement) until the test releases it makes every overlap
// happen on purpose.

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

TEST(EngineOverlap, StateCaptureAndRestoreNeverWaitForTheRunningBlock)
{
    Rig rig;
    std::thread audio = rig.startHeldBlock();

    // Both return while the block is held inside the patcher.
    auto before = rig.engine.getPatcherState();
    ASSERT_NE(nullptr, before);
    EXPECT_EQ(ThreeParameterPatcher::initialValues[0], before->getDouble("p0"));
    auto state = std::make_unique<PatcherState>();
    state->addDouble("p0", 0.5);
    EXPECT_TRUE(rig.engine.setPatcherState(std::move(state)));
    EXPECT_EQ(0.5, rig.engine.getPatcherState()->getDouble("p0")) << "a capture after a restore holds its values";
    EXPECT_EQ(EngineAccess::Block, rig.engine.getAccess());

    rig.gate.release();
    audio.join();
    EXPECT_EQ(ThreeParameterPatcher::initialValues[0], rig.patcher->getParameterValue(0));
    EXPECT_EQ(0.5, rig.engine.getPatcherState()->getDouble("p0"));
    rig.run();
    EXPECT_EQ(0.5, rig.patcher->getParameterValue(0)) << "applied at the start of the next block";
    EXPECT_EQ(0.5, rig.engine.getPatcherState()->getDouble("p0"));
    EXPECT_EQ(0u, rig.engine.getNumSkippedBlocks());
    EXPECT_EQ(0u, rig.engine.getNumLateBlocks());
}

TEST(EngineOverlap, ABlockThatCannotEnterWritesSilenceAndLeavesTheClock)
{
    Rig rig;
    // A replacement holds the engine while it reads the new patcher's state.
    Gate presetGate;
    auto* next = new ThreeParameterPatcher();
    next->getPresetGate = &presetGate;
    presetGate.arm();
    auto replacement = std::async(std::launch::async, [&] { return rig.engine.setPatcher(own(next)); });
    presetGate.waitUntilReached();

    // The outgoing patcher is gone by now; the new one must not have run either.
    const MillisecondTime before = rig.engine.getCurrentTime();
    rig.block.refill();
    rig.run();
    EXPECT_TRUE(rig.block.isSilent());
    EXPECT_EQ(before, rig.engine.getCurrentTime());
    EXPECT_EQ(0u, next->processedBlocks.load());
    EXPECT_EQ(1u, rig.engine.getNumSkippedBlocks());

    presetGate.release();
    EXPECT_TRUE(replacement.get());
    rig.patcher = next;
    rig.run();
    EXPECT_EQ(0.75, rig.block.outLeft[0]);
}

TEST(EngineOverlap, AccessesThatWaitPastTheirLimitReportFailureAndChangeNothing)
{
    Rig rig;
    rig.engine.setWaitLimit(std::chrono::milliseconds(20));
    std::thread audio = rig.startHeldBlock();

    EXPECT_FALSE(rig.engine.prepareToProcess(96000.0, 64, false));
    bool refusedDestroyed = false;
    auto* refused = new ThreeParameterPatcher();
    refused->destroyedFlag = &refusedDestroyed;
    EXPECT_FALSE(rig.engine.setPatcher(own(refused)));
    EXPECT_TRUE(refusedDestroyed);

    rig.gate.release();
    audio.join();
    EXPECT_EQ(rig.patcher, rig.engine.getPatcher());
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
    // The replacement waits as long as this thread takes to release the block, which on a loaded
    // machine may be longer than the engine's own limit (whose end has a test of its own).
    rig.engine.setWaitLimit(std::chrono::hours(1));
    auto watcher = rig.engine.createParameterInterface(ParameterInterfaceType::AsyncMultiProducer, nullptr);
    std::thread audio = rig.startHeldBlock();

    auto* next = new ThreeParameterPatcher();
    std::atomic<bool> replaced { false };
    auto replacement = std::async(std::launch::async, [&] {
        const bool installed = rig.engine.setPatcher(own(next));
        replaced.store(true);
        return installed;
    });
    // Time for a replacement that did not wait to get through.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
