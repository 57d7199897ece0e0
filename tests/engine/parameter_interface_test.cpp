// The thread-safe parameter interfaces on one thread: registration, startup
// notices, flush cadence, the echo rule, bounds and failing restores.

#include "engine/EngineTestSupport.h"
#include "engine/ThreadTestSupport.h"

#include <gtest/gtest.h>

using namespace ThreadTest;

namespace
{

constexpr int presetSettingBegin = static_cast<int>(PresetEventType::SettingBegin);
constexpr int presetSettingEnd = static_cast<int>(PresetEventType::SettingEnd);
constexpr int startupBegin = static_cast<int>(StartupEventType::Begin);
constexpr int startupEnd = static_cast<int>(StartupEventType::End);

struct Rig
{
    Engine engine;
    ThreeParameterPatcher* patcher = new ThreeParameterPatcher();
    Block block { 480 };

    void install(double rate = 48000.0, Index maxBlock = 1024)
    {
        EXPECT_TRUE(engine.setPatcher(own(patcher)));
        EXPECT_TRUE(engine.prepareToProcess(rate, maxBlock, false));
    }

    void run(Index samples = 480) { engine.process(block.inputs, 2, block.outputs, 2, samples, nullptr, nullptr); }
};

TEST(ParameterInterface, AnInterfaceMadeBeforeThePatcherIsRegisteredRefreshedAndHearsTheStartupBracket)
{
    Rig rig;
    RecordingHandler editor;
    auto editorInterface = rig.engine.createParameterInterface(ParameterInterfaceType::AsyncSingleProducer, &editor);
    ASSERT_NE(nullptr, editorInterface);
    EXPECT_EQ(editorInterface.get(), editor.eventInterface);
    EXPECT_EQ(0, editorInterface->getNumParameters()); // the placeholder patcher has none

    rig.install();
    // Registered and refreshed by the replacement itself, before any block.
    ASSERT_EQ(1u, rig.engine.getRegisteredInterfaces().size());
    EXPECT_EQ(implementationOf(*editorInterface), rig.engine.getRegisteredInterfaces()[0]);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ThreeParameterPatcher::initialValues[i], editorInterface->getParameterValue(i));

    rig.run();
    EXPECT_EQ(1u, editor.wakeUps.load());
    editorInterface->drainEvents();
    // Begin, the change the initialisation scheduled (passed on at once), End.
    ASSERT_EQ(3u, editor.seen.size());
    EXPECT_EQ(EventKind::Startup, editor.seen[0].kind);
    EXPECT_EQ(startupBegin, editor.seen[0].startupType);
    EXPECT_EQ(EventKind::Parameter, editor.seen[1].kind);
    EXPECT_EQ(2, editor.seen[1].index);
    EXPECT_EQ(1.5, editor.seen[1].value);
    EXPECT_EQ(EventKind::Startup, editor.seen[2].kind);
    EXPECT_EQ(startupEnd, editor.seen[2].startupType);
    EXPECT_EQ(1.5, editorInterface->getParameterValue(2));
}

TEST(ParameterInterface, ANullPatcherIsRefusedAndLeavesSilence)
{
    Rig rig;
    rig.install();
    EXPECT_FALSE(rig.engine.setPatcher(UniquePatcher()));
    rig.run();
    EXPECT_TRUE(rig.block.isSilent());
    EXPECT_EQ(0, rig.engine.getNumParameters());
}

TEST(ParameterInterface, RemoveThenAddInOneBlockLeavesOnlyTheSecond)
{
    Rig rig;
    rig.install();
    auto first = rig.engine.createParameterInterface(ParameterInterfaceType::AsyncSingleProducer, nullptr);
    rig.run();
    ASSERT_EQ(1u, rig.engine.getRegisteredInterfaces().size());

    first.reset();
    auto second = rig.engine.createParameterInterface(ParameterInterfaceType::AsyncMultiProducer, nullptr);
    rig.run();
    ASSERT_EQ(1u, rig.engine.getRegisteredInterfaces().size());
    EXPECT_EQ(implementationOf(*second), rig.engine.getRegisteredInterfaces()[0]);
}

TEST(ParameterInterface, FlushCadenceFollowsFifteenMillisecondsOfEngineTime)
{
    struct Case
    {
        double rate;
        Index blockSize;
        std::vector<int> blocksThatFlush; // of the first eight
    };
    // 480 at 48 kHz is 10 ms a block; 1024 at 44.1 kHz is 23.2 ms. The first
    // block flushes at once.
    const Case cases[] = {
        { 48000.0, 480, { 0, 2, 4, 6 } },
        { 44100.0, 1024, { 0, 1, 2, 3, 4, 5, 6, 7 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.blockSize);
        Rig rig;
        rig.block = Block(static_cast<size_t>(c.blockSize));
        rig.install(c.rate, c.blockSize);
        rig.patcher->changesPerBlock = 1;
        RecordingHandler processor;
        auto processorInterface =
            rig.engine.createParameterInterface(ParameterInterfaceType::AsyncMultiProducer, &processor);

        std::vector<int> flushed;
        std::vector<double> values;
        for (int block = 0; block < 8; ++block)
        {
            rig.run(c.blockSize);
            processorInterface->drainEvents();
            const auto changes = processor.parameterEvents(0);
            if (!changes.empty())
            {
                flushed.push_back(block);
                ASSERT_EQ(1u, changes.size());
                values.push_back(changes[0].value);
            }
            processor.seen.clear();
        }
        EXPECT_EQ(c.blocksThatFlush, flushed);
        // Each flush carries the last change so far: one change per block.
        for (size_t i = 0; i < flushed.size(); ++i)
            EXPECT_EQ(static_cast<double>(flushed[i] + 1), values[i]);
    }
}

TEST(ParameterInterface, AHundredChangesInOneBlockReachTheHandlerOnceWithTheLastValue)
{
    Rig rig;
    rig.install();
    rig.patcher->changesPerBlock = 100;
    RecordingHandler processor;
    auto processorInterface =
        rig.engine.createParameterInterface(ParameterInterfaceType::AsyncMultiProducer, &processor);
    rig.run();
    processorInterface->drainEvents();
    const auto changes = processor.parameterEvents(0);
    ASSERT_EQ(1u, changes.size());
    EXPECT_EQ(100.0, changes[0].value);
    EXPECT_EQ(100.0, processorInterface->getParameterValue(0));
}

// The host automates parameter 0 from 0 to 2 while the engine's echo of 0 is
// still queued toward the interface: the stale echo must not pull the host
// back to 0, and the echo of 2 must not be lost either.
TEST(ParameterInterface, AStaleEchoDoesNotUndoANewerSet)
{
    Rig rig;
    rig.install();
    RecordingHandler processor, editor;
    auto processorInterface =
        rig.engine.createParameterInterface(ParameterInterfaceType::AsyncMultiProducer, &processor);
    auto editorInterface = rig.engine.createParameterInterface(ParameterInterfaceType::AsyncSingleProducer, &editor);
    rig.run();
    rig.run();
    processorInterface->drainEvents();
    editorInterface->drainEvents();
    processor.seen.clear();
    editor.seen.clear();

    processorInterface->setParameterValue(0, 0.0, 0.0);
    for (int i = 0; i < 2; ++i)
        rig.run(); // the echo of 0 is queued
    processorInterface->setParameterValue(0, 2.0, 0.0);
    EXPECT_EQ(2.0, processorInterface->getParameterValue(0));

    processorInterface->drainEvents(); // the echo of 0 arrives now
    EXPECT_EQ(2.0, processorInterface->getParameterValue(0));
    EXPECT_TRUE(processor.parameterEvents(0).empty());

    for (int i = 0; i < 2; ++i)
        rig.run();
    processorInterface->drainEvents();
    editorInterface->drainEvents();
    EXPECT_EQ(2.0, rig.patcher->getParameterValue(0));
    EXPECT_EQ(2.0, processorInterface->getParameterValue(0));
    EXPECT_TRUE(processor.parameterEvents(0).empty()); // its own value came back unchanged
    // The other interface heard both changes and ends on the engine's value.
    const auto editorSaw = editor.parameterEvents(0);
    ASSERT_FALSE(editorSaw.empty());
    EXPECT_EQ(2.0, editorSaw.back().value);
    EXPECT_EQ(2.0, editorInterface->getParameterValue(0));
}

// A change the engine made for someone else (here the editor's set of 0) is still queued toward
// the processor's interface when the host sets 2 there: it must not pull the host back to 0 (nor
// be reported to it) while the set is on its way; a change made after the set lands is heard.
TEST(ParameterInterface, AChangeFromElsewhereQueuedBeforeASetDoesNotUndoIt)
{
    Rig rig;
    rig.install();
    RecordingHandler processor, editor;
    auto processorInterface =
        rig.engine.createParameterInterface(ParameterInterfaceType::AsyncMultiProducer, &processor);
    auto editorInterface = rig.engine.createParameterInterface(ParameterInterfaceType::AsyncSingleProducer, &editor);
    rig.run();
    rig.run();
    processorInterface->drainEvents();
    editorInterface->drainEvents();
    processor.seen.clear();

    editorInterface->setParameterValue(0, 0.0, 0.0);
    for (int i = 0; i < 2; ++i)
        rig.run(); // the change to 0 is queued toward the processor's interface
    processorInterface->setParameterValue(0, 2.0, 0.0);
    processorInterface->drainEvents();
    EXPECT_EQ(2.0, processorInterface->getParameterValue(0));
    EXPECT_TRUE(processor.parameterEvents(0).empty());

    for (int i = 0; i < 2; ++i)
        rig.run();
    processorInterface->drainEvents();
    EXPECT_EQ(2.0, rig.patcher->getParameterValue(0));
    EXPECT_EQ(2.0, processorInterface->getParameterValue(0));
    EXPECT_TRUE(processor.parameterEvents(0).empty());

    editorInterface->setParameterValue(0, 1.0, 0.0);
    for (int i = 0; i < 2; ++i)
        rig.run();
    processorInterface->drainEvents();
    EXPECT_EQ(1.0, processorInterface->getParameterValue(0));
    const auto heard = processor.parameterEvents(0);
    ASSERT_EQ(1u, heard.size());
    EXPECT_EQ(1.0, heard[0].value);
}

TEST(ParameterInterface, AnEchoThatDiffersFromTheSetValueBringsTheShadowToTheEngine)
{
    Rig rig;
    rig.install();
    RecordingHandler editor;
    auto editorInterface = rig.engine.createParameterInterface(ParameterInterfaceType::AsyncSingleProducer, &editor);
    rig.run();
    editorInterface->drainEvents();
    editor.seen.clear();

    editorInterface->setParameterValue(1, 1.4, 0.0); // the patcher keeps whole numbers
    EXPECT_EQ(1.4, editorInterface->getParameterValue(1));
    for (int i = 0; i < 2; ++i)
        rig.run();
    editorInterface->drainEvents();
    EXPECT_EQ(1.0, editorInterface->getParameterValue(1));
    const auto seen = editor.parameterEvents(1);
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(1.0, seen[0].value);
}

TEST(ParameterInterface, IndicesOutsideTheParametersReadZeroAndWriteNothing)
{
    Rig rig;
    rig.install();
    auto parameterInterface = rig.engine.createParameterInterface(ParameterInterfaceType::AsyncMultiProducer, nullptr);
    for (ParameterIndex index : { ParameterIndex(-1), ParameterIndex(3), ParameterIndex(1000) })
    {
        parameterInterface->setParameterValue(index, 1.0, 0.0);
        parameterInterface->scheduleEvent(ParameterEvent { index, 0.0, 1.0, nullptr, nullptr });
        EXPECT_EQ(0.0, parameterInterface->getParameterValue(index));
    }
    rig.run();
    rig.run();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(rig.patcher->getParameterValue(i), parameterInterface->getParameterValue(i));
}

TEST(ParameterInterface, APresetThatThrowsStillClosesItsBracketAndARestoreAppliesInTheNextBlock)
{
    Rig rig;
    rig.install();
    RecordingHandler processor;
    auto processorInterface =
        rig.engine.createParameterInterface(ParameterInterfaceType::AsyncMultiProducer, &processor);
    rig.run();
    processorInterface->drainEvents();
    processor.seen.clear();

    rig.patcher->throwOnSetPreset = true;
    auto preset = std::make_shared<PatcherState>();
    preset->addDouble("tag", 4.0);
    processorInterface->scheduleEvent(PresetEvent { 0.0, PresetEventType::Set, preset, nullptr });
    preset.reset();
    rig.run();
    EXPECT_EQ(1u, rig.engine.getNumFailedBlocks());
    EXPECT_FALSE(rig.engine.isSettingPreset());
    EXPECT_EQ(EngineAccess::Idle, rig.engine.getAccess());
    processorInterface->drainEvents();
    ASSERT_EQ(2u, processor.seen.size());
    EXPECT_EQ(presetSettingBegin, processor.seen[0].presetType);
    EXPECT_EQ(presetSettingEnd, processor.seen[1].presetType);

    // A restore touches nothing until the next block, which applies it in a bracket of its own.
    rig.patcher->throwOnSetPreset = false;
    processor.seen.clear();
    auto state = std::make_unique<PatcherState>();
    state->addDouble("p0", 1.5);
    EXPECT_TRUE(rig.engine.setPatcherState(std::move(state)));
    EXPECT_EQ(ThreeParameterPatcher::initialValues[0], rig.patcher->getParameterValue(0));
    rig.run();
    EXPECT_EQ(1.5, rig.patcher->getParameterValue(0));
    EXPECT_EQ(0.75, rig.block.outLeft[0]);
    processorInterface->drainEvents();
    ASSERT_EQ(3u, processor.seen.size());
    EXPECT_EQ(presetSettingBegin, processor.seen[0].presetType);
    EXPECT_EQ(EventKind::Parameter, processor.seen[1].kind);
    EXPECT_EQ(1.5, processor.seen[1].value);
    EXPECT_EQ(presetSettingEnd, processor.seen[2].presetType);
}

TEST(ParameterInterface, ListMessagesComeFromAPoolThatIsReusedAndCountsWhatItCannotHold)
{
    Rig rig;
    rig.install();
    RecordingHandler editor;
    editor.keepMessages = true; // holds on to every list it is given
    auto editorInterface = rig.engine.createParameterInterface(ParameterInterfaceType::AsyncSingleProducer, &editor);
    rig.run();
    editorInterface->drainEvents();
    for (double v : { 5.0, 350.0, -3.5, 0.5 })
        rig.patcher->listToSend.push(v);

    const auto blocks = static_cast<int>(EngineCore::pooledLists) + 3;
    for (int i = 0; i < blocks; ++i)
    {
        rig.run();
        editorInterface->drainEvents();
    }
    ASSERT_EQ(EngineCore::pooledLists, editor.messages.size());
    EXPECT_EQ(3u, rig.engine.getNumDroppedListMessages());
    for (const auto& message : editor.messages)
    {
        ASSERT_EQ(4u, message.list->length);
        EXPECT_EQ(350.0, message.list->data[1]);
    }

    // Once the receiver lets go, the same lists serve again.
    const MessageList* firstList = editor.messages.front().list.get();
    editor.messages.clear();
    bool reused = false;
    for (int i = 0; i < blocks; ++i)
    {
        rig.run();
        editorInterface->drainEvents();
        for (const auto& message : editor.messages)
            reused = reused || message.list.get() == firstList;
        editor.messages.clear();
    }
    EXPECT_TRUE(reused);
    EXPECT_EQ(3u, rig.engine.getNumDroppedListMessages());
}

// A receiver that stops draining for a while: the outgoing queue fills up
// with messages and changes, but the last value of a parameter still reaches
// it once it drains again, and the shadow value ends on the engine's.
TEST(ParameterInterface, AReceiverFarBehindStillGetsTheLastValueOfEachParameter)
{
    Rig rig;
    rig.install();
    RecordingHandler processor;
    auto processorInterface =
        rig.engine.createParameterInterface(ParameterInterfaceType::AsyncMultiProducer, &processor);
    rig.patcher->changesPerBlock = 1;
    for (double v : { 5.0, 350.0, -3.5, 0.5 })
        rig.patcher->listToSend.push(v);

    for (int i = 0; i < 2000; ++i) // a change every flush: far more than the queue holds
        rig.run();
    rig.patcher->changesPerBlock = 0;
    for (int i = 0; i < 3; ++i) // the last change is flushed into the full queue too
        rig.run();
    processorInterface->drainEvents();
    for (int i = 0; i < 3; ++i)
        rig.run();
    processorInterface->drainEvents();

    const auto changes = processor.parameterEvents(0);
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(2000.0, changes.back().value);
    EXPECT_EQ(2000.0, processorInterface->getParameterValue(0));
    // The queue was full for a while: most of the 1,000 flushes found no room.
    EXPECT_LT(changes.size(), 250u);
}

// Sets wait in a slot per parameter and presets in the queue; a block takes
// both in the order they were given, whichever path each took.
TEST(ParameterInterface, SetsAndProgramChangesTakeEffectInTheOrderTheyWereGiven)
{
    struct Step
    {
        bool isPreset;
        double value; // of p0; a preset without p0 when negative
    };
    struct Case
    {
        const char* name;
        std::vector<Step> steps;
        double expected;
    };
    const Case cases[] = {
        { "set, then program", { { false, 1.5 }, { true, 0.5 } }, 0.5 },
        { "program, then set", { { true, 0.5 }, { false, 1.5 } }, 1.5 },
        { "set, program, set", { { false, 1.0 }, { true, 0.5 }, { false, 1.75 } }, 1.75 },
        { "sets, then a program without p0", { { false, 0.75 }, { false, 1.25 }, { true, -1.0 } }, 1.25 },
        { "program, sets, program", { { true, 0.5 }, { false, 1.5 }, { false, 2.0 }, { true, 0.25 } }, 0.25 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        RecordingHandler processor;
        ThreeParameterPatcher* patcher = nullptr;
        CoreObject core(&processor, [&patcher] {
            patcher = new ThreeParameterPatcher();
            return UniquePatcher(patcher);
        });
        ASSERT_TRUE(core.prepareToProcess(48000.0, 480));
        Block block(480);
        auto run = [&] { core.process(block.inputs, 2, block.outputs, 2, 480, nullptr, nullptr); };
        run();

        double tag = 0.0;
        for (const auto& step : c.steps)
        {
            if (!step.isPreset)
            {
                core.setParameterValue(0, step.value, 0.0);
                continue;
            }
            auto state = std::make_unique<PatcherState>();
            if (step.value >= 0.0)
                state->addDouble("p0", step.value);
            state->addDouble("tag", ++tag);
            core.schedulePreset(std::move(state));
        }
        run();
        core.getParameterInterface().drainEvents();
        EXPECT_EQ(c.expected, patcher->getParameterValue(0));
        EXPECT_EQ(tag, patcher->tag);
        run();
        core.getParameterInterface().drainEvents();
        EXPECT_EQ(c.expected, core.getParameterValue(0));
    }
}

// The host's transport reaches the patcher through slots of its own: what
// was given before a block arrives once, the latest value of each kind.
TEST(ParameterInterface, TransportChangesBeforeABlockArriveOnceWithTheLatestValue)
{
    Engine engine;
    auto* patcher = new EngineTest::RecordingPatcher();
    ASSERT_TRUE(engine.setPatcher(UniquePatcher(patcher)));
    ASSERT_TRUE(engine.prepareToProcess(48000.0, 480, false));
    auto host = engine.createParameterInterface(ParameterInterfaceType::AsyncMultiProducer, nullptr);
    Block block(480);
    auto run = [&] { engine.process(block.inputs, 2, block.outputs, 2, 480, nullptr, nullptr); };
    run();
    patcher->takeDeliveries();

    for (double tempo : { 120.0, 121.0, 122.5 })
        host->scheduleEvent(TempoEvent { 0.0, tempo });
    host->scheduleEvent(TransportEvent { 0.0, 1 });
    run();
    const auto first = patcher->takeDeliveries();
    ASSERT_EQ(1u, first.size());
    EXPECT_EQ((EngineTest::Delivery { "tempo", 10.0, 0, 122.5 }), first[0]);

    run();
    EXPECT_TRUE(patcher->takeDeliveries().empty()); // nothing is given twice
    host->scheduleEvent(TempoEvent { 0.0, 90.0 });
    run();
    const auto second = patcher->takeDeliveries();
    ASSERT_EQ(1u, second.size());
    EXPECT_EQ((EngineTest::Delivery { "tempo", 30.0, 0, 90.0 }), second[0]);
}

TEST(ParameterInterface, AnInterfaceWithoutHandlerFollowsTheEngineAndOthersTypesAreNotMade)
{
    Rig rig;
    rig.install();
    auto watcher = rig.engine.createParameterInterface(ParameterInterfaceType::AsyncSingleProducer, nullptr);
    auto setter = rig.engine.createParameterInterface(ParameterInterfaceType::AsyncMultiProducer, nullptr);
    rig.run();
    setter->setParameterValue(0, 1.75, 0.0);
    for (int i = 0; i < 3; ++i)
        rig.run();
    EXPECT_EQ(1.75, watcher->getParameterValue(0));
    EXPECT_EQ(nullptr, rig.engine.createParameterInterface(ParameterInterfaceType::Sync, nullptr));
    EXPECT_EQ(nullptr, rig.engine.createParameterInterface(ParameterInterfaceType::Trigger, nullptr));
}

} // namespace
