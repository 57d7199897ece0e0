// The two control-to-signal helpers the stages share: the line generator (linear
// segments, cut where a new list arrives) and the sample-accurate value signal.
#include "patch/stages/LinearRamp.h"
#include "patch/stages/ValueSignal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace
{

// Renders `length` samples in blocks of `block`, the sample counter starting at `start`.
std::vector<double> render(Runtime::LinearRamp& ramp, int64_t length, int64_t block, int64_t start = 0)
{
    std::vector<double> out(static_cast<size_t>(length));
    for (int64_t done = 0; done < length; done += block)
    {
        const int64_t n = std::min(block, length - done);
        ramp.render(out.data() + done, n, static_cast<double>(start + done));
    }
    return out;
}

TEST(LinearRamp, PairsRunOneSegmentAfterAnotherAndTheLastTimeIsKept)
{
    // At 1000 Hz one millisecond is one sample: 0 -> 5 over 20, then 5 -> 1 over 10.
    Runtime::LinearRamp ramp(0.0);
    const double pairs[] = { 5.0, 20.0, 1.0, 10.0 };
    ramp.setFromList(pairs, 4, 0.0, 1000.0);
    for (int64_t block : { 7, 64 })
    {
        Runtime::LinearRamp copy = ramp;
        const auto out = render(copy, 40, block);
        for (size_t i = 0; i < 20; ++i)
            EXPECT_NEAR(out[i], 5.0 * static_cast<double>(i) / 20.0, 1e-12) << i;
        for (size_t i = 20; i < 30; ++i)
            EXPECT_NEAR(out[i], 5.0 - 4.0 * static_cast<double>(i - 20) / 10.0, 1e-12) << i;
        for (size_t i = 30; i < 40; ++i)
            EXPECT_EQ(out[i], 1.0) << i;
    }
    EXPECT_EQ(ramp.getRampTime(), 10.0);
}

TEST(LinearRamp, ATargetWithoutATimeUsesTheRampTimeAndZeroTimeTakesOneSample)
{
    Runtime::LinearRamp ramp(2.0); // ramp time 10 ms
    const double target = 4.0;
    ramp.setFromList(&target, 1, 0.0, 1000.0);
    auto out = render(ramp, 12, 12);
    EXPECT_NEAR(out[5], 3.0, 1e-12);
    EXPECT_EQ(out[10], 4.0);

    const double jump[] = { -1.0, 0.0 };
    ramp.setFromList(jump, 2, 12.0, 1000.0);
    out = render(ramp, 3, 3, 12);
    EXPECT_EQ(out[0], 4.0); // the sample at which the list arrives still holds the old value
    EXPECT_EQ(out[1], -1.0);
    EXPECT_EQ(ramp.getRampTime(), 0.0);
}

TEST(LinearRamp, AListAfterTheLastSegmentEndedHoldsUntilItArrives)
{
    Runtime::LinearRamp ramp(0.0);
    const double first[] = { 1.0, 5.0 };
    ramp.setFromList(first, 2, 0.0, 1000.0);
    render(ramp, 10, 10); // ends at 1 after 5 samples
    const double second[] = { 3.0, 4.0 };
    ramp.setFromList(second, 2, 15.0, 1000.0); // arrives 5 samples into the next block
    const auto out = render(ramp, 12, 12, 10);
    for (size_t i = 0; i <= 5; ++i)
        EXPECT_EQ(out[i], 1.0) << i;
    EXPECT_NEAR(out[7], 2.0, 1e-12);
    EXPECT_EQ(out[9], 3.0);
}

TEST(ValueSignal, ChangesLandAtTheirSampleOffsetsInsideTheComingBlock)
{
    Runtime::ValueSignal signal;
    signal.prepare(32);
    signal.reset(1.0);
    signal.set(2.0, 10);
    signal.set(3.0, 20);
    EXPECT_FALSE(signal.isSteady());
    std::vector<double> out(32);
    signal.render(out.data(), 32);
    for (size_t i = 0; i < 32; ++i)
        EXPECT_EQ(out[i], i < 10 ? 1.0 : (i < 20 ? 2.0 : 3.0)) << i;

    // The next block holds the last value throughout.
    EXPECT_TRUE(signal.isSteady());
    signal.render(out.data(), 32);
    for (double v : out)
        EXPECT_EQ(v, 3.0);

    // A reset drops changes still pending for the coming block.
    signal.set(4.0, 5);
    signal.reset(6.0);
    signal.render(out.data(), 32);
    for (double v : out)
        EXPECT_EQ(v, 6.0);
}

TEST(ValueSignal, AnOffsetBeyondItsRoomTakesEffectAtTheEndOfTheRoom)
{
    Runtime::ValueSignal signal;
    signal.prepare(16);
    signal.prepare(8); // never shrinks
    signal.set(7.0, 1000);
    std::vector<double> out(20, -1.0);
    signal.render(out.data(), 20);
    for (size_t i = 0; i < 20; ++i)
        EXPECT_EQ(out[i], i < 16 ? 0.0 : 7.0) << i;
}

} // namespace
