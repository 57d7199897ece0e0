// The core object: what the processor and the editor see of the engine.

#include "engine/ThreadTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace ThreadTest;

namespace
{

// Every test here builds one of these and drives the core through it. The factory hands the new
// patcher to the core and keeps only a raw pointer, so tests can compare the patcher's own values
// with what the core reports. That pointer follows the factory alone: a patcher given through
// setPatcher does not change it. The handler is declared before the core, so it is destroyed after
// it and outlives the interface that points at it.
struct CoreRig
{
    RecordingHandler processor;
    ThreeParameterPatcher* patcher = nullptr;
    std::unique_ptr<CoreObject> core;

    CoreRig()
    {
        // The core holds the handler's address and the factory captures this, so the rig has to
        // stay where it was built.
        core = std::make_unique<CoreObject>(&processor, [this] {
            patcher = new ThreeParameterPatcher();
            return UniquePatcher(patcher);
        });
    }
};

TEST(CoreObject, ShadowValuesEqualThePatchersInitialValuesRightAfterConstruction)
{
    CoreRig rig;
    ASSERT_NE(nullptr, rig.patcher);
    EXPECT_EQ(3, rig.core->getNumParameters());
    EXPECT_EQ(&rig.core->getParameterInterface(), rig.processor.eventInterface);
    // No block has run and nothing has been drained, so these values come from construction alone.
    // The values 0.25, 1 and 2 are exact in binary, which allows an exact comparison.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ThreeParameterPatcher::initialValues[i], rig.core->getParameterValue(i));
    EXPECT_EQ(ThreeParameterPatcher::initialValues[0] / 2.0, rig.core->getParameterNormalized(0));
    EXPECT_STREQ("p1", rig.core->getParameterId(1));
    EXPECT_EQ(2, rig.core->getNumOutputChannels());
}

TEST(CoreObject, TheSinglePrecisionPathConvertsBothWaysAndWritesSilenceForASkippedBlock)
{
    CoreRig rig;
    ASSERT_TRUE(rig.core->prepareToProcess(48000.0, 64));
    std::vector<float> in(64), out0(64, 9.0f), out1(64, 9.0f);
    // A ramp from -3.0 to about 3.3. Most steps of 0.1 have no exact float value, so a conversion
    // that lost precision would show.
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = 0.1f * static_cast<float>(i) - 3.0f;
    const float* inputs[2] = { in.data(), in.data() };
    float* outputs[2] = { out0.data(), out1.data() };

    rig.core->process(inputs, 2, outputs, 2, 64, nullptr, nullptr);
    // The patcher adds 0.5 in double and the sum is rounded to float once. The expected value is
    // computed the same way, so the match must be exact.
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(static_cast<float>(0.5 + static_cast<double>(in[i])), out0[i]) << i;
    EXPECT_EQ(out0, out1);

    // A replacement held inside the engine: the block cannot enter.
    Gate held;
    auto* next = new ThreeParameterPatcher();
    next->getPresetGate = &held;
    // The gate must be armed before the other thread starts: an unarmed wait() returns at once
    // without marking the gate reached, and waitUntilReached() would then spin for ever.
    held.arm();
    auto replacement = std::async(std::launch::async, [&] { return rig.core->setPatcher(own(next)); });
    held.waitUntilReached();
    rig.core->process(inputs, 2, outputs, 2, 64, nullptr, nullptr);
    // process has to return while the gate is still closed. The release must come before
    // replacement.get(), which would otherwise wait for a thread that cannot move on.
    held.release();
    EXPECT_TRUE(replacement.get());
    EXPECT_EQ(std::vector<float>(64, 0.0f), out0);
    EXPECT_EQ(std::vector<float>(64, 0.0f), out1);
}

TEST(CoreObject, ANullInputChannelReadsAsSilence)
{
    CoreRig rig;
    ASSERT_TRUE(rig.core->prepareToProcess(48000.0, 64));
    std::vector<float> in(32, 1.0f), out0(32, 9.0f), out1(32, 9.0f);
    const float* inputs[2] = { in.data(), nullptr };
    float* outputs[2] = { out0.data(), out1.data() };
    // 32 frames are fewer than the 64 prepared for. The left output is 1.0 + 0.5, and the right is
    // 0.5 rather than the prefilled 9, so the channel was processed and not skipped.
    rig.core->process(inputs, 2, outputs, 2, 32, nullptr, nullptr);
    EXPECT_EQ(std::vector<float>(32, 1.5f), out0);
    EXPECT_EQ(std::vector<float>(32, 0.5f), out1); // a null input reads as silence
}

TEST(CoreObject, SchedulePresetTakesEffectInTheNextBlock)
{
    CoreRig rig;
    ASSERT_TRUE(rig.core->prepareToProcess(48000.0, 64));
    std::vector<double> in(64, 0.0), out0(64), out1(64);
    const double* inputs[2] = { in.data(), in.data() };
    double* outputs[2] = { out0.data(), out1.data() };
    // This block and the drain after it use up the startup events and the change that initialize
    // schedules, so that seen later holds only what the preset causes.
    rig.core->process(inputs, 2, outputs, 2, 64, nullptr, nullptr);
    rig.core->getParameterInterface().drainEvents();
    rig.processor.seen.clear();

    auto preset = std::make_unique<PatcherState>();
    preset->addDouble("tag", 5.0);
    preset->addDouble("p0", 1.5);
    rig.core->schedulePreset(std::move(preset));
    // Scheduling only queues the preset; the patcher is untouched until a block runs.
    EXPECT_EQ(0.0, rig.patcher->tag);

    rig.core->process(inputs, 2, outputs, 2, 64, nullptr, nullptr);
    EXPECT_EQ(5.0, rig.patcher->tag);
    EXPECT_EQ(1.5, rig.patcher->getParameterValue(0));
    rig.core->getParameterInterface().drainEvents();
    EXPECT_EQ(1.5, rig.core->getParameterValue(0));
    // At least the begin mark, the report of p0 at 1.5 and the end mark. The check also guards
    // front() and back() against an empty vector.
    ASSERT_GE(rig.processor.seen.size(), 3u);
    EXPECT_EQ(static_cast<int>(PresetEventType::SettingBegin), rig.processor.seen.front().presetType);
    EXPECT_EQ(static_cast<int>(PresetEventType::SettingEnd), rig.processor.seen.back().presetType);
}

// A patcher kept inside a state notes the thread the state is freed on.
std::atomic<bool> watchedFreed { false };
// A plain variable: the deleter writes it before it sets the atomic flag, so a thread that has
// seen the flag true may read it.
std::thread::id watchedFreedOn;

Runtime::OwnedPatcher makeWatchedPatcher()
{
    return Runtime::OwnedPatcher(new ThreeParameterPatcher(), Runtime::PatcherDeleter { [](PatcherInterface* p) {
                                     watchedFreedOn = std::this_thread::get_id();
                                     watchedFreed.store(true);
                                     delete static_cast<ThreeParameterPatcher*>(p);
                                 } });
}

TEST(CoreObject, AnAppliedPresetsStateIsFreedOffTheAudioThread)
{
    CoreRig rig;
    ASSERT_TRUE(rig.core->prepareToProcess(48000.0, 64));
    std::vector<double> in(64, 0.0), out0(64), out1(64);
    const double* inputs[2] = { in.data(), in.data() };
    double* outputs[2] = { out0.data(), out1.data() };

    auto preset = std::make_unique<PatcherState>();
    preset->addDouble("tag", 7.0);
    // The state owns this patcher, so destroying the state runs the deleter, which notes the
    // thread.
    preset->addPatcher("watched", makeWatchedPatcher());
    rig.core->schedulePreset(std::move(preset));
    // A separate thread plays the audio thread, so that its id differs from the test's. Joining it
    // makes the plain reads of the patcher below well ordered.
    std::thread audio([&] { rig.core->process(inputs, 2, outputs, 2, 64, nullptr, nullptr); });
    audio.join();
    EXPECT_EQ(7.0, rig.patcher->tag);
    EXPECT_FALSE(watchedFreed.load()) << "freed in the block";

    // The next program change (or state access) frees it, on its own thread.
    rig.core->schedulePreset(std::make_unique<PatcherState>());
    EXPECT_TRUE(watchedFreed.load());
    EXPECT_EQ(std::this_thread::get_id(), watchedFreedOn);
    EXPECT_EQ(0u, rig.core->getEngine().getNumPresetStatesFreedInBlock());
}

TEST(CoreObject, AStateRestoredBeforePreparationIsCapturedAtOnceAndAppliedByTheFirstBlock)
{
    CoreRig rig;
    auto state = std::make_unique<PatcherState>();
    state->addDouble("tag", 2.0);
    state->addDouble("p1", 0.0);
    // Above the range on purpose: min(2, max(0, 7)) gives 2.
    state->addDouble("p0", 7.0);
    ParameterValueSet restored;
    EXPECT_TRUE(rig.core->setPatcherState(std::move(state), &restored));
    // One flag per parameter: p0 and p1 were in the state, p2 was not.
    EXPECT_EQ((std::vector<uint8_t> { 1, 1, 0 }), restored.carried);
    EXPECT_EQ(2.0, restored.values[0]) << "constrained as the patcher constrains it";
    EXPECT_EQ(0.0, restored.values[1]);

    auto saved = rig.core->getPatcherState();
    ASSERT_NE(nullptr, saved);
    EXPECT_EQ(2.0, saved->getDouble("p0"));
    EXPECT_EQ(0.0, saved->getDouble("p1"));
    EXPECT_EQ(ThreeParameterPatcher::initialValues[2], saved->getDouble("p2"));
    EXPECT_EQ(0.0, saved->getDouble("tag")) << "only parameter values are restored";

    std::vector<double> in(64, 0.0), out0(64), out1(64);
    const double* inputs[2] = { in.data(), in.data() };
    double* outputs[2] = { out0.data(), out1.data() };
    // A block before prepareToProcess does not reach the patcher, so the restore stays pending and
    // p0 keeps 0.25.
    rig.core->process(inputs, 2, outputs, 2, 64, nullptr, nullptr);
    EXPECT_EQ(ThreeParameterPatcher::initialValues[0], rig.patcher->getParameterValue(0)) << "not prepared yet";
    ASSERT_TRUE(rig.core->prepareToProcess(48000.0, 64));
    rig.core->process(inputs, 2, outputs, 2, 64, nullptr, nullptr);
    EXPECT_EQ(2.0, rig.patcher->getParameterValue(0));
    EXPECT_EQ(0.0, rig.patcher->getParameterValue(1));
    EXPECT_EQ(0.0, rig.core->getPatcherState()->getDouble("p1"));
    // An index just below or just past the valid range gives an empty string, not a null pointer.
    EXPECT_STREQ("", rig.core->getExternalDataId(-1));
    EXPECT_STREQ("", rig.core->getExternalDataId(static_cast<int32_t>(rig.core->getNumExternalDataRefs())));
}

// A save holds every value set before it, whether a block has run since or not: what the next
// block then applies (restores first, then sets, in the order they were made, through whichever
// interface), and what a block changed on its own once it ran.
TEST(CoreObject, ASaveHoldsEverySetMadeBeforeItAsTheNextBlockAppliesIt)
{
    CoreRig rig;
    auto editor = rig.core->createParameterInterface(ParameterInterfaceType::AsyncSingleProducer, nullptr);
    std::vector<double> in(64, 0.0), out0(64), out1(64);
    const double* inputs[2] = { in.data(), in.data() };
    double* outputs[2] = { out0.data(), out1.data() };
    const auto block = [&] { rig.core->process(inputs, 2, outputs, 2, 64, nullptr, nullptr); };
    const auto saved = [&](const char* id) { return rig.core->getPatcherState()->getDouble(id); };
    // What the save said before the next block against what that block applied.
    const auto expectTheNextBlockToAgree = [&] {
        // Read before block() runs, so that the save predicts the block's result instead of
        // repeating it. The sets made before these checks give parameter 1 whole numbers, as the
        // patcher rounds it.
        const double before[3] = { saved("p0"), saved("p1"), saved("p2") };
        block();
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(before[i], rig.patcher->getParameterValue(i)) << "p" << i;
    };

    rig.core->setParameterValue(0, 1.5, 0.0);
    EXPECT_EQ(1.5, saved("p0")) << "set before any preparation";
    ASSERT_TRUE(rig.core->prepareToProcess(48000.0, 64));
    block();
    EXPECT_EQ(1.5, rig.patcher->getParameterValue(0));

    rig.core->setParameterValue(1, 2.0, 0.0);
    EXPECT_EQ(2.0, saved("p1")) << "set after a block, none since";
    editor->setParameterValue(1, 1.0, 0.0);
    EXPECT_EQ(1.0, saved("p1")) << "a later set through another interface";
    expectTheNextBlockToAgree();

    // A set made before a restore is applied after it by the next block.
    rig.core->setParameterValue(2, 0.5, 0.0);
    auto state = std::make_unique<PatcherState>();
    state->addDouble("p2", 1.0);
    state->addDouble("p0", 0.0);
    rig.core->setPatcherState(std::move(state));
    // The block applies the restore's 1.0 to p2 first and then the waiting set of 0.5. p0 has no
    // waiting set, as its 1.5 was applied by an earlier block, so the restored 0.0 stands.
    EXPECT_EQ(0.5, saved("p2"));
    EXPECT_EQ(0.0, saved("p0"));
    expectTheNextBlockToAgree();

    // A change the patch makes itself (as a MIDI controller does) after a set it applied wins.
    rig.core->setParameterValue(0, 2.0, 0.0);
    block();
    // Goes straight to the engine, not through an interface, so the save can learn of 0.75 only
    // from what the block did.
    rig.core->getEngine().scheduleParameterChange(0, 0.75, 0.0);
    block();
    EXPECT_EQ(0.75, rig.patcher->getParameterValue(0));
    EXPECT_EQ(0.75, saved("p0"));

    // A new patcher: the sets made for the one before lie under its values, and a restore of it
    // that no block has taken yet is what the save holds.
    ASSERT_TRUE(rig.core->setPatcher(own(new ThreeParameterPatcher())));
    // p0 is back at 0.25, not the 0.75 of the patcher before. p2 is expected at 2.0, not at the
    // 1.5 that initialize schedules for the first block.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ThreeParameterPatcher::initialValues[i], saved(("p" + std::to_string(i)).c_str())) << "p" << i;
    state = std::make_unique<PatcherState>();
    state->addDouble("p0", 0.5);
    state->addDouble("p1", 0.25);
    rig.core->setPatcherState(std::move(state));
    EXPECT_EQ(0.5, saved("p0"));
    // Not rounded yet: the patcher would store round(0.25) = 0, but no block has handed it the
    // value.
    EXPECT_EQ(0.25, saved("p1"));
}

TEST(CoreObject, DestroyingItUnregistersItsInterfaceBeforeTheEngineGoes)
{
    CoreRig rig;
    ASSERT_TRUE(rig.core->prepareToProcess(48000.0, 64));
    std::vector<double> in(64, 0.0), out0(64), out1(64);
    const double* inputs[2] = { in.data(), in.data() };
    double* outputs[2] = { out0.data(), out1.data() };
    rig.core->process(inputs, 2, outputs, 2, 64, nullptr, nullptr);
    ASSERT_EQ(1u, rig.core->getEngine().getRegisteredInterfaces().size());

    // A start value the engine would not report, so the 0 below must have been written during
    // destruction.
    size_t stillRegistered = 99;
    rig.core->getEngine().reportRegisteredAtDestruction(&stillRegistered);
    rig.core.reset();
    EXPECT_EQ(0u, stillRegistered);
}

} // namespace
