// The stereo gate: silent until its start clock, a bit-exact copy afterwards,
// and deaf to start-up bangs addressed to other gates.
#include "patch/harness/SignalAnalysis.h"
#include "patch/harness/StageRunner.h"
#include "patch/stages/StereoGate.h"

#include <gtest/gtest.h>

namespace
{

using Runtime::StereoGate;

// Runs one stereo gate in a stage runner on two independent noise channels, at 48 kHz with blocks
// of at most 256 samples. The gate opens when its start clock is delivered or when a start-up bang
// carries its own id; startup only schedules that clock, so a test must then run blocks or deliver
// the clocks itself. The tests reach the gate both through the runner's blocks and by direct calls
// to its message, clock and pass methods. Each builds a fresh fixture, because an opened gate
// would carry over.
struct GateFixture
{
    qmvtest::StageRunner runner { std::make_unique<StereoGate>("gate[3]/loadmess_obj-1") };
    qmvtest::Channels input { qmvtest::makeNoise(1000, 1), qmvtest::makeNoise(1000, 2) };

    GateFixture() { runner.prepare(48000, 256); }
    StereoGate& gate() { return runner.stageAs<StereoGate>(); }
};

TEST(StereoGate, IsSilentBeforeItsStartClock)
{
    GateFixture fixture;
    const auto output = fixture.runner.run(fixture.input, 2, qmvtest::BlockPattern::alternating(100, 256));
    EXPECT_EQ(qmvtest::peakAbsolute(output[0]), 0.0);
    EXPECT_EQ(qmvtest::peakAbsolute(output[1]), 0.0);
}

TEST(StereoGate, CopiesItsInputExactlyOnceStarted)
{
    // An open gate must not depend on how the input is cut up, so fixed, alternating and random
    // block lengths all have to give the same samples.
    for (const auto& pattern : { qmvtest::BlockPattern::fixed(256), qmvtest::BlockPattern::alternating(17, 256),
                                 qmvtest::BlockPattern::seededRandom(5, 1, 256) })
    {
        GateFixture fixture;
        fixture.gate().startup();
        ASSERT_EQ(fixture.runner.getEngine().getPendingClocks().size(), 1u);
        EXPECT_EQ(fixture.runner.getEngine().getPendingClocks()[0].clockIndex, StereoGate::startClock);

        // The clock is still pending here, so run has to deliver it before the first block;
        // otherwise the output would start with zeros and the exact comparison would fail.
        const auto output = fixture.runner.run(fixture.input, 2, pattern);
        EXPECT_EQ(output[0], fixture.input[0]);
        EXPECT_EQ(output[1], fixture.input[1]);
    }
}

// A parent that reads the outputs where they come from gets silence before the start clock and
// the inputs themselves after it, and the block counts as process counts it.
TEST(StereoGate, PassedOutputsAreTheInputsOnceStartedAndSilenceBefore)
{
    GateFixture fixture;
    const std::vector<double> silence(256, 0.0);
    const double* inputs[2] = { fixture.input[0].data(), fixture.input[1].data() };
    const double* passed[2] = {};
    fixture.gate().passBlock(inputs, silence.data(), passed, 256);
    // Pointers are compared, not samples: passBlock copies nothing and only says where each output
    // can be read.
    EXPECT_EQ(passed[0], silence.data());
    EXPECT_EQ(passed[1], silence.data());

    fixture.gate().startup();
    fixture.runner.getEngine().deliverClocksUpTo(fixture.runner.getEngine().getCurrentTime());
    fixture.gate().passBlock(inputs, silence.data(), passed, 100);
    EXPECT_EQ(passed[0], inputs[0]);
    EXPECT_EQ(passed[1], inputs[1]);
    // Both calls count, the silent one too: 256 + 100 = 356.
    EXPECT_EQ(fixture.gate().getProcessedSamples(), 356);
}

TEST(StereoGate, OpensAtTheBlockWhoseTimeReachesItsClock)
{
    GateFixture fixture;
    // Scheduled 10 ms in: the first blocks (5.33 ms each at 256 samples) stay silent.
    fixture.runner.getEngine().scheduleClockEvent(&fixture.gate(), StereoGate::startClock, 10.0);
    const auto output = fixture.runner.run(fixture.input, 2, qmvtest::BlockPattern::fixed(256));
    // 10 ms is sample 480, yet sound starts at 256: the gate opens for the whole block that
    // contains the clock's time, not at the sample itself.
    EXPECT_EQ(qmvtest::firstNonZeroIndex(output[0]), 256); // the block covering 5.33 to 10.67 ms
    EXPECT_EQ(output[0][700], fixture.input[0][700]);
}

TEST(StereoGate, IgnoresStartIdsOfOtherGatesAndOtherClocks)
{
    GateFixture fixture;
    const auto startupBang = hashString("startupbang");
    // The right message with another gate's id, then a wrong message with this gate's id: both
    // must match for the gate to open.
    fixture.gate().processBangMessage(startupBang, hashString("gate[2]/loadmess_obj-1"), 0.0);
    fixture.gate().processBangMessage(hashString("bangin"), hashString("gate[3]/loadmess_obj-1"), 0.0);
    fixture.gate().processClockEvent(2.5, -871642103, false, 0.0);
    EXPECT_EQ(fixture.gate().getCurrentTime(), 2.5); // another clock only moves the time
    EXPECT_EQ(fixture.gate().getGateA(), 0.0);
    EXPECT_EQ(fixture.gate().getGateB(), 0.0);

    fixture.gate().processBangMessage(startupBang, hashString("gate[3]/loadmess_obj-1"), 0.0);
    EXPECT_EQ(fixture.gate().getGateA(), 1.0);
    EXPECT_EQ(fixture.gate().getGateB(), 1.0);
}

TEST(StereoGate, ResolvesItsOwnTagsOnly)
{
    GateFixture fixture;
    EXPECT_STREQ(fixture.gate().resolveTag(hashString("gate[3]/loadmess_obj-1")), "gate[3]/loadmess_obj-1");
    EXPECT_STREQ(fixture.gate().resolveTag(hashString("startupbang")), "startupbang");
    EXPECT_EQ(fixture.gate().resolveTag(hashString("gate[2]/loadmess_obj-1")), nullptr);
}

TEST(StereoGate, MissingChannelsReadSilenceAndWriteNowhere)
{
    GateFixture fixture;
    fixture.gate().startup();
    fixture.runner.getEngine().deliverAllClocks();
    std::vector<double> left(64, 0.5), outLeft(64, 9.0);
    // The right input is null and only one output is passed, so the gate has to cope with a gap on
    // either side. The 9.0 fill would show up in any left sample that was not written.
    const double* inputs[2] = { left.data(), nullptr };
    double* outputs[1] = { outLeft.data() };
    fixture.runner.processBlock(inputs, 2, outputs, 1, 64);
    EXPECT_EQ(outLeft, left);
}

} // namespace
