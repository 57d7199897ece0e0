// The patch delay line: sizing per rate, reads around the first write, clamping,
// interpolation, the crossfade between taps, and what a prepare does to it.
#include "patch/core/InputDelay.h"
#include "patch/harness/FakeEngine.h"
#include "patch/harness/SignalAnalysis.h"
#include "patch/stages/PatchDelayLine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace
{

using Runtime::DelaySizing;
using Runtime::PatchDelayLine;

struct LineFixture
{
    qmvtest::FakeEngine engine;
    std::unique_ptr<PatchDelayLine> line = std::make_unique<PatchDelayLine>();

    LineFixture(double rate, DelaySizing sizing, double crossfadeMs = 50.0, Runtime::Index index = 0)
    {
        line->initialize("delaytilde_01_del_bufferobj", index, sizing, crossfadeMs);
        line->initializeObjects(rate);
        line->allocateDataRef(&engine);
        line->prepare(rate, &engine);
    }

    // Writes x_k = k for k = 0 .. count - 1.
    void writeRamp(int count)
    {
        for (int k = 0; k < count; ++k)
            line->writeDelay(static_cast<double>(k));
    }
};

struct SizingCase
{
    double rate;
    DelaySizing sizing;
    uint64_t size;
    uint64_t capacity;
};

TEST(PatchDelayLine, SizesAndCapacitiesFollowTheRate)
{
    const SizingCase cases[] = {
        { 44100, DelaySizing::times(0.5), 22050, 32768 },   { 44100, DelaySizing::times(0.1), 4410, 8192 },
        { 44100, DelaySizing::dividedBy(10), 4410, 8192 },  { 48000, DelaySizing::times(0.5), 24000, 32768 },
        { 48000, DelaySizing::times(0.1), 4800, 8192 },     { 48000, DelaySizing::dividedBy(10), 4800, 8192 },
        { 96000, DelaySizing::times(0.5), 48000, 65536 },   { 96000, DelaySizing::times(0.1), 9600, 16384 },
        { 96000, DelaySizing::dividedBy(10), 9600, 16384 }, { 192000, DelaySizing::times(0.5), 96000, 131072 },
        { 192000, DelaySizing::times(0.1), 19200, 32768 },  { 192000, DelaySizing::dividedBy(10), 19200, 32768 },
    };
    for (const SizingCase& c : cases)
    {
        const auto request = Runtime::requestDelayBufferSize(c.rate, c.sizing);
        EXPECT_EQ(request.values[0], c.size) << c.rate;
        EXPECT_EQ(request.values[1], c.capacity) << c.rate;

        LineFixture fixture(c.rate, c.sizing);
        EXPECT_EQ(fixture.line->getMaxDelay(), c.size);
        EXPECT_EQ(fixture.line->getFrameCount(), c.capacity);
        EXPECT_EQ(fixture.line->getWrapMask(), static_cast<int32_t>(c.capacity - 1));
    }
    // The smallest line and a size that is already a power of two.
    EXPECT_EQ(Runtime::requestDelayBufferSize(10.0, DelaySizing::times(0.1)).values[0], 2u);
    EXPECT_EQ(Runtime::requestDelayBufferSize(40960.0, DelaySizing::times(0.1)).values[1], 4096u);
}

TEST(PatchDelayLine, ZeroDelayReadsTheSlotBeforeTheFirstWriteAndTheLastSampleAfterIt)
{
    LineFixture fixture(44100, DelaySizing::times(0.1));
    EXPECT_EQ(fixture.line->readDelayLinear(0.0), 0.0);
    fixture.line->writeDelay(5.0);
    EXPECT_EQ(fixture.line->readDelayLinear(0.0), 5.0);
    fixture.line->writeDelay(7.0);
    EXPECT_EQ(fixture.line->readDelayLinear(0.0), 7.0);
    EXPECT_EQ(fixture.line->readDelayLinear(1.0), 7.0);
    EXPECT_EQ(fixture.line->readDelayLinear(2.0), 5.0);
}

TEST(PatchDelayLine, WholeDelaysReadExactSamplesAndLongOnesClampAtTheMaximum)
{
    LineFixture fixture(44100, DelaySizing::times(0.1));
    const int written = 10000; // wraps the 8192-frame ring
    fixture.writeRamp(written);
    for (int d : { 1, 2, 100, 4409, 4410 })
        EXPECT_EQ(fixture.line->readDelayLinear(d), static_cast<double>(written - d)) << d;
    for (double d : { 4411.0, 5000.0, 8191.0, 1.0e9, std::numeric_limits<double>::infinity() })
        EXPECT_EQ(fixture.line->readDelayLinear(d), static_cast<double>(written - 4410)) << d;
}

TEST(PatchDelayLine, FractionalDelaysInterpolateBetweenNeighbours)
{
    LineFixture fixture(48000, DelaySizing::times(0.5));
    const double samples[] = { 3.0, -1.0, 8.0, 2.0 }; // 8 is 2 back, -1 is 3 back
    for (double s : samples)
        fixture.line->writeDelay(s);
    EXPECT_DOUBLE_EQ(fixture.line->readDelayLinear(2.25), 0.75 * 8.0 + 0.25 * -1.0);
    EXPECT_DOUBLE_EQ(fixture.line->readDelayLinear(1.5), 0.5 * 2.0 + 0.5 * 8.0);
}

TEST(PatchDelayLine, DelaysThatAreNotNumbersNeverReachTheRing)
{
    LineFixture fixture(44100, DelaySizing::times(0.1));
    fixture.writeRamp(500);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(fixture.line->readDelayLinear(nan), 499.0); // the one-sample minimum

    fixture.line->readCrossfaded(100.0);
    EXPECT_EQ(fixture.line->readCrossfaded(nan), 400.0);
    EXPECT_EQ(fixture.line->getCurrentDelay(), 100.0);
    EXPECT_EQ(fixture.line->getRampRemaining(), 0.0);
}

// Drives the crossfade with a ramp signal x_k = k, so at sample t a tap of delay d
// reads t - d and the weight on the old tap is (output - new tap) / (new - old).
std::vector<double> oldTapWeights(PatchDelayLine& line, int warmUp, int length,
                                  const std::function<double(int)>& requestAt, double newDelayForWeights,
                                  double oldDelayForWeights)
{
    int t = 0;
    for (; t < warmUp; ++t)
    {
        line.readCrossfaded(requestAt(-1));
        line.writeDelay(t);
    }
    std::vector<double> weights;
    for (int j = 0; j < length; ++j, ++t)
    {
        const double output = line.readCrossfaded(requestAt(j));
        line.writeDelay(t);
        const double newTap = t - newDelayForWeights;
        weights.push_back((output - newTap) / (newDelayForWeights - oldDelayForWeights));
    }
    return weights;
}

TEST(PatchDelayLine, ADelayChangeFadesLinearlyOverTheRampLength)
{
    LineFixture fixture(44100, DelaySizing::times(0.5), 50.0);
    const int length = 2205; // 50 ms at 44100 Hz
    ASSERT_EQ(fixture.line->getRampLength(), length);

    const auto weights = oldTapWeights(
        *fixture.line, 1000, length + 10, [](int j) { return j < 0 ? 100.0 : 200.0; }, 200.0, 100.0);
    EXPECT_NEAR(weights[0], 1.0, 1e-9); // the old tap alone
    for (int j = 1; j < length; ++j)
        ASSERT_NEAR(weights[static_cast<size_t>(j)], static_cast<double>(length - j) / length, 1e-9) << j;
    for (int j = length; j < length + 10; ++j)
        ASSERT_NEAR(weights[static_cast<size_t>(j)], 0.0, 1e-9) << j;
}

TEST(PatchDelayLine, AChangeDuringAFadeWaitsForItToEnd)
{
    LineFixture fixture(44100, DelaySizing::times(0.5), 50.0);
    const int length = 2205;
    // 100 -> 200 at j = 0, then 300 requested from j = 1000 on.
    const auto request = [](int j) { return j < 0 ? 100.0 : (j < 1000 ? 200.0 : 300.0); };
    const auto weights = oldTapWeights(*fixture.line, 1000, 2 * length + 10, request, 300.0, 200.0);
    // Until the first fade ends the output never involves the 300 tap: measured
    // against (200 -> 300) the "old" weight is 1 + the first fade's own weight.
    for (int j = 1000; j < length; ++j)
        ASSERT_NEAR(weights[static_cast<size_t>(j)], 1.0 + static_cast<double>(length - j) / length, 1e-9) << j;
    EXPECT_NEAR(weights[length], 1.0, 1e-9);
    for (int k = 1; k < length; ++k)
        ASSERT_NEAR(weights[static_cast<size_t>(length + k)], static_cast<double>(length - k) / length, 1e-9) << k;
    EXPECT_NEAR(weights[2 * length], 0.0, 1e-9);
}

TEST(PatchDelayLine, PrepareAtAHigherRateGrowsClearsAndAnnounces)
{
    LineFixture fixture(44100, DelaySizing::times(0.5), 50.0, 3);
    fixture.writeRamp(30000);
    fixture.engine.clearLogs();

    fixture.line->prepare(96000, &fixture.engine);
    EXPECT_EQ(fixture.line->getFrameCount(), 65536u);
    EXPECT_EQ(fixture.line->getMaxDelay(), 48000u);
    EXPECT_EQ(fixture.line->getCurrentDelay(), -1.0);
    ASSERT_EQ(fixture.engine.getDataRefUpdates().size(), 1u);
    EXPECT_EQ(fixture.engine.getDataRefUpdates()[0], 3);
    const double* samples = fixture.line->getView()->getSamples();
    for (uint64_t i = 0; i < fixture.line->getFrameCount(); ++i)
        ASSERT_EQ(samples[i], 0.0) << i;
}

TEST(PatchDelayLine, PrepareCancelsARunningFadeSoNoTapIsWeightedOutsideZeroToOne)
{
    LineFixture fixture(96000, DelaySizing::times(0.5), 50.0);
    fixture.writeRamp(3000);
    fixture.line->readCrossfaded(100.0);
    fixture.line->readCrossfaded(2000.0); // starts a 4800-sample fade
    for (int i = 0; i < 10; ++i)
        fixture.line->readCrossfaded(2000.0);
    ASSERT_GT(fixture.line->getRampRemaining(), 4000.0);

    fixture.line->prepare(8000, &fixture.engine); // ramp of 400 samples now
    EXPECT_EQ(fixture.line->getRampRemaining(), 0.0);

    // After the prepare the line holds x_k = k again; reads must be plain taps.
    for (int t = 0; t < 3000; ++t)
    {
        const double output = fixture.line->readCrossfaded(300.0);
        if (t >= 300)
        {
            ASSERT_EQ(output, t - 300.0) << t;
        }
        fixture.line->writeDelay(t);
    }
}

TEST(PatchDelayLine, AfterARateDropTheRingWrapsAtItsCurrentSize)
{
    LineFixture fixture(96000, DelaySizing::times(0.5));
    fixture.line->prepare(44100, &fixture.engine);
    EXPECT_EQ(fixture.line->getFrameCount(), 32768u);
    EXPECT_EQ(fixture.line->getWrapMask(), 32767);
    EXPECT_EQ(fixture.line->getMaxDelay(), 22050u);

    const int written = 100000; // wraps the ring three times
    fixture.writeRamp(written);
    for (int d : { 1, 777, 22050 })
        EXPECT_EQ(fixture.line->readDelayLinear(d), static_cast<double>(written - d)) << d;
}

TEST(PatchDelayLine, ADataViewUpdateRefreshesOnlyTheLineOfThatIndex)
{
    LineFixture fixture(44100, DelaySizing::times(0.1), 50.0, 1);
    EXPECT_FALSE(fixture.line->handleDataViewUpdate(0));
    EXPECT_FALSE(fixture.line->handleDataViewUpdate(2));
    EXPECT_TRUE(fixture.line->handleDataViewUpdate(1));
    fixture.writeRamp(20);
    EXPECT_EQ(fixture.line->readDelayLinear(5.0), 15.0);
}

TEST(PatchDelayLine, AnotherOwnersAnnouncementOfTheSameIndexLeavesTheLineAlone)
{
    // Local indices repeat across stages: a feedback delay's line 0 hears the early
    // bank's line 0 being prepared at a new rate, and must keep its contents, its
    // size and any fade it is running.
    LineFixture bank(44100, DelaySizing::times(0.5), 50.0, 0);
    LineFixture feedback(44100, DelaySizing::times(0.1), 50.0, 0);
    feedback.writeRamp(1000);
    feedback.line->readCrossfaded(100.0);
    feedback.line->readCrossfaded(300.0); // a fade starts
    const double remaining = feedback.line->getRampRemaining();

    bank.line->prepare(96000, &bank.engine);
    ASSERT_EQ(bank.engine.getDataRefUpdates().back(), 0);
    EXPECT_TRUE(feedback.line->handleDataViewUpdate(0));

    EXPECT_EQ(feedback.line->getFrameCount(), 8192u);
    EXPECT_EQ(feedback.line->getWrapMask(), 8191);
    EXPECT_EQ(feedback.line->getMaxDelay(), 4410u);
    EXPECT_EQ(feedback.line->getRampRemaining(), remaining);
    EXPECT_EQ(feedback.line->readDelayLinear(10.0), 990.0);
}

TEST(PatchDelayLine, WithoutARampTheNewTapTakesOverOneSampleAfterTheChange)
{
    for (double crossfadeMs : { 0.0, 0.03 }) // ramp lengths 0 and 1
    {
        LineFixture fixture(44100, DelaySizing::times(0.5), crossfadeMs);
        ASSERT_LE(fixture.line->getRampLength(), 1);
        fixture.writeRamp(1000); // x_k = k; the next write is sample 1000
        EXPECT_EQ(fixture.line->readCrossfaded(100.0), 900.0);
        fixture.line->writeDelay(1000.0);
        EXPECT_EQ(fixture.line->readCrossfaded(40.0), 901.0); // the change: old tap once
        fixture.line->writeDelay(1001.0);
        EXPECT_EQ(fixture.line->readCrossfaded(40.0), 962.0);
    }
}

TEST(PatchDelayLine, TheBufferIsNamedTaggedAndKeptInternal)
{
    LineFixture fixture(44100, DelaySizing::times(0.1), 50.0, 1);
    auto& reference = fixture.line->getDataRef();
    EXPECT_STREQ(reference.getName(), "delaytilde_01_del_bufferobj");
    EXPECT_STREQ(reference.getTag(), "buffer~");
    EXPECT_TRUE(reference.isInternal());
    EXPECT_EQ(reference.getIndex(), 1);
    EXPECT_EQ(fixture.line->getView()->getChannels(), 1u);
}

} // namespace

// The block path against the per-sample steps on the same input: settled delays whole and
// fractional, below the minimum and past the maximum, changes that fade inside a block, blocks
// too long for the ring, a fresh line, and a gain. Equal within 1e-12 (in fact bit for bit).
TEST(PatchDelayLine, BlocksGiveWhatTheSamplesGiveOneByOne)
{
    struct Change
    {
        int at; // sample
        double delay;
    };
    struct Case
    {
        double rate;
        DelaySizing sizing;
        double crossfadeMs;
        std::vector<int> blocks; // host block lengths, cycled
        std::vector<Change> delays;
        double gain;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        { 44100, DelaySizing::times(0.5), 50, { 64 }, { { 0, 1102.5 } }, 1.0 },
        { 48000, DelaySizing::times(0.5), 250, { 512 }, { { 0, 384.123456789 }, { 7000, 2911.7 } }, 0.625 },
        { 48000, DelaySizing::times(0.5), 250, { 511, 1 }, { { 0, 0.0 }, { 3000, 0.4 }, { 9000, 24000.0 } }, 1.0 },
        { 44100, DelaySizing::times(0.5), 50, { 1, 3, 100 }, { { 0, 1.0 }, { 5000, 22050.5 }, { 9000, 2.0 } }, 1.0 },
        { 96000, DelaySizing::times(0.5), 50, { 4096 }, { { 0, 47999.99 }, { 20000, 123.25 } }, 0.125 },
        { 44100, DelaySizing::times(0.1), 50, { 8000, 37 }, { { 0, 200.5 }, { 16000, 4000.0 } }, 1.0 },
        { 44100, DelaySizing::times(0.1), 50, { 300 }, { { 0, nan }, { 2000, 50.0 }, { 4000, nan } }, 1.0 },
        { 48000, DelaySizing::times(0.5), 0, { 128 }, { { 0, 10.0 }, { 1000, 2000.3 } }, 1.0 },
    };
    for (const Case& c : cases)
    {
        LineFixture blockwise(c.rate, c.sizing, c.crossfadeMs), sampled(c.rate, c.sizing, c.crossfadeMs);
        const int total = 40000;
        std::vector<double> input(total), blockOut(total), sampleOut(total);
        for (int i = 0; i < total; ++i)
            input[static_cast<size_t>(i)] = std::sin(0.01 * i) + 0.3 * std::cos(0.37 * i * i);

        const auto delayAt = [&c](int sample) {
            double delay = c.delays.front().delay;
            for (const Change& change : c.delays)
                if (change.at <= sample)
                    delay = change.delay;
            return delay;
        };
        for (int i = 0, k = 0; i < total; ++k)
        {
            const int n = std::min(c.blocks[static_cast<size_t>(k) % c.blocks.size()], total - i);
            const double delay = delayAt(i); // requests change at block starts
            blockwise.line->processBlock(input.data() + i, blockOut.data() + i, n, delay, c.gain);
            for (int j = i; j < i + n; ++j)
            {
                sampleOut[static_cast<size_t>(j)] = c.gain * sampled.line->readCrossfaded(delay);
                sampled.line->writeDelay(input[static_cast<size_t>(j)]);
            }
            i += n;
        }
        double largest = 0.0;
        for (int i = 0; i < total; ++i)
            largest = std::max(largest, std::abs(blockOut[static_cast<size_t>(i)] - sampleOut[static_cast<size_t>(i)]));
        EXPECT_LE(largest, 1e-12) << c.rate << " Hz, first block " << c.blocks.front();
        EXPECT_EQ(blockwise.line->getWriteIndex(), sampled.line->getWriteIndex());
        EXPECT_EQ(blockwise.line->getLastWriteIndex(), sampled.line->getLastWriteIndex());
        EXPECT_EQ(blockwise.line->getCurrentDelay(), sampled.line->getCurrentDelay());
    }
}

// Plain reads without a crossfade, a block at a time, against readDelayLinear and writeDelay per
// sample on the same input: whole and fractional delays, 0 (one sample once written), past the
// maximum, not a number, blocks longer than the ring, and a fresh line. Equal within 1e-12.
TEST(PatchDelayLine, PlainBlockReadsGiveWhatTheSamplesGiveOneByOne)
{
    struct Case
    {
        double rate;
        DelaySizing sizing;
        double delay;
        std::vector<int> blocks; // cycled
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        { 48000, DelaySizing::dividedBy(10.0), 144.0, { 32 } },
        { 44100, DelaySizing::dividedBy(10.0), 132.0, { 1, 3, 100 } },
        { 192000, DelaySizing::dividedBy(10.0), 0.0, { 512, 0, 7 } },
        { 48000, DelaySizing::times(0.5), 1234.567, { 511, 1 } },
        { 44100, DelaySizing::dividedBy(10.0), 1.0e6, { 64 } },
        { 44100, DelaySizing::dividedBy(10.0), nan, { 300 } },
        { 44100, DelaySizing::times(0.1), 20.25, { 8000, 37 } },
    };
    for (const Case& c : cases)
    {
        LineFixture blockwise(c.rate, c.sizing, 0.0), sampled(c.rate, c.sizing, 0.0);
        const int total = 40000;
        std::vector<double> input(total), blockOut(total), sampleOut(total);
        for (int i = 0; i < total; ++i)
            input[static_cast<size_t>(i)] = std::sin(0.01 * i) + 0.3 * std::cos(0.37 * i * i);
        for (int i = 0, k = 0; i < total; ++k)
        {
            const int n = std::min(c.blocks[static_cast<size_t>(k) % c.blocks.size()], total - i);
            blockwise.line->processBlockLinear(input.data() + i, blockOut.data() + i, n, c.delay);
            for (int j = i; j < i + n; ++j)
            {
                sampleOut[static_cast<size_t>(j)] = sampled.line->readDelayLinear(c.delay);
                sampled.line->writeDelay(input[static_cast<size_t>(j)]);
            }
            i += n;
        }
        double largest = 0.0;
        for (int i = 0; i < total; ++i)
            largest = std::max(largest, std::abs(blockOut[static_cast<size_t>(i)] - sampleOut[static_cast<size_t>(i)]));
        EXPECT_LE(largest, 1e-12) << c.rate << " Hz, delay " << c.delay;
        EXPECT_GT(qmvtest::rms(blockOut), 0.1) << c.rate << " Hz, delay " << c.delay;
        EXPECT_EQ(blockwise.line->getWriteIndex(), sampled.line->getWriteIndex());
        EXPECT_EQ(blockwise.line->getLastWriteIndex(), sampled.line->getLastWriteIndex());
    }
}

// A prepare between blocks (the ring cleared, its write slot set afresh from the write index) in
// the middle of a stream of settled blocks, against the same line read and written sample by
// sample through the same prepare. The ring holds the line's reach and a block, no power of two,
// so once the write index has wrapped the slot before the prepare is not the one after it. Plain
// reads (which need no settling after the prepare) and crossfaded ones; equal within 1e-12.
TEST(PatchDelayLine, BlocksAcrossAPrepareGiveWhatTheSamplesGive)
{
    struct Case
    {
        double delay;
        bool plain;
    };
    constexpr double rate = 44100.0;
    constexpr int block = 32;
    constexpr int total = 12000;
    constexpr int prepareAt = 9184; // past the write index's wrap at 8192, a block boundary
    const DelaySizing sizing = DelaySizing::times(0.1).reaching(10.0);
    for (const Case c : { Case { 300.25, true }, Case { 20.0, true }, Case { 300.25, false } })
    {
        LineFixture blockwise(rate, sizing, 0.0), sampled(rate, sizing, 0.0);
        for (LineFixture* fixture : { &blockwise, &sampled })
            fixture->line->prepare(rate, &fixture->engine, block);
        ASSERT_LT(blockwise.line->getFrameCount(), blockwise.line->getPositionFrames());
        std::vector<double> input(total), blockOut(total), sampleOut(total);
        for (int i = 0; i < total; ++i)
            input[static_cast<size_t>(i)] = std::sin(0.01 * i) + 0.3 * std::cos(0.37 * i * i);
        for (int i = 0; i < total; i += block)
        {
            if (i == prepareAt)
                for (LineFixture* fixture : { &blockwise, &sampled })
                    fixture->line->prepare(rate, &fixture->engine, block);
            if (c.plain)
                blockwise.line->processBlockLinear(input.data() + i, blockOut.data() + i, block, c.delay);
            else
                blockwise.line->processBlock(input.data() + i, blockOut.data() + i, block, c.delay);
            for (int j = i; j < i + block; ++j)
            {
                sampleOut[static_cast<size_t>(j)] =
                    c.plain ? sampled.line->readDelayLinear(c.delay) : sampled.line->readCrossfaded(c.delay);
                sampled.line->writeDelay(input[static_cast<size_t>(j)]);
            }
        }
        double largest = 0.0;
        for (int i = 0; i < total; ++i)
            largest = std::max(largest, std::abs(blockOut[static_cast<size_t>(i)] - sampleOut[static_cast<size_t>(i)]));
        EXPECT_LE(largest, 1e-12) << "delay " << c.delay << (c.plain ? ", plain" : ", crossfaded");
        EXPECT_GT(qmvtest::rms(blockOut, prepareAt + 400), 0.1);
        EXPECT_EQ(blockwise.line->getWriteIndex(), sampled.line->getWriteIndex());
    }
}

TEST(PatchDelayLine, ALineThatNamesItsLongestDelayHoldsItAndABlockInASmallerRing)
{
    struct Case
    {
        double rate;
        double longestMs;
        int64_t block;
        uint64_t longest; // ceil(rate x longest ms)
        uint64_t frames;  // that, the block (at least 64) and the slot being written
    };
    const Case cases[] = { { 44100, 42.0, 0, 1853, 1918 },     { 48000, 42.0, 512, 2016, 2529 },
                           { 48000, 220.0, 32, 10560, 10625 }, { 96000, 80.0, 4096, 7680, 11777 },
                           { 192000, 42.0, 256, 8064, 8321 },  { 192000, 220.0, 512, 42240, 42753 },
                           { 48000, 1.0, 0, 48, 113 },         { 8000, 1.0, 8, 8, 73 } };
    for (const Case& c : cases)
    {
        const DelaySizing sizing = DelaySizing::times(0.5).reaching(c.longestMs);
        LineFixture fixture(c.rate, sizing);
        fixture.line->prepare(c.rate, &fixture.engine, c.block);
        EXPECT_EQ(fixture.line->getFrameCount(), c.frames) << c.rate << " Hz, " << c.longestMs << " ms";
        EXPECT_EQ(fixture.line->getMaxDelay(), c.longest) << c.rate << " Hz, " << c.longestMs << " ms";
        EXPECT_GE(static_cast<double>(fixture.line->getMaxDelay()), c.rate * c.longestMs / 1000.0);
        // The write index still counts round the nominal ring.
        EXPECT_EQ(fixture.line->getPositionFrames(), Runtime::requestDelayBufferSize(c.rate, sizing).values[1]);
    }
    // A reach the nominal ring does not exceed leaves the nominal line as it was.
    LineFixture nominal(44100, DelaySizing::times(0.1).reaching(200.0));
    EXPECT_EQ(nominal.line->getFrameCount(), 8192u);
    EXPECT_EQ(nominal.line->getMaxDelay(), 4410u);
    // So does one whose block would leave no room to save.
    LineFixture wide(44100, DelaySizing::times(0.1).reaching(100.0));
    wide.line->prepare(44100, &wide.engine, 4096);
    EXPECT_EQ(wide.line->getFrameCount(), 8192u);

    // Longer requests clamp at the longest delay the ring holds.
    LineFixture short1(48000, DelaySizing::times(0.5).reaching(1.0));
    short1.writeRamp(1000);
    EXPECT_EQ(short1.line->readDelayLinear(1.0e6), 1000.0 - 48.0);
}

// What the smaller ring is for: within its reach every read is the one the nominal ring gives, to
// the last bit, through fades, block and sample paths, plain reads, and preparations at other rates.
TEST(PatchDelayLine, WithinItsReachASmallerRingReadsExactlyWhatTheNominalRingReads)
{
    const double longestMs = 42.0;
    LineFixture nominal(48000, DelaySizing::times(0.5), 50.0);
    LineFixture small(48000, DelaySizing::times(0.5).reaching(longestMs), 50.0);
    ASSERT_LT(small.line->getFrameCount(), nominal.line->getFrameCount());

    std::mt19937 random(5);
    const std::vector<double> noise = qmvtest::makeNoise(1 << 16, 23);
    size_t at = 0;
    auto next = [&] { return noise[at++ % noise.size()]; };
    std::vector<double> in, outNominal, outSmall;
    size_t compared = 0;
    for (const double rate : { 48000.0, 192000.0, 44100.0 })
    {
        if (rate != 48000.0)
        {
            nominal.line->prepare(rate, &nominal.engine);
            small.line->prepare(rate, &small.engine);
        }
        const double reach = std::floor(rate * longestMs / 1000.0);
        std::uniform_real_distribution<double> delayOf(0.0, reach);
        std::uniform_int_distribution<int> lengthOf(0, 700);
        std::uniform_int_distribution<int> pathOf(0, 3);
        // Several times round the nominal ring at every rate.
        const auto total = static_cast<int64_t>(rate * 3.0);
        double delay = delayOf(random);
        for (int64_t done = 0; done < total;)
        {
            const int n = lengthOf(random);
            const int path = pathOf(random);
            if (path == 0)
                delay = delayOf(random); // a change: a fade starts
            else if (path == 1)
                delay = std::floor(delay); // whole samples read stored ones
            in.resize(static_cast<size_t>(n));
            outNominal.assign(static_cast<size_t>(n), 0.0);
            outSmall.assign(static_cast<size_t>(n), 1.0);
            for (double& x : in)
                x = next();
            if (path == 3)
            {
                nominal.line->processBlockLinear(in.data(), outNominal.data(), n, delay);
                small.line->processBlockLinear(in.data(), outSmall.data(), n, delay);
            }
            else if (path == 2)
            {
                for (int i = 0; i < n; ++i)
                {
                    outNominal[static_cast<size_t>(i)] = nominal.line->readCrossfaded(delay);
                    nominal.line->writeDelay(in[static_cast<size_t>(i)]);
                    outSmall[static_cast<size_t>(i)] = small.line->readCrossfaded(delay);
                    small.line->writeDelay(in[static_cast<size_t>(i)]);
                }
            }
            else
            {
                nominal.line->processBlock(in.data(), outNominal.data(), n, delay, 0.75);
                small.line->processBlock(in.data(), outSmall.data(), n, delay, 0.75);
            }
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(outSmall[static_cast<size_t>(i)], outNominal[static_cast<size_t>(i)])
                    << rate << " Hz, sample " << done + i << ", delay " << delay << ", path " << path;
            ASSERT_EQ(small.line->getWriteIndex(), nominal.line->getWriteIndex());
            compared += static_cast<size_t>(n);
            done += n;
        }
    }
    EXPECT_GT(compared, 800000u);
}

// The input pair's delay for the bypasses: each output sample is the input exactly `delay`
// samples earlier (silence before the start), whatever the block lengths, blocks longer than
// its ring included, with an output that is its own input, a missing input or output, and a
// delay that changes between blocks.
TEST(InputDelay, EachOutputIsTheInputDelayedSampleForSample)
{
    struct Case
    {
        const char* what;
        std::vector<int64_t> blocks;
        std::vector<int64_t> delays; // per block, cyclically
        bool inPlace;
    };
    const Case cases[] = {
        { "short blocks", { 1, 7, 64, 33 }, { 100 }, false },
        { "blocks longer than the ring", { 1000, 5, 333 }, { 127 }, false },
        { "in place", { 300, 1, 999 }, { 0, 64, 127 }, true },
        { "a delay held to the room", { 50 }, { 500 }, false },
    };
    const int64_t length = 5000;
    const std::vector<double> signal[2] = { qmvtest::makeNoise(length, 81), qmvtest::makeNoise(length, 82) };
    for (const Case& c : cases)
    {
        Runtime::InputDelay delay;
        delay.prepare(100); // a ring of 128
        ASSERT_EQ(delay.maxDelay(), 127) << c.what;
        std::vector<double> out[2] = { std::vector<double>(length), std::vector<double>(length) };
        if (c.inPlace)
            for (int ch = 0; ch < 2; ++ch)
                out[ch] = signal[ch];
        std::vector<double> expected[2] = { std::vector<double>(length), std::vector<double>(length) };
        int64_t start = 0;
        for (size_t b = 0; start < length; ++b)
        {
            const int64_t n = std::min(c.blocks[b % c.blocks.size()], length - start);
            const int64_t d = std::min<int64_t>(c.delays[b % c.delays.size()], 127);
            const double* in[2] = { c.inPlace ? out[0].data() + start : signal[0].data() + start,
                                    c.inPlace ? out[1].data() + start : signal[1].data() + start };
            delay.process(in[0], in[1], out[0].data() + start, out[1].data() + start, n, c.delays[b % c.delays.size()]);
            for (int ch = 0; ch < 2; ++ch)
                for (int64_t i = start; i < start + n; ++i)
                    expected[ch][static_cast<size_t>(i)] = i - d >= 0 ? signal[ch][static_cast<size_t>(i - d)] : 0.0;
            start += n;
        }
        EXPECT_EQ(out[0], expected[0]) << c.what;
        EXPECT_EQ(out[1], expected[1]) << c.what;
    }

    // A missing input is silence; a missing output is left alone.
    Runtime::InputDelay delay;
    delay.prepare(10);
    std::vector<double> out(64, 7.0);
    delay.process(signal[0].data(), nullptr, nullptr, out.data(), 32, 3);
    delay.process(nullptr, signal[1].data(), nullptr, out.data() + 32, 32, 3);
    for (size_t i = 0; i < 32; ++i)
        EXPECT_EQ(out[i], 0.0) << i;
    for (size_t i = 32; i < 64; ++i)
        EXPECT_EQ(out[i], i >= 35 ? signal[1][i - 35] : 0.0) << i;
}
