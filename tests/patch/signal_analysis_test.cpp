// The harness's analysers against signals and filters whose answers are known by hand.
#include "patch/harness/FakeEngine.h"
#include "patch/harness/SignalAnalysis.h"
#include "patch/harness/StageRunner.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{

// Exercises the test harness itself: level and frequency measurement, biquad response and
// stability, the cutting of a signal into block lengths, and the clock queue of the fake engine.
// The tests share no state; each builds its own input and compares the result with a value worked
// out in advance. Clock delivery needs a receiver, so ClockLog stores each clock in order of
// arrival, which makes the delivery order itself comparable.
TEST(SignalAnalysis, MeasuresSinesImpulsesAndLevels)
{
    const auto sine = qmvtest::makeSine(1000.0, 48000.0, 4800, 0.5);
    EXPECT_NEAR(qmvtest::magnitudeAtFrequency(sine, 1000.0, 48000.0), 0.5, 1e-3);
    EXPECT_NEAR(qmvtest::magnitudeAtFrequency(sine, 5000.0, 48000.0), 0.0, 1e-3);
    EXPECT_NEAR(qmvtest::rms(sine), 0.5 / std::sqrt(2.0), 1e-9);
    EXPECT_NEAR(qmvtest::peakAbsolute(sine), 0.5, 1e-6);

    const auto impulse = qmvtest::makeImpulse(100, 37, -2.0);
    EXPECT_EQ(qmvtest::firstNonZeroIndex(impulse), 37);
    EXPECT_EQ(qmvtest::firstNonZeroIndex(std::vector<double>(10, 0.0)), -1);
    EXPECT_EQ(qmvtest::peakAbsolute(impulse), 2.0);
}

TEST(SignalAnalysis, AnalyticBiquadResponse)
{
    // Two-point average: 1 at DC, 0 at Nyquist, 1/sqrt(2) at a quarter of the rate.
    const double average[5] = { 0.5, 0.5, 0.0, 0.0, 0.0 };
    EXPECT_NEAR(qmvtest::biquadMagnitude(average, 0.0, 48000.0), 1.0, 1e-15);
    EXPECT_NEAR(qmvtest::biquadMagnitude(average, 24000.0, 48000.0), 0.0, 1e-15);
    EXPECT_NEAR(qmvtest::biquadMagnitude(average, 12000.0, 48000.0), std::sqrt(0.5), 1e-15);
    // One pole at 0.5: 1 / (1 - 0.5) = 2 at DC.
    const double onePole[5] = { 1.0, 0.0, 0.0, -0.5, 0.0 };
    // The fourth item is a denominator coefficient that keeps its own sign, so -0.5 puts the pole
    // at +0.5.
    EXPECT_NEAR(qmvtest::biquadMagnitude(onePole, 0.0, 48000.0), 2.0, 1e-15);
    EXPECT_TRUE(qmvtest::biquadIsStable(onePole));
    // The denominator 1 + z^-2 has its poles at +j and -j, at radius exactly 1, which must count
    // as unstable.
    const double onTheCircle[5] = { 1.0, 0.0, 0.0, 0.0, 1.0 };
    EXPECT_FALSE(qmvtest::biquadIsStable(onTheCircle));
}

TEST(BlockPattern, CoversTheSignalInTheRequestedSizes)
{
    EXPECT_EQ(qmvtest::BlockPattern::fixed(4).sizesFor(10), std::vector<int64_t>({ 4, 4, 2 }));
    EXPECT_EQ(qmvtest::BlockPattern::alternating(1, 3).sizesFor(9), std::vector<int64_t>({ 1, 3, 1, 3, 1 }));
    const auto random = qmvtest::BlockPattern::seededRandom(9, 5, 7).sizesFor(1000);
    int64_t total = 0;
    for (int64_t size : random)
    {
        total += size;
        // Only the last block may be shorter than 5, because it is cut to what remains of the 1000
        // samples.
        if (total < 1000)
        {
            EXPECT_TRUE(size >= 5 && size <= 7);
        }
    }
    EXPECT_EQ(total, 1000);
    EXPECT_EQ(random, qmvtest::BlockPattern::seededRandom(9, 5, 7).sizesFor(1000));
}

struct ClockLog : Runtime::EventTarget
{
    std::vector<std::pair<double, Runtime::ClockIndex>> seen;
    void processMidiEvent(Runtime::MillisecondTime, int, const uint8_t*, Runtime::Index) override {}
    void processClockEvent(Runtime::MillisecondTime time, Runtime::ClockIndex index, bool, double) override
    {
        seen.push_back({ time, index });
    }
};

TEST(FakeEngine, DeliversClocksByTimeThenBySchedulingOrder)
{
    qmvtest::FakeEngine engine;
    ClockLog target;
    engine.scheduleClockEvent(&target, 1, 5.0);
    engine.scheduleClockEvent(&target, 2, 1.0);
    engine.scheduleClockEvent(&target, 3, 5.0);
    engine.scheduleClockEvent(&target, 4, 9.0);
    // The bound is inclusive: both clocks at 5.0 arrive with the one at 1.0, while clock 4 at 9.0
    // stays pending until the flush removes it.
    EXPECT_EQ(engine.deliverClocksUpTo(5.0), 3);
    const std::vector<std::pair<double, Runtime::ClockIndex>> expected = { { 1.0, 2 }, { 5.0, 1 }, { 5.0, 3 } };
    EXPECT_EQ(target.seen, expected);
    engine.flushClockEvents(&target, 4, false);
    EXPECT_EQ(engine.deliverAllClocks(), 0);
}

} // namespace
