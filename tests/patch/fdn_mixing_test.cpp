// The network's mixing and routing stages: the sign table of the sum/difference
// stage, its orthogonality, the output mix, the line gains and the routers.
#include "patch/fdn/FdnMixingStages.h"
#include "patch/harness/SignalAnalysis.h"
#include "patch/harness/StageRunner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace
{

using qmvtest::BlockPattern;
using qmvtest::Channels;
using Runtime::FdnSumDifferenceStage;

// Each row of the sign table has eight entries of size 1; scaled by this factor their squares add
// up to 1, which the energy test relies on.
const double inverseRootEight = 1.0 / std::sqrt(8.0);

// Sign of input column j in output row k.
const int hadamardSigns[8][8] = {
    { +1, -1, -1, +1, -1, +1, +1, -1 }, // y1
    { +1, +1, +1, +1, -1, -1, -1, -1 }, // y2
    { +1, -1, +1, -1, +1, -1, +1, -1 }, // y3
    { +1, -1, +1, -1, -1, +1, -1, +1 }, // y4
    { +1, +1, -1, -1, -1, -1, +1, +1 }, // y5
    { +1, +1, -1, -1, +1, +1, -1, -1 }, // y6
    { +1, +1, +1, +1, +1, +1, +1, +1 }, // y7
    { +1, -1, -1, +1, +1, -1, -1, +1 }, // y8
};

// Prepares a stage at 48000 Hz for blocks of at most 64 samples, so callers must not run longer
// ones. The load message is only scheduled here, at time 0, and takes effect in the first run.
// Passing false leaves the stage as it is before loading.
std::unique_ptr<qmvtest::StageRunner> startedStage(std::unique_ptr<Runtime::GeneratedChildPatcher> stage,
                                                   bool fireLoadMessage = true)
{
    auto runner = std::make_unique<qmvtest::StageRunner>(std::move(stage));
    runner->prepare(48000, 64);
    if (fireLoadMessage)
        runner->getEngine().scheduleClockEvent(&runner->getStage(), Runtime::fdnLoadMessageClock, 0.0);
    return runner;
}

// The line number counts from 0, while the failure messages count from 1.
Channels impulseOnLine(int line, size_t length = 4)
{
    Channels lines(8, std::vector<double>(length, 0.0));
    lines[static_cast<size_t>(line)][0] = 1.0;
    return lines;
}

// An impulse on one input reads out one column of the matrix at sample 0, so the stage must add no
// delay and have its gains in place from the first sample. Input 2 reaches output 1 as -1/sqrt(8),
// about -0.354.
TEST(FdnSumDifference, EachInputReachesEveryOutputWithTheSignOfItsColumn)
{
    for (int column = 0; column < 8; ++column)
    {
        // The tag passed to the constructor names the object whose messages this instance obeys;
        // the network uses the stage more than once, under different tags.
        auto runner = startedStage(std::make_unique<FdnSumDifferenceStage>("FDN/p_obj-60/loadmess_obj-1"));
        const Channels out = runner->run(impulseOnLine(column), 8, BlockPattern::fixed(4));
        for (int row = 0; row < 8; ++row)
            EXPECT_DOUBLE_EQ(out[static_cast<size_t>(row)][0], hadamardSigns[row][column] * inverseRootEight)
                << "output " << row + 1 << " input " << column + 1;
    }
}

// An orthogonal matrix keeps the sum of squares over the eight lines. Since the stage has no
// memory, this must hold at each sample and not just on average. In a feedback loop it means that
// the mixing itself neither adds nor removes energy.
TEST(FdnSumDifference, PreservesEnergy)
{
    auto runner = startedStage(std::make_unique<FdnSumDifferenceStage>("FDN/p_obj-53/loadmess_obj-1"));
    Channels noise(8);
    for (size_t k = 0; k < 8; ++k)
        noise[k] = qmvtest::makeNoise(2000, static_cast<uint32_t>(k + 40));
    const Channels out = runner->run(noise, 8, BlockPattern::fixed(64));
    for (size_t i = 0; i < 2000; ++i)
    {
        double in = 0.0, mixed = 0.0;
        for (size_t k = 0; k < 8; ++k)
        {
            in += noise[k][i] * noise[k][i];
            mixed += out[k][i] * out[k][i];
        }
        // The tolerance is relative for loud samples and, through the added 1, does not shrink to
        // zero for quiet ones.
        ASSERT_NEAR(mixed, in, 1e-12 * (1.0 + in)) << i;
    }
}

TEST(FdnSumDifference, SilentUntilItsLoadMessageAndAgainOnTheStartupBang)
{
    // With false no load message is scheduled, so the multipliers are still 0 and the impulse is
    // lost.
    auto runner = startedStage(std::make_unique<FdnSumDifferenceStage>("FDN/p_obj-60/loadmess_obj-1"), false);
    Channels out = runner->run(impulseOnLine(0), 8, BlockPattern::fixed(4));
    for (const auto& channel : out)
        EXPECT_EQ(qmvtest::peakAbsolute(channel), 0.0);

    // A bang for the other instance's object changes nothing; its own sets 1/sqrt(8).
    auto& stage = runner->stageAs<FdnSumDifferenceStage>();
    // Both the message and the object tag have to match. Otherwise a start-up bang meant for one
    // instance would also set the other.
    stage.processBangMessage(hashString("startupbang"), hashString("FDN/p_obj-53/loadmess_obj-1"), 0.0);
    EXPECT_EQ(stage.getMultiplier(0), 0.0);
    stage.processBangMessage(hashString("startupbang"), hashString("FDN/p_obj-60/loadmess_obj-1"), 0.0);
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(stage.getMultiplier(k), 1.0 / std::sqrt(8.0));
    EXPECT_STREQ(stage.resolveTag(hashString("FDN/p_obj-60/loadmess_obj-1")), "FDN/p_obj-60/loadmess_obj-1");
}

TEST(FdnOutputMix, EachLineReachesTheOutputsAsItsRowSays)
{
    struct MixCase
    {
        int line;
        double outputs[4];
    };
    // Every output takes -0.1 of the sum; lines 2, 8 -> output 1, 1 and 5 -> 2, 4 -> 3, 6 and 3 -> 4.
    const MixCase cases[] = {
        { 0, { -0.1, 0.9, -0.1, -0.1 } },  { 1, { 0.9, -0.1, -0.1, -0.1 } }, { 2, { -0.1, -0.1, -0.1, 0.9 } },
        { 3, { -0.1, -0.1, 0.9, -0.1 } },  { 4, { -0.1, 0.9, -0.1, -0.1 } }, { 5, { -0.1, -0.1, -0.1, 0.9 } },
        { 6, { -0.1, -0.1, -0.1, -0.1 } }, { 7, { 0.9, -0.1, -0.1, -0.1 } },
    };
    for (const MixCase& c : cases)
    {
        // No load message is scheduled: this stage has its gains without one, unlike the
        // sum/difference stage and the line gains.
        auto runner = startedStage(std::make_unique<Runtime::FdnOutputMix>(), false);
        const Channels out = runner->run(impulseOnLine(c.line), 4, BlockPattern::fixed(4));
        for (size_t o = 0; o < 4; ++o)
            EXPECT_NEAR(out[o][0], c.outputs[o], 1e-15) << "line " << c.line + 1 << " output " << o + 1;
    }
}

TEST(FdnLineGains, SilentUntilTheLoadMessageThenOneOverRootEight)
{
    auto runner = startedStage(std::make_unique<Runtime::FdnLineGains>(), false);
    // Different values and signs within the block show that the gain scales each sample and not
    // only the first.
    const Channels ramp(8, std::vector<double> { 1.0, -2.0, 3.0, 0.5 });
    Channels out = runner->run(ramp, 8, BlockPattern::fixed(4));
    EXPECT_EQ(qmvtest::peakAbsolute(out[3]), 0.0);

    // The first run has already moved the engine's time on, so the clock is set for the current
    // time instead of 0. The gain then holds from the first sample of the next run.
    runner->getEngine().scheduleClockEvent(&runner->getStage(), Runtime::fdnLoadMessageClock,
                                           runner->getEngine().getCurrentTime());
    out = runner->run(ramp, 8, BlockPattern::fixed(4));
    for (size_t k = 0; k < 8; ++k)
        for (size_t i = 0; i < 4; ++i)
            EXPECT_DOUBLE_EQ(out[k][i], ramp[k][i] * inverseRootEight);
}

// The two routers are mirror images: one takes its lines from signal inputs, the other hands them
// on through signal outputs. The runner places signal channels after the audio ones, so with no
// audio channels on that side the same eight lines fit both.
TEST(FdnRouters, CopyEachLineToTheSameLine)
{
    Channels lines(8);
    for (size_t k = 0; k < 8; ++k)
        lines[k] = qmvtest::makeNoise(100, static_cast<uint32_t>(k + 9));

    auto lineRouter = startedStage(std::make_unique<Runtime::FdnLineRouter>(), false);
    auto tapRouter = startedStage(std::make_unique<Runtime::FdnTapRouter>(), false);
    EXPECT_EQ(lineRouter->getStage().getNumInputChannels(), 0);
    EXPECT_EQ(lineRouter->getStage().getNumSignalInParameters(), 8);
    EXPECT_EQ(tapRouter->getStage().getNumOutputChannels(), 0);
    EXPECT_EQ(tapRouter->getStage().getNumSignalOutParameters(), 8);
    // A router only copies, so the result must match bit for bit, also across blocks of 32 and the
    // shorter last block of 4.
    EXPECT_EQ(lineRouter->run(lines, 8, BlockPattern::fixed(32)), lines);
    EXPECT_EQ(tapRouter->run(lines, 8, BlockPattern::fixed(32)), lines);
}

// The destination is also the first source, so each sum must read its element before overwriting
// it: 1 + 10 + 100 = 111.
TEST(FdnAddSignals3, SumsInPlace)
{
    double a[3] = { 1, 2, 3 };
    const double b[3] = { 10, 20, 30 };
    const double c[3] = { 100, 200, 300 };
    Runtime::addSignals3(a, b, c, a, 3);
    EXPECT_EQ(a[0], 111);
    EXPECT_EQ(a[1], 222);
    EXPECT_EQ(a[2], 333);
}

} // namespace
