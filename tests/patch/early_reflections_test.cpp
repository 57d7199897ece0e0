// The whole early-reflection stage: start-up clocks and the defaults they
// bring, outputs 3-10 as the delay bank leaves them, and reflections that keep
// their millisecond offsets across a change of rate.
#include "engine/PatcherStateJson.h"
#include "patch/core/PatchRoutines.h"
#include "patch/harness/SignalAnalysis.h"
#include "patch/harness/StageRunner.h"
#include "patch/stages/early/EarlyReflections.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{

using Runtime::EarlyReflections;
using Runtime::LineSpreadGenerator;

struct ContourLists
{
    std::vector<double> delays;  // "c[6]"
    std::vector<double> cutoffs; // "c[5]"
    std::vector<double> gains;   // "c[4]"
};

const ContourLists contour1 = { { 5, 30, 1.5 }, { 5000, 1500, 1 }, { -7, 0, 3 } };

Runtime::list toList(const std::vector<double>& values)
{
    Runtime::list result;
    for (double v : values)
        result.push(v);
    return result;
}

struct StageFixture
{
    qmvtest::StageRunner runner;

    explicit StageFixture(double rate, int64_t block = 512) : runner(std::make_unique<EarlyReflections>())
    {
        stage().initializeObjects();
        stage().allocateDataRefs();
        runner.prepare(rate, block);
        stage().startup();
    }

    EarlyReflections& stage() { return runner.stageAs<EarlyReflections>(); }
    qmvtest::FakeEngine& engine() { return runner.getEngine(); }

    // What the top patcher's start clocks do for one CONTOUR value, after the loadbangs.
    void routeContour(const ContourLists& lists, std::vector<double> matrix = { 0, 0 })
    {
        engine().deliverClocksUpTo(engine().getCurrentTime());
        const double now = engine().getCurrentTime();
        stage().setDelayRangeFromList(now, toList(lists.delays));
        stage().setCutoffRangeFromList(now, toList(lists.cutoffs));
        stage().setGainRangeFromList(now, toList(lists.gains));
        stage().setMixLevelAndTiltFromList(now, toList(matrix));
    }

    qmvtest::Channels run(const qmvtest::Channels& inputs, int64_t block = 512)
    {
        return runner.run(inputs, EarlyReflections::numOutputs, qmvtest::BlockPattern::fixed(block));
    }
};

qmvtest::Channels stereoNoise(size_t length)
{
    return { qmvtest::makeNoise(length, 1), qmvtest::makeNoise(length, 2) };
}

TEST(EarlyReflections, StartupSchedulesTheLoadClocksInOrderAndTheyBringTheDefaults)
{
    StageFixture fixture(48000);
    EarlyReflections& stage = fixture.stage();

    struct Expected
    {
        Runtime::EventTarget* target;
        Runtime::ClockIndex index;
    };
    const Expected expected[] = {
        { &stage.getFilterBank().getGenerator(), -871642103 }, { &stage.getGainBank().getGenerator(), -871642103 },
        { &stage.getMixMatrix().getCell(), -871642103 },       { &stage.getDelayBank().getGenerator(), -871642103 },
        { &stage.getDelayBank().getGenerator(), -1735137014 },
    };
    const auto& pending = fixture.engine().getPendingClocks();
    ASSERT_EQ(pending.size(), 5u);
    for (size_t k = 0; k < 5; ++k)
    {
        EXPECT_EQ(pending[k].target, expected[k].target) << k;
        EXPECT_EQ(pending[k].clockIndex, expected[k].index) << k;
        EXPECT_EQ(pending[k].time, 0.0) << k;
    }

    // Before the clocks: no delays, 10 kHz, unity gains.
    EXPECT_EQ(stage.getDelayBank().getDelayTimeMs(7), 0.0);
    EXPECT_EQ(stage.getFilterBank().getLineValue(0), 10000.0);
    EXPECT_EQ(stage.getGainBank().getLineValue(0), 1.0);
    for (double c : stage.getMixMatrix().getCoefficients().values)
        EXPECT_EQ(c, 0.0);

    const qmvtest::Channels out = fixture.run(stereoNoise(4096));
    for (int line = 0; line < 8; ++line)
    {
        EXPECT_EQ(stage.getFilterBank().getLineValue(line), 10000.0);
        EXPECT_NEAR(stage.getGainBank().getLineValue(line), 1.1220184543019633, 1e-15); // 1 dB
    }
    EXPECT_EQ(stage.getDelayBank().getDelayTimeMs(0), 25.0);
    EXPECT_NEAR(stage.getDelayBank().getDelayTimeMs(3), 29.5419671809, 1e-9);
    EXPECT_EQ(stage.getDelayBank().getDelayTimeMs(7), 40.0);
    EXPECT_EQ(stage.getDelayBank().getRequestedDelay(7), 1920.0);
    EXPECT_EQ(stage.getMixMatrix().getCell().getCornerSampleRate(), 48000.0);

    // No pack yet: the mix is silent while the lines carry the input (line 1 from 25 ms on).
    EXPECT_EQ(qmvtest::peakAbsolute(out[0]), 0.0);
    EXPECT_EQ(qmvtest::peakAbsolute(out[1]), 0.0);
    EXPECT_EQ(qmvtest::firstNonZeroIndex(out[2]), 1200);
    EXPECT_GT(qmvtest::peakAbsolute(out[9]), 0.0);
}

TEST(EarlyReflections, LinesOutAreTheDelayBankLinesUntouchedByGainsAndCutoffs)
{
    const size_t length = 8192;
    qmvtest::Channels impulses(2, std::vector<double>(length, 0.0));
    impulses[0][0] = 1.0;

    StageFixture plain(48000);
    plain.routeContour(contour1);
    const qmvtest::Channels a = plain.run(impulses);

    StageFixture altered(48000);
    altered.routeContour({ contour1.delays, { 300, 300, 1 }, { -20, 6, 1 } }, { -30, 5 });
    const qmvtest::Channels b = altered.run(impulses);

    // Line 1 (output 3) of the CONTOUR 1 list: the impulse alone, at exactly 240 samples.
    for (size_t i = 0; i < length; ++i)
        ASSERT_EQ(a[2][i], i == 240 ? 1.0 : 0.0) << i;
    // Even lines carry input 2, silent here.
    for (int line = 2; line <= 8; line += 2)
        EXPECT_EQ(qmvtest::peakAbsolute(a[size_t(1 + line)]), 0.0) << line;

    for (size_t k = 2; k < 10; ++k)
        EXPECT_EQ(a[k], b[k]) << "output " << k + 1;
    EXPECT_GT(qmvtest::peakAbsolute(a[0]), 0.0);
    EXPECT_NE(a[0], b[0]);
    EXPECT_NE(a[1], b[1]);
}

TEST(EarlyReflections, TheMixIsTheWeightedFilteredLinesThroughTheShelf)
{
    // With transparent filters and unity gains the mix of an impulse on input 1 is the
    // shelf's impulse response at the line-1 and line-3 delays (-0.5 and +1 on output 1).
    StageFixture fixture(48000);
    fixture.routeContour({ contour1.delays, { 1e9, 1e9, 1 }, { 0, 0, 1 } });
    fixture.stage().getFilterBank().setLineValues(toList({ 1e9, 1e9, 1e9, 1e9, 1e9, 1e9, 1e9, 1e9 }));
    qmvtest::Channels impulses(2, std::vector<double>(1024, 0.0));
    impulses[0][0] = 1.0;
    const qmvtest::Channels out = fixture.run(impulses);
    const double* c = fixture.stage().getMixMatrix().getCoefficients().values;
    // 0.99999 per pole, so the first sample of each reflection is c0 x 0.99999.
    EXPECT_NEAR(out[0][240], -0.5 * c[0] * 0.99999, 1e-12);
    EXPECT_NEAR(out[1][240], c[0] * 0.99999, 1e-12);
    EXPECT_EQ(qmvtest::firstNonZeroIndex(out[0]), 240);
}

TEST(EarlyReflections, AfterARateChangeTheReflectionsKeepTheirMillisecondOffsets)
{
    StageFixture fixture(44100);
    fixture.routeContour(contour1);
    fixture.run(stereoNoise(44100));
    EXPECT_EQ(fixture.stage().getDelayBank().getRequestedDelay(0), 220.5);

    // No new list: the same 5 ms and 30 ms, now 480 and 2880 samples, without a crossfade.
    fixture.runner.prepare(96000, 512);
    qmvtest::Channels impulses(2, std::vector<double>(4096, 0.0));
    impulses[0][0] = 1.0;
    impulses[1][0] = 1.0;
    const qmvtest::Channels out = fixture.run(impulses);

    struct LineAt
    {
        size_t output;
        double delayMs;
    };
    for (const LineAt& line : { LineAt { 2, 5.0 }, LineAt { 9, 30.0 } })
    {
        const size_t at = size_t(line.delayMs * 96.0);
        for (size_t i = 0; i < out[line.output].size(); ++i)
            ASSERT_EQ(out[line.output][i], i == at ? 1.0 : 0.0) << "output " << line.output + 1 << " sample " << i;
    }
    // Line 3 at 8.81801774161 ms: a fractional tap, split over its two samples.
    const double delay3 = 8.81801774161 * 96.0;
    const size_t whole3 = size_t(std::floor(delay3));
    EXPECT_NEAR(out[4][whole3], 1.0 - (delay3 - double(whole3)), 1e-8);
    EXPECT_NEAR(out[4][whole3 + 1], delay3 - double(whole3), 1e-8);
}

TEST(EarlyReflections, ARateChangeDuringACrossfadeLandsOnTheNewListAtOnce)
{
    StageFixture fixture(44100);
    fixture.routeContour(contour1);
    fixture.run(stereoNoise(4096));
    // CONTOUR 2's delays start a 50 ms fade; one block later the rate changes.
    fixture.stage().setDelayRangeFromList(fixture.engine().getCurrentTime(), toList({ 3, 35, 1.3 }));
    fixture.run(stereoNoise(512));
    ASSERT_GT(fixture.stage().getDelayBank().getLine(0).getRampRemaining(), 0.0);
    fixture.runner.prepare(96000, 512);

    qmvtest::Channels impulses(2, std::vector<double>(4096, 0.0));
    impulses[0][0] = 1.0;
    impulses[1][0] = 1.0;
    const qmvtest::Channels out = fixture.run(impulses);

    // 3 + 32 (i/7)^1.3 ms at 96 samples per ms, split over the two samples around it.
    struct LineAt
    {
        size_t output;
        double delayMs;
    };
    for (const LineAt& line : { LineAt { 2, 3.0 }, LineAt { 4, 9.27858127765 }, LineAt { 9, 35.0 } })
    {
        const double delay = line.delayMs * 96.0;
        const size_t whole = size_t(std::floor(delay + 1e-6));
        const double fraction = delay - double(whole);
        const std::vector<double>& o = out[line.output];
        EXPECT_NEAR(o[whole], 1.0 - fraction, 1e-8) << "output " << line.output + 1;
        EXPECT_NEAR(o[whole + 1], fraction, 1e-8) << "output " << line.output + 1;
        EXPECT_EQ(qmvtest::peakAbsolute(o, 0, whole), 0.0) << "output " << line.output + 1;
        EXPECT_LT(qmvtest::peakAbsolute(o, whole + 2), 1e-12) << "output " << line.output + 1;
    }
}

TEST(EarlyReflections, SilenceInGivesSilenceOut)
{
    StageFixture fixture(48000);
    fixture.routeContour(contour1);
    const qmvtest::Channels idle = fixture.run(qmvtest::Channels(2, std::vector<double>(2048, 0.0)));
    for (size_t k = 0; k < 10; ++k)
        EXPECT_EQ(qmvtest::peakAbsolute(idle[k]), 0.0) << "output " << k + 1;

    // After a burst the lines empty once the longest delay (30 ms) has passed, and
    // the mix decays with the one-poles and the shelf.
    fixture.run(stereoNoise(4800));
    const qmvtest::Channels tail = fixture.run(qmvtest::Channels(2, std::vector<double>(96000, 0.0)));
    for (size_t k = 2; k < 10; ++k)
        EXPECT_EQ(qmvtest::peakAbsolute(tail[k], 1441), 0.0) << "output " << k + 1;
    for (size_t k = 0; k < 2; ++k)
        EXPECT_LT(qmvtest::peakAbsolute(tail[k], 96000 - 512), 1e-30) << "output " << k + 1;
}

TEST(EarlyReflections, SavesOneEmptyStatePerObjectAndResolvesItsLoadbangs)
{
    StageFixture fixture(48000);
    Runtime::PatcherState state;
    fixture.stage().getPreset(state);
    // An empty sub-state is written as null.
    EXPECT_EQ(Runtime::patcherStateToJsonText(state),
              R"({"__sps":{"delay":{"__sps":{"p_obj-27":null}},"filters":{"__sps":{"p_obj-19":null}},)"
              R"("gains":{"__sps":{"p_obj-19":null}},"matrice":{"__sps":{"p_obj-29":null,"p_obj-4":null}}}})");

    for (const char* path : { "early/filters/p_obj-19/loadbang_obj-1", "early/gains/p_obj-19/loadbang_obj-1",
                              "early/matrice/p_obj-29/loadbang_obj-3", "early/delay/p_obj-27/loadbang_obj-1",
                              "early/delay/p_obj-27/loadbang_obj-16", "startupbang" })
        EXPECT_STREQ(fixture.stage().resolveTag(hashString(path)), path);
    EXPECT_EQ(fixture.stage().resolveTag(hashString("early/delay/p_obj-27/loadbang_obj-2")), nullptr);

    // A startup bang addressed to one loadbang re-spreads that generator alone,
    // from the range it holds.
    fixture.routeContour(contour1);
    EarlyReflections& stage = fixture.stage();
    stage.getDelayBank().setDelayTimesMs(toList({ 1, 1, 1, 1, 1, 1, 1, 1 }));
    stage.getFilterBank().setLineValues(toList({ 100 }));
    stage.processBangMessage(hashString("startupbang"), hashString("early/delay/p_obj-27/loadbang_obj-1"),
                             fixture.engine().getCurrentTime());
    EXPECT_EQ(stage.getDelayBank().getDelayTimeMs(0), 5.0);
    EXPECT_EQ(stage.getDelayBank().getDelayTimeMs(7), 30.0);
    EXPECT_EQ(stage.getFilterBank().getLineValue(0), 100.0);
}

TEST(EarlyReflections, MissingChannelsReadSilenceAndDiscard)
{
    StageFixture fixture(48000);
    fixture.routeContour(contour1);
    const std::vector<double> input = qmvtest::makeNoise(2048, 9);
    std::vector<std::vector<double>> outputs(4, std::vector<double>(2048, 1.0));
    const double* inputs[] = { input.data() };
    double* outputPointers[] = { outputs[0].data(), outputs[1].data(), outputs[2].data(), outputs[3].data() };
    for (int64_t start = 0; start < 2048; start += 512)
    {
        const double* in[] = { inputs[0] + start };
        double* out[] = { outputPointers[0] + start, outputPointers[1] + start, outputPointers[2] + start,
                          outputPointers[3] + start };
        fixture.runner.processBlock(in, 1, out, 4, 512);
    }
    EXPECT_GT(qmvtest::peakAbsolute(outputs[2]), 0.0); // line 1, input 1
    EXPECT_EQ(qmvtest::peakAbsolute(outputs[3]), 0.0); // line 2, input 2 missing
}

} // namespace
