// Start-up, settings changes with their dip, the bypass cross-fade and the
// routing of the selected lists to the stages.
#include "TopPatcherRig.h"

#include "patch/core/PatchRoutines.h"
#include "patch/stages/early/LineSpreadGenerator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace
{

using qmvtest::FakeEngine;
using Runtime::TopPatcher;

// Picks the object names of the logged messages with this tag, in log order. The log keeps growing
// until clearLogs(), so a test clears it before the step whose messages it wants to check on their
// own.
std::vector<std::string> messageObjects(const FakeEngine& engine, const char* tag)
{
    std::vector<std::string> objects;
    for (const auto& m : engine.getMessages())
        if (m.tagText == tag)
            objects.push_back(m.objectText);
    return objects;
}

TEST(TopPatcherStartup, ObjectsClocksAndBangsInOrder)
{
    // The rig is built but not started here, so the clocks and parameter bangs queued by
    // construction are still pending and can be compared before start() uses them up.
    qmvtest::TopPatcherRig rig;
    FakeEngine& engine = rig.engine;

    // The top's own start clocks come after every child's, in this order; then the bangs.
    std::vector<Runtime::ClockIndex> own;
    // The engine's queue is shared with the child objects, so filtering by target leaves the top's
    // own clocks while keeping their relative order.
    for (const auto& clock : engine.getPendingClocks())
        if (clock.target == rig.top.get())
            own.push_back(clock.clockIndex);
    const std::vector<Runtime::ClockIndex> expectedClocks = { TopPatcher::fadeTimeClock, TopPatcher::sphereStartClock,
                                                              TopPatcher::silenceTimeClock,
                                                              TopPatcher::contourStartClock };
    EXPECT_EQ(own, expectedClocks);
    EXPECT_EQ(engine.getParameterBangs(), (std::vector<Runtime::ParameterIndex> { 0, 1, 2 }));
    EXPECT_EQ(rig.top->getBypassRampBox().length, 1u);
    EXPECT_EQ(rig.top->getFadeTimeFormat(), 0);

    engine.clearLogs();
    rig.start();
    EXPECT_EQ(rig.top->getFadeRampTime(), 100.0);
    // Index 0 and 1 are the two settings' delay chains. The first stage lasts as long as the dip,
    // 100 ms, and the second holds the bottom for another 50 ms before the way back starts.
    for (int which = 0; which < 2; ++which)
    {
        EXPECT_EQ(rig.top->getFirstStageDelay(which), 100.0);
        EXPECT_EQ(rig.top->getSecondStageDelay(which), 50.0);
    }
    EXPECT_EQ(rig.top->getFadeTimeNumber(), 100.0);
    EXPECT_EQ(rig.top->getBinauralStage().getSphereNumber(), 1.0);
    EXPECT_EQ(rig.top->getBinauralStage().getContourNumber(), 1.0);
    // Both settings start a change with step 1 (their last step was 0).
    int firstStages = 0;
    // The first-stage clocks must still be pending after start(). Start-up happens at time 0, so a
    // delay of 100 ms gives an absolute clock time of 100. Counting them guards against the loop
    // passing because it found none.
    for (const auto& clock : engine.getPendingClocks())
        if (clock.clockIndex == TopPatcher::sphereFirstStageClock
            || clock.clockIndex == TopPatcher::contourFirstStageClock)
        {
            ++firstStages;
            EXPECT_EQ(clock.value, 1.0);
            EXPECT_DOUBLE_EQ(clock.time, 100.0);
        }
    EXPECT_EQ(firstStages, 2);
    EXPECT_EQ(rig.top->getBypassToggle(), 0.0);

    // A "startupbang" for the fade time after the silence time: 100 + 50.
    rig.top->processBangMessage(hashString("startupbang"), hashString("xFadePreset_FadeTime"), 0.0);
    // Only the order of events changed: the fade time now arrives when the 50 ms silence time is
    // already known, so the first stage takes both. Both chains are fed from the same fade time
    // and move together.
    EXPECT_EQ(rig.top->getFirstStageDelay(0), 150.0);
    EXPECT_EQ(rig.top->getFirstStageDelay(1), 150.0);
}

TEST(TopPatcherSettings, SphereChangeDipsRoutesAndComesBack)
{
    // With 48 samples at 48 kHz a block is exactly 1 ms, so the runs below can stop just before
    // and just after each event of the change.
    qmvtest::TopPatcherRig rig(48000.0, 48); // 1 ms blocks
    rig.start();
    // Start-up itself begins a change of 100 ms down, 50 ms hold and 100 ms back. Waiting 400 ms
    // passes its 250 ms, so the next change starts from a settled position of 0.
    rig.runSilence(400.0);
    ASSERT_EQ(rig.top->getFadePosition(), 0.0);
    // The limiter's pre-gain is given in dB and applied as a linear factor, 10^(dB / 20). For
    // sphere value 1, 12.4 dB gives 10^0.62, about 4.17; value 2 below gives 12.9 dB, about 4.42.
    const double expectedGain1 = std::pow(10.0, 12.4 * 0.05);
    EXPECT_NEAR(rig.top->getLimiter().getPreGain(), expectedGain1, 1e-12);

    const auto p90Before = rig.top->getChild(3);
    // The cast is unchecked and depends on child 3 being a MidSideFilterStage, so a change in the
    // order of the children must be carried over here. The frequency is kept to show at the end
    // that a sphere change leaves this stage alone.
    const double p90Frequency = static_cast<Runtime::MidSideFilterStage*>(p90Before)->getFilterA().getFrequency();

    rig.engine.clearLogs();
    const double t = rig.engine.getCurrentTime();
    rig.top->setParameterValue(1, 2.0, t);
    // At 99 ms the dip is nearly down but the new lists have not been sent: the gain must still be
    // the old one, since switching before the bottom would be audible.
    rig.runSilence(99.0);
    EXPECT_NEAR(rig.top->getLimiter().getPreGain(), expectedGain1, 1e-12);
    EXPECT_GT(rig.top->getFadePosition(), 0.9);
    // Now 101 ms have run, past the switch at 100 ms. The position is held at exactly 1, the
    // bottom, and the end notice waits for the second stage.
    rig.runSilence(2.0);
    EXPECT_NEAR(rig.top->getLimiter().getPreGain(), std::pow(10.0, 12.9 * 0.05), 1e-12);
    EXPECT_EQ(rig.top->getBinauralStage().getSphereNumber(), 2.0);
    EXPECT_EQ(rig.top->getFadePosition(), 1.0);
    EXPECT_TRUE(messageObjects(rig.engine, "bangout").empty());
    // This makes 150 ms. The second-stage clock is due at 150 ms, which belongs to the block not
    // yet run, so there is still no notice.
    rig.runSilence(49.0);
    EXPECT_TRUE(messageObjects(rig.engine, "bangout").empty());
    // At 152 ms the clock has fired, the notice is out and the ramp is on its way back.
    rig.runSilence(2.0);
    ASSERT_EQ(messageObjects(rig.engine, "bangout"), std::vector<std::string> { "button_obj-117" });
    EXPECT_LT(rig.top->getFadePosition(), 1.0);
    // The way back runs from 150 to 250 ms: at 248 ms it is not finished, and at 251 ms it rests
    // at exactly 0.
    rig.runSilence(96.0);
    EXPECT_GT(rig.top->getFadePosition(), 0.0);
    rig.runSilence(3.0);
    EXPECT_EQ(rig.top->getFadePosition(), 0.0);
    EXPECT_EQ(static_cast<Runtime::MidSideFilterStage*>(p90Before)->getFilterA().getFrequency(), p90Frequency);
}

// The binaural stage's number-box announcements of one parameter, as (sample, value).
std::vector<std::pair<int64_t, double>> boxSettings(const FakeEngine& engine, const char* box, double rate)
{
    std::vector<std::pair<int64_t, double>> settings;
    // Message times are in ms and may not be whole samples in floating point, so they are rounded
    // to the nearest sample: 100 ms at 48000 Hz becomes sample 4800.
    for (const auto& m : engine.getMessages())
        if (m.tagText == "valout" && m.objectText == box)
            settings.emplace_back(std::llround(m.time * rate / 1000.0), m.number);
    return settings;
}

TEST(TopPatcherSettings, ChangesOfOneSampleSwitchTogetherOthersKeepTheirClocks)
{
    qmvtest::TopPatcherRig rig(48000.0, 64);
    rig.start();
    rig.runSilence(400.0);
    TopPatcher& top = *rig.top;
    ASSERT_EQ(top.getChangesUnderWay(), 0);

    // "SPHERE" and "CONTOUR" at one sample (a restored state, say): one dip, one switch.
    rig.engine.clearLogs();
    // The same moment is kept twice, as a sample number for the expected switch and as engine time
    // for the call. The 10 samples put the event inside a block, where a switch tied to block
    // starts would miss it.
    const double start = static_cast<double>(top.getSampleCounter()) + 10.0;
    const double t = rig.engine.getCurrentTime() + rig.blockMs(10);
    top.setParameterValue(1, 2.0, t);
    top.setParameterValue(2, 0.0, t);
    // Two changes are counted although they share one dip. Their common switch lies 100 ms, or
    // 4800 samples, after the event, not after the start of the block.
    EXPECT_EQ(top.getChangesUnderWay(), 2);
    EXPECT_EQ(top.getSwitchSample(), start + 4800.0);
    rig.runSilence(200.0);
    // Comparing the whole vector proves both the sample and that the value was sent once; a second
    // send from the first-stage clock would add an entry.
    EXPECT_EQ(boxSettings(rig.engine, "DUMMY/number_obj-27", 48000.0),
              (std::vector<std::pair<int64_t, double>> { { int64_t(start) + 4800, 2.0 } }));
    EXPECT_EQ(boxSettings(rig.engine, "DUMMY/number_obj-13", 48000.0),
              (std::vector<std::pair<int64_t, double>> { { int64_t(start) + 4800, 0.0 } }));
    EXPECT_EQ(top.getChangesUnderWay(), 0);

    // A change 20 ms into another: the dip moves, so both go back to their
    // first-stage clocks and route at the start of the block their clock falls in.
    rig.engine.clearLogs();
    // A run of 20 ms is 960 samples, or 15 blocks of 64, so the second event also falls 5 samples
    // into the block that comes next.
    const double first = rig.engine.getCurrentTime() + rig.blockMs(5);
    const double second = first + 20.0;
    top.setParameterValue(1, 1.0, first);
    EXPECT_GE(top.getSwitchSample(), 0.0);
    rig.runSilence(20.0);
    top.setParameterValue(1, 0.0, second);
    // The value -1 means that no common switch sample is set. Once the second change has moved the
    // dip, the bottom foreseen for the first no longer holds, so its switch has to be given up as
    // well.
    EXPECT_EQ(top.getSwitchSample(), -1.0);
    EXPECT_EQ(top.getChangesUnderWay(), 2);
    rig.runSilence(300.0);
    const auto sphere = boxSettings(rig.engine, "DUMMY/number_obj-27", 48000.0);
    // The second change does not replace the first: both values are routed, in the order they were
    // set, and the later one remains.
    ASSERT_EQ(sphere.size(), 2u);
    EXPECT_EQ(sphere[0].second, 1.0);
    EXPECT_EQ(sphere[1].second, 0.0);
    EXPECT_EQ(top.getBinauralStage().getSphereNumber(), 0.0);
    EXPECT_EQ(top.getChangesUnderWay(), 0);
    // Each at the clock's own time, 100 ms after its change, as the clock chain has it.
    EXPECT_EQ(sphere[0].first, std::llround((first + 100.0) * 48.0));
    EXPECT_EQ(sphere[1].first, std::llround((second + 100.0) * 48.0));
}

TEST(TopPatcherSettings, AFirstStageLongerThanTheDipStillSwitchesAtTheBottomOnce)
{
    qmvtest::TopPatcherRig rig(48000.0, 64);
    rig.start();
    // Fade time again after the silence time: first stage 150 ms, dip 100 ms.
    rig.top->processBangMessage(hashString("startupbang"), hashString("xFadePreset_FadeTime"), 0.0);
    // Lets the start-up change run out completely, even with the longer first stage, before the
    // log is cleared and the measured change begins.
    rig.runSilence(400.0);
    rig.engine.clearLogs();
    const double start = static_cast<double>(rig.top->getSampleCounter());
    rig.top->setParameterValue(1, 2.0, rig.engine.getCurrentTime());
    // The clocks now run 150 + 50 ms before the way back of 100 ms, so 300 ms cover the whole
    // change. The switch still belongs at 4800 samples, the bottom, and not at the first-stage
    // clock's 7200.
    rig.runSilence(300.0);
    // Routed once, at the dip's bottom; the later clock only times the second stage.
    EXPECT_EQ(boxSettings(rig.engine, "DUMMY/number_obj-27", 48000.0),
              (std::vector<std::pair<int64_t, double>> { { int64_t(start) + 4800, 2.0 } }));
    ASSERT_EQ(messageObjects(rig.engine, "bangout"), std::vector<std::string> { "button_obj-117" });
}

TEST(TopPatcherSettings, ValuesSetBeforeTheStartUpAreTakenByItsParameterBangs)
{
    // Set (or restored) before the first block: stored, announced, no change yet.
    qmvtest::TopPatcherRig rig(48000.0, 64);
    // Before start-up a set value is stored but must not start a clock chain: the dip's times have
    // not been set up yet, and the parameter bangs will pick the value up later.
    rig.top->setParameterValue(1, 0.0, 0.0);
    rig.top->setParameterValue(2, 2.0, 0.0);
    EXPECT_EQ(rig.top->getParameterValue(1), 0.0);
    EXPECT_EQ(rig.top->getParameterValue(2), 2.0);
    for (const auto& clock : rig.engine.getPendingClocks())
        EXPECT_TRUE(clock.clockIndex != TopPatcher::sphereFirstStageClock
                    && clock.clockIndex != TopPatcher::contourFirstStageClock);

    // The start-up still sends the lists of its own step first, then the bangs
    // start one change each, to the stored values, even to 0.
    rig.start();
    // The number still shows start-up's own step 1 while the stored value is already 0. The stored
    // values arrive through ordinary changes, which share one switch at sample 4800 because both
    // bangs come at sample 0.
    EXPECT_EQ(rig.top->getBinauralStage().getSphereNumber(), 1.0);
    EXPECT_EQ(rig.top->getChangesUnderWay(), 2);
    EXPECT_EQ(rig.top->getSwitchSample(), 4800.0);
    rig.runSilence(300.0);
    EXPECT_EQ(rig.top->getBinauralStage().getSphereNumber(), 0.0);
    EXPECT_EQ(rig.top->getBinauralStage().getContourNumber(), 2.0);
}

// The first block after a preparation lands what it carries at once: changes at its first sample
// switch there (no dip, no clock chain, the end notices at once) and the bypass jumps, for the
// whole block; a change later in that block, and one at the start of the next, go their usual way.
TEST(TopPatcherSettings, ChangesAtTheStartOfABlockThatLandsThemAtOnceSwitchThere)
{
    qmvtest::TopPatcherRig rig(48000.0, 64);
    rig.start();
    rig.runSilence(400.0);
    TopPatcher& top = *rig.top;
    rig.engine.clearLogs();
    const double start = rig.engine.getCurrentTime();
    // This has to come before the values are set. The checks that follow run without processing a
    // block, so the landing happens inside setParameterValue itself and not at the next process
    // call.
    top.landNextBlockStartAtOnce();
    top.setParameterValue(1, 2.0, start);
    top.setParameterValue(2, 0.0, start);
    top.setParameterValue(0, 1.0, start);
    EXPECT_EQ(top.getBinauralStage().getSphereNumber(), 2.0);
    EXPECT_EQ(top.getBinauralStage().getContourNumber(), 0.0);
    EXPECT_EQ(top.getChangesUnderWay(), 0);
    // Both end notices come at once, in the order the values were set: button_obj-117 belongs to
    // the sphere change and button_obj-167 to the contour change.
    EXPECT_EQ(messageObjects(rig.engine, "bangout"), (std::vector<std::string> { "button_obj-117", "button_obj-167" }));
    for (const auto& clock : rig.engine.getPendingClocks())
        EXPECT_TRUE(clock.clockIndex != TopPatcher::sphereFirstStageClock
                    && clock.clockIndex != TopPatcher::contourFirstStageClock);
    EXPECT_EQ(top.getBypassPosition(), 1.0);
    // The jump must leave the ramp time at 30 ms, or later bypass changes would jump too.
    EXPECT_EQ(top.getBypassRampTime(), 30.0);

    // The block is still one that lands its start at once, but this event is 10 samples in, so it
    // takes the normal dip.
    top.setParameterValue(1, 1.0, start + rig.blockMs(10));
    EXPECT_EQ(top.getChangesUnderWay(), 1) << "a change later in the block dips";
    rig.runSilence(rig.blockMs(64));
    EXPECT_EQ(top.getBypassPosition(), 1.0);
    // The dip began at sample 10 of a 64-sample block, so 54 of its 4800 steps are done: 54 / 4800
    // = 0.01125.
    EXPECT_NEAR(top.getFadePosition(), 54.0 / 4800.0, 1e-12);

    rig.runSilence(300.0);
    ASSERT_EQ(top.getChangesUnderWay(), 0);
    // The request covers one block. Running that block without any change uses it up, so a change
    // at the start of the following block dips again.
    top.landNextBlockStartAtOnce();
    rig.runSilence(rig.blockMs(64));
    top.setParameterValue(2, 2.0, rig.engine.getCurrentTime());
    EXPECT_EQ(top.getChangesUnderWay(), 1) << "the next block's changes dip";
}

// Position of a ramp after each one-sample block, i.e. at the next sample.
enum class Ramp
{
    settingsDip,
    bypass
};

struct RampCase
{
    const char* name;
    Ramp ramp;
    // Samples from the start of the next block to the event; 0 and 10 cover an event on a block
    // start and one inside a block.
    int64_t offset;
    // Ramp length in samples at 48 kHz: 100 ms give 4800 for the dip, 30 ms give 1440 for the
    // bypass.
    int64_t length;
};

TEST(TopPatcherFades, RampsStartAtTheEventsSampleAndLandExactly)
{
    const RampCase cases[] = {
        { "settings dip, offset 0", Ramp::settingsDip, 0, 4800 },
        { "settings dip, offset 10", Ramp::settingsDip, 10, 4800 },
        { "bypass, offset 0", Ramp::bypass, 0, 1440 },
        { "bypass, offset 10", Ramp::bypass, 10, 1440 },
    };
    for (const RampCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        qmvtest::TopPatcherRig rig(48000.0, 64);
        rig.start();
        rig.runSilence(400.0);
        TopPatcher& top = *rig.top;
        const double t = rig.engine.getCurrentTime() + rig.blockMs(c.offset);
        if (c.ramp == Ramp::settingsDip)
            top.setParameterValue(1, 0.0, t);
        else
            top.setParameterValue(0, 1.0, t);
        // Reads whichever ramp the case is about, so the same checks serve both.
        auto position = [&] { return c.ramp == Ramp::settingsDip ? top.getFadePosition() : top.getBypassPosition(); };
        ASSERT_EQ(position(), 0.0);

        std::vector<double> at; // at[k] = position at sample C + k + 1
        double l = 0, r = 0, in = 0;
        // The last check reads sample offset + length + 3, which is at[offset + length + 2], so
        // the loop has to go at least that far; it takes one block more.
        for (int64_t k = 0; k < c.offset + c.length + 4; ++k)
        {
            // Blocks of one sample make the position readable after every step, which longer
            // blocks would hide.
            rig.runBlock(1, &in, &in, &l, &r);
            at.push_back(position());
        }
        auto sample = [&](int64_t s) { return s == 0 ? 0.0 : at[static_cast<size_t>(s - 1)]; };
        // The event's own sample still has the old position and the first step shows one sample
        // later. With offset 10 and length 4800, sample 10 is 0, sample 11 is 1/4800 and sample
        // 4810 is 1.
        EXPECT_EQ(sample(c.offset), 0.0);
        EXPECT_NEAR(sample(c.offset + 1), 1.0 / static_cast<double>(c.length), 1e-15);
        EXPECT_LT(sample(c.offset + c.length - 1), 1.0);
        // Exact equality is intended: a ramp that summed rounded steps and stopped a little short
        // of 1 would leave a trace of the other signal. Three samples later it must still rest
        // there.
        EXPECT_EQ(sample(c.offset + c.length), 1.0);
        EXPECT_EQ(sample(c.offset + c.length + 3), 1.0);
    }
}

TEST(TopPatcherFades, BypassReversalStartsWhereTheRampStands)
{
    qmvtest::TopPatcherRig rig(48000.0, 48);
    rig.start();
    rig.runSilence(400.0);
    rig.top->setParameterValue(0, 1.0, rig.engine.getCurrentTime());
    rig.runSilence(10.0);
    const double reached = rig.top->getBypassPosition();
    // 10 of 30 ms are done, so the reversal starts from a third and not from an end point.
    EXPECT_NEAR(reached, 1.0 / 3.0, 1e-9);
    rig.top->setParameterValue(0, 0.0, rig.engine.getCurrentTime());
    rig.runSilence(1.0);
    // The way back takes the full ramp time whatever distance is left, so its slope is flatter: 1
    // ms removes a thirtieth of the height reached, from 0.3333 to about 0.3222.
    EXPECT_NEAR(rig.top->getBypassPosition(), reached - reached / 30.0, 1e-9); // a full 30 ms back
    rig.runSilence(28.0);
    EXPECT_GT(rig.top->getBypassPosition(), 0.0);
    rig.runSilence(1.0);
    EXPECT_EQ(rig.top->getBypassPosition(), 0.0);
}

TEST(TopPatcherFades, CrossfadeWeights)
{
    // Positions outside 0 to 1 are clamped, not extrapolated: -0.5 gives a (3) and 1.5 gives b
    // (7). In between the mix is linear: at 0.25, 4 + 0.25 * (8 - 4) = 5.
    const double position[4] = { -0.5, 1.5, 0.0, 0.25 };
    const double a[4] = { 3, 3, 3, 4 }, b[4] = { 7, 7, 7, 8 };
    double out[4];
    TopPatcher::crossfade(position, a, b, out, 4);
    EXPECT_EQ(out[0], 3.0);
    EXPECT_EQ(out[1], 7.0);
    EXPECT_EQ(out[2], 3.0);
    EXPECT_EQ(out[3], 5.0);
}

// Settled, the bypass passes the input as late as the processed signal comes:
// latencySamples() later, sample for sample.
TEST(TopPatcherSignal, SettledBypassPassesTheInputDelayedByTheLatency)
{
    // Single samples and full blocks must give the same result, since the delay has to carry over
    // from one call to the next.
    for (int64_t blockSize : { 1, 64 })
    {
        SCOPED_TRACE(blockSize);
        qmvtest::TopPatcherRig rig(48000.0, 64);
        rig.start();
        rig.runSilence(300.0);
        rig.top->setParameterValue(0, 1.0, rig.engine.getCurrentTime());
        // One ms more than the 30 ms ramp, so no processed signal is mixed in and the outputs can
        // be compared exactly.
        rig.runSilence(31.0);
        ASSERT_EQ(rig.top->getBypassPosition(), 1.0);

        const auto latency = rig.top->latencySamples();
        ASSERT_GT(latency, 0);
        // A multiple of both block sizes, so the loop below never runs past the buffers.
        const int64_t total = 1024;
        // The outputs start at 9.0, a value the test signal never reaches, so a sample that is not
        // written shows up as a difference.
        std::vector<double> inL(total, 0.0), inR(total, 0.0), outL(total, 9.0), outR(total, 9.0);
        // The channels get different impulses, so swapped channels would be noticed, and the sine
        // with rising frequency makes a shift by even one sample visible.
        inL[3] = 1.0;
        inR[70] = -0.25;
        for (int64_t i = 100; i < total; ++i)
            inL[i] = std::sin(0.01 * static_cast<double>(i * i));
        for (int64_t i = 0; i < total; i += blockSize)
            rig.runBlock(blockSize, inL.data() + i, inR.data() + i, outL.data() + i, outR.data() + i);
        // The first latency samples are expected to be 0 because the patch was fed silence before
        // this signal.
        auto delayed = [&](const std::vector<double>& in) {
            std::vector<double> out(in.size(), 0.0);
            for (size_t i = static_cast<size_t>(latency); i < in.size(); ++i)
                out[i] = in[i - static_cast<size_t>(latency)];
            return out;
        };
        EXPECT_EQ(outL, delayed(inL));
        EXPECT_EQ(outR, delayed(inR));

        // One input channel: the second reads silence, so its bypassed output is silent.
        const double* oneInput[1] = { inL.data() };
        double* outputs[2] = { outL.data(), outR.data() };
        rig.top->process(oneInput, 1, outputs, 2, 64);
        for (int64_t i = 0; i < 64; ++i)
        {
            // This call continues the stream, so what comes out is still the end of the 1024
            // samples fed before. The index stays inside inL as long as the latency is between 64
            // and 1024 samples.
            ASSERT_EQ(outL[static_cast<size_t>(i)], inL[static_cast<size_t>(total + i - latency)]) << i;
            ASSERT_EQ(outR[static_cast<size_t>(i)], 0.0) << i;
        }
    }
}

TEST(TopPatcherSignal, EdgeBlocksAreSafe)
{
    qmvtest::TopPatcherRig rig(48000.0, 64);
    rig.start();
    const uint64_t before = rig.top->getSampleCounter();
    // A block of no samples must not move time on, while the next call, with 64 samples but no
    // channels at all, must: clocks and ramps depend on the sample counter.
    rig.top->process(nullptr, 0, nullptr, 0, 0);
    EXPECT_EQ(rig.top->getSampleCounter(), before);
    rig.top->process(nullptr, 0, nullptr, 0, 64);
    EXPECT_EQ(rig.top->getSampleCounter(), before + 64);

    // A block longer than the prepared maximum runs in pieces instead of overrunning the buffers.
    std::vector<double> in(1000, 0.5), outL(1000, 9.0), outR(1000, 9.0);
    const double* inputs[2] = { in.data(), in.data() };
    double* outputs[2] = { outL.data(), outR.data() };
    rig.top->process(inputs, 2, outputs, 2, 1000);
    EXPECT_EQ(rig.top->getSampleCounter(), before + 64 + 1000);
    // The start value 9.0 marks samples that were not written, so this fails if any piece left a
    // gap.
    for (double v : outL)
        ASSERT_TRUE(std::isfinite(v) && v != 9.0);
}

TEST(TopPatcherRouting, ContourListsReachTheirStages)
{
    qmvtest::TopPatcherRig rig;
    rig.start();
    TopPatcher& top = *rig.top;

    struct DelayCase
    {
        double contour, gain;
    };
    // The gains are compared exactly because they are the decimals stored in the lists, not
    // computed here. They match -9, -3 and -6 dB, for instance 10^(-3 / 20) = 0.707946.
    for (const DelayCase& c : { DelayCase { 0, 0.354813 }, DelayCase { 2, 0.707946 }, DelayCase { 1, 0.501187 } })
    {
        SCOPED_TRACE(c.contour);
        // Calling the routing directly skips the dip and its clocks, so the stages can be checked
        // right after it without running a block.
        top.routeContourValue(c.contour);
        for (int which = 0; which < 2; ++which)
        {
            const Runtime::StereoFeedbackDelay& delay = top.getDelayStage(which).getDelay();
            EXPECT_EQ(delay.getOutputGain(), c.gain);
            EXPECT_EQ(delay.getLowpassCutoff(), 12000.0);
            EXPECT_EQ(delay.getWetMuted(), 0.0);
        }
        EXPECT_EQ(top.getMixGainA(), 1.0);
        EXPECT_EQ(top.getBinauralStage().getContourNumber(), c.contour);
    }
    // Both generators are held by reference, so the later checks see what the most recent routing
    // left in them.
    const Runtime::LineSpreadGenerator& delays = top.getEarly().getDelayBank().getGenerator();
    top.routeContourValue(2);
    EXPECT_EQ(delays.outLow, 3.0);
    EXPECT_EQ(delays.outHigh, 35.0);
    EXPECT_EQ(delays.exponent, 1.3);
    const Runtime::LineSpreadGenerator& cutoffs = top.getEarly().getFilterBank().getGenerator();
    EXPECT_EQ(cutoffs.outLow, 5500.0);
    EXPECT_EQ(cutoffs.outHigh, 1700.0);

    // A value that is not exactly 0, 1 or 2 sends nothing, but the number box takes it.
    top.routeContourValue(1.5);
    // The lists of value 2 stay in place, while the number box cuts 1.5 down to 1. Box and stages
    // can therefore disagree after a value between the steps.
    EXPECT_EQ(delays.outLow, 3.0);
    EXPECT_EQ(top.getBinauralStage().getContourNumber(), 1.0);

    // The relays: [0, 3000, 0.5], [1], [].
    Runtime::ModeListTable& c9 = top.getTable(TopPatcher::tableC9);
    const Runtime::StereoFeedbackDelay& delayB = top.getDelayStage(1).getDelay();
    // The three items set mute, low-pass cutoff and output gain, in this order.
    c9.sendList(Runtime::makeList({ 0, 3000, 0.5 }));
    EXPECT_EQ(delayB.getWetMuted(), 0.0);
    EXPECT_EQ(delayB.getLowpassCutoff(), 3000.0);
    EXPECT_EQ(delayB.getOutputGain(), 0.5);
    // A short list changes just the items it has: [1] mutes the wet signal and leaves the cutoff
    // at 3000.
    c9.sendList(Runtime::makeList({ 1 }));
    EXPECT_EQ(delayB.getWetMuted(), 1.0);
    EXPECT_EQ(delayB.getLowpassCutoff(), 3000.0);
    // An empty list acts like a 0 for the first item, which clears the mute, and leaves the gain
    // at 0.5.
    c9.sendList(Runtime::list());
    EXPECT_EQ(delayB.getWetMuted(), 0.0);
    EXPECT_EQ(delayB.getOutputGain(), 0.5);

    // Mix gains follow item 0 of "c" in dB.
    top.getTable(TopPatcher::tableC).sendList(Runtime::makeList({ -6 }));
    EXPECT_EQ(top.getMixGainA(), std::pow(10.0, -0.3));
    EXPECT_EQ(top.getMixGainB(), std::pow(10.0, -0.3));
    EXPECT_NEAR(top.getMixGainA(), 0.501187, 5e-7);
    // Here too the empty list counts as 0, and 0 dB is a gain of 1.
    top.getTable(TopPatcher::tableC).sendList(Runtime::list());
    EXPECT_EQ(top.getMixGainA(), 1.0);
}

// A few stored lists as the tables announce them at initialisation, box by box.
TEST(TopPatcherRouting, TablesHoldTheirListsForEachValue)
{
    // No start() is needed, since the tables announce their lists while the rig is being built.
    qmvtest::TopPatcherRig rig;
    struct Row
    {
        const char* box;
        std::vector<double> list;
    };
    // The rows can be tied to the routing: c[10]/message_obj-38 and c[9]/message_obj-6 hold the
    // mute, cutoff and gain expected above for contour 0 and 2, and c[6]/message_obj-6 holds the
    // 3, 35, 1.3 of the delay generator.
    const Row rows[] = {
        { "s[1]/message_obj-6", { 12.9, -0.1, 3, -0.2, 5, 600, 0 } },
        { "s[10]/message_obj-38", { 2, 4, 150, -0.3, 3, 4, 150, 0, 3 } },
        { "s/message_obj-5", { 2, 4, 5500, 0.283465, 0.7, 4, 7000, 0.3, 0.5 } },
        { "s[2]/message_obj-38", { 2, 1, 1, 4800, 1, -26, 3, 6, 15, 0.4, -1, 1, 6700, 1, -26, 1, 5, 15, 0.9, -1 } },
        { "s[3]/message_obj-6",
          { 2, 1, 0, 150, 1, -15, 60, 300, 3.3, 0.7, -1, 0, 300, 1, -16, 30, 150, 3.3, 0.9, -1 } },
        { "s[9]/message_obj-5", { 2, 5, 195, -3.5, 0.7, 5, 75, 0, 1 } },
        { "c[6]/message_obj-6", { 3, 35, 1.3 } },
        { "c[4]/message_obj-38", { -7.7, 0, 3 } },
        { "c[2]/message_obj-5", { -39, -20, 8, 100 } },
        { "c[1]/message_obj-5", { 1, 4, 4582.362305, 0, 1, 4, 4582.362305, 0, 1 } },
        { "c[11]/message_obj-38", { 1, 6, 5000, -16.866142, 0.75, 6, 5000, -16.866142, 0.75 } },
        { "c[8]/message_obj-6", { 1, 5, 100, -11.76378, 1, 5, 100, -11.76378, 1 } },
        { "c[3]/message_obj-6", { 0, 0 } },
        { "c/message_obj-38", { 0 } },
        { "c[10]/message_obj-38", { 0, 12000, 0.354813 } },
        { "c[9]/message_obj-6", { 0, 12000, 0.707946 } },
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.box);
        int found = 0;
        for (const auto& m : rig.engine.getMessages())
            if (m.tag == hashString("listout") && m.objectId == hashString(row.box))
            {
                ++found;
                EXPECT_EQ(m.values, row.list);
            }
        // Exactly one match is required, so a misspelt box name fails instead of passing with
        // nothing compared, and a list announced twice fails as well.
        EXPECT_EQ(found, 1);
    }
}

TEST(TopPatcherMessages, TogglesBoxesAndRampTime)
{
    qmvtest::TopPatcherRig rig(48000.0, 48);
    rig.start();
    rig.runSilence(300.0);
    TopPatcher& top = *rig.top;
    const double now = rig.engine.getCurrentTime();
    const auto valin = hashString("valin");

    rig.engine.clearLogs();
    // A toggle reduces any non-zero number to 1, and it announces the reduced value, not the 5 it
    // received.
    top.processNumMessage(valin, hashString("toggle_obj-77"), now, 5.0);
    EXPECT_EQ(top.getToggle77(), 1.0);
    ASSERT_FALSE(rig.engine.getMessages().empty());
    EXPECT_EQ(rig.engine.getMessages()[0].objectText, "toggle_obj-77");
    EXPECT_EQ(rig.engine.getMessages()[0].number, 1.0);
    top.processNumMessage(valin, hashString("toggle_obj-77"), now, 0.0);
    EXPECT_EQ(top.getToggle77(), 0.0);

    // The toggle box switches the bypass but does not write back to parameter 0, which keeps its
    // stored value.
    top.processNumMessage(valin, hashString("toggle_obj-107"), now, 0.5);
    EXPECT_EQ(top.getBypassToggle(), 1.0);
    EXPECT_EQ(top.getParameterValue(0), 0.0);
    // Sets the bypass back to 0, so that the ramp at the end of the test starts from 0.
    top.processNumMessage(valin, hashString("toggle_obj-107"), now, 0.0);

    // In format 0 the box works with whole numbers and cuts off the fraction, 37.9 to 37. Format 6
    // keeps it.
    top.processNumMessage(valin, hashString("number_obj-164"), now, 37.9);
    EXPECT_EQ(top.getFadeTimeNumber(), 37.0);
    top.processNumMessage(hashString("format"), hashString("number_obj-164"), now, 6.0);
    top.processNumMessage(valin, hashString("number_obj-164"), now, 37.9);
    EXPECT_EQ(top.getFadeTimeNumber(), 37.9);
    // 9 is not accepted as a format, and the previous one stays in force.
    top.processNumMessage(hashString("format"), hashString("number_obj-164"), now, 9.0);
    EXPECT_EQ(top.getFadeTimeFormat(), 6);

    // [12, 7] into the ramp-time box: the next bypass change takes 12 ms.
    rig.runSilence(40.0);
    Runtime::list box = Runtime::makeList({ 12, 7 });
    top.processListMessage(hashString("listin"), hashString("message_obj-106"), rig.engine.getCurrentTime(), &box);
    // Both items are kept in the box, but the first alone sets the time.
    EXPECT_EQ(top.getBypassRampBox().length, 2u);
    top.setParameterValue(0, 1.0, rig.engine.getCurrentTime());
    // After 11 of the 12 ms the ramp is not finished; one more block of 1 ms lands it at exactly
    // 1.
    rig.runSilence(11.0);
    EXPECT_LT(top.getBypassPosition(), 1.0);
    rig.runSilence(1.0);
    EXPECT_EQ(top.getBypassPosition(), 1.0);
}

} // namespace
