// The filter around the kernel: clamping of its settings, the coefficient check
// counted across blocks, and the recursion against a direct evaluation.
#include "patch/harness/SignalAnalysis.h"
#include "patch/harness/StageRunner.h"
#include "patch/stages/BiquadFilter.h"
#include "patch/stages/MidSideFilterStage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace
{

// Expected results come from outside the filter under test: a closed-form peak design, arithmetic
// on sample positions, a reference recursion, or a second filter that gets the same settings by
// another route. A setting does not act when its setter returns: it reaches the coefficients at
// the next check, and checks happen while samples are processed. So the tests set values, reset
// with a rate and an interval, and then run samples before they look at coefficients or output.
// Where two filters are compared, both must get the same resets, settings and block lengths, or
// their checks drift apart.
constexpr double twoPi = 6.283185307179586476925286766559;

// The textbook peaking design, un-normalised, as an independent reference.
std::vector<double> peakReference(double frequency, double q, double gain, double sampleRate)
{
    // The angle per sample at the centre. At 24000 Hz and a rate of 48000 it is pi, so the sine
    // and alpha are practically 0 and the list becomes about [1, 2, 1, 2, 1].
    const double w0 = twoPi * frequency / sampleRate;
    const double alpha = std::sin(w0) / (2.0 * q);
    // The square root puts half of the gain in the numerator (alpha * a) and half in the
    // denominator (alpha / a), so their ratio at the centre is a * a, the gain. The gain must be
    // above 0 here, because a is a divisor.
    const double a = std::sqrt(gain);
    const double a0 = 1.0 + alpha / a;
    // The order is b0, b1, b2, a1, a2. After the division a0 is 1 and is left out, and b1 equals
    // a1 in a peaking design.
    return { (1.0 + alpha * a) / a0, -2.0 * std::cos(w0) / a0, (1.0 - alpha * a) / a0, -2.0 * std::cos(w0) / a0,
             (1.0 - alpha / a) / a0 };
}

// Coefficients in force after one processed sample from a fresh reset.
Runtime::BiquadCoefficients coefficientsFor(double mode, double frequency, double q, double gain, double sampleRate)
{
    Runtime::BiquadFilter filter;
    filter.setModeValue(mode);
    filter.setFrequency(frequency);
    filter.setQ(q);
    filter.setGain(gain);
    // The reset comes after the settings and puts a check at sample 0, so the single sample below
    // is enough to build the list. The interval of 64 has no effect on one sample.
    filter.reset(sampleRate, 64);
    double sample = 0.0;
    filter.process(&sample, &sample, 1);
    return filter.getCoefficients();
}

struct ClampCase
{
    const char* what;
    // The raw values go to the filter and the expected ones to the reference design, so a clamp is
    // proved by the coefficients it leads to and not by a getter.
    double frequency, q, gain;
    double expectedFrequency, expectedQ, expectedGain;
};

TEST(BiquadFilter, ClampsFrequencyQAndGainBeforeTheKernel)
{
    const double rate = 48000.0;
    // Each row pushes at most one setting out of range. With Q held at 1e-9, alpha is about 6.5e7:
    // large but finite, so b0 comes out close to the gain of 2. An unclamped Q of 0 would divide
    // by zero in the reference formula.
    const ClampCase cases[] = {
        { "frequency 0 is 1 Hz", 0.0, 1.0, 2.0, 1.0, 1.0, 2.0 },
        { "negative frequency is 1 Hz", -50.0, 1.0, 2.0, 1.0, 1.0, 2.0 },
        { "above Nyquist is Nyquist", 30000.0, 0.8, 2.0, 24000.0, 0.8, 2.0 },
        { "Q 0 is 1e-9", 1000.0, 0.0, 2.0, 1000.0, 1e-9, 2.0 },
    };
    for (const ClampCase& c : cases)
    {
        const auto actual = coefficientsFor(4, c.frequency, c.q, c.gain, rate);
        const auto expected = peakReference(c.expectedFrequency, c.expectedQ, c.expectedGain, rate);
        // The tolerance is absolute for coefficients up to 1 in size and relative above that.
        for (int k = 0; k < 5; ++k)
            EXPECT_NEAR(actual.values[k], expected[k], 1e-9 * std::max(1.0, std::fabs(expected[k]))) << c.what;
    }

    // A negative gain is 0: a scaled low-pass falls silent.
    const auto silent = coefficientsFor(9, 1000.0, 1.0, -3.0, rate);
    // Exact zeros are expected because the gain multiplies the three input coefficients. The two
    // feedback coefficients are not compared, since they do not carry the gain and have nothing to
    // feed on when the input part is 0.
    EXPECT_EQ(silent.values[0], 0.0);
    EXPECT_EQ(silent.values[1], 0.0);
    EXPECT_EQ(silent.values[2], 0.0);
}

TEST(BiquadFilter, ModeIsTruncatedAndHeldToItsRange)
{
    const struct
    {
        double given;
        int64_t expected;
    } cases[] = { { 17.9, 15 }, { -3.0, 0 }, { 4.99, 4 }, { 15.0, 15 }, { 0.5, 0 } };
    // Truncation comes first and the range second: 17.9 becomes 17 and then 15. The 4.99 row tells
    // truncation from rounding, which would give 5. The mode can be read back at once, without a
    // reset or a processed sample.
    for (const auto& c : cases)
    {
        Runtime::BiquadFilter filter;
        filter.setModeValue(c.given);
        EXPECT_EQ(filter.getMode(), c.expected) << c.given;
    }
}

TEST(BiquadFilter, SettingsThatAreNotFiniteAreIgnored)
{
    Runtime::BiquadFilter filter;
    // Valid values go in first, so that a refused one shows as the earlier value and cannot be
    // mistaken for a default.
    filter.setModeValue(4);
    filter.setFrequency(500.0);
    filter.setGainDecibels(6.0);
    filter.setQ(2.0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    filter.setModeValue(nan);
    filter.setFrequency(nan);
    filter.setGainDecibels(std::numeric_limits<double>::infinity());
    filter.setQ(nan);
    EXPECT_EQ(filter.getMode(), 4);
    EXPECT_EQ(filter.getFrequency(), 500.0);
    // 6 dB is 10^(6/20) = 10^0.3, about 1.995. The infinite level given afterwards has left it
    // unchanged.
    EXPECT_NEAR(filter.getGain(), std::pow(10.0, 0.3), 1e-12);
    EXPECT_EQ(filter.getQ(), 2.0);

    // An overflowing level follows the power rule: gain 0, not infinity.
    filter.setGainDecibels(1.0e6);
    // The level itself is finite here, so it is not ignored like the infinite one above. It is
    // 10^50000 as a linear gain, which no double can hold.
    EXPECT_EQ(filter.getGain(), 0.0);
}

// Unity until the change, then a +12 dB low shelf: with a constant input of 1 the first
// sample that differs from 1 is the check at which the new list took effect.
int64_t sampleWhereChangeLands(double interval, const std::vector<int64_t>& blocks, size_t changeBeforeBlock)
{
    Runtime::BiquadFilter filter;
    filter.reset(48000.0, interval);
    int64_t position = 0;
    for (size_t b = 0; b < blocks.size(); ++b)
    {
        // The change is made between two blocks, never inside one. Q is not set and keeps its
        // default, as the shelf only has to move the output away from 1.
        if (b == changeBeforeBlock)
        {
            filter.setModeValue(5);
            filter.setFrequency(3000.0);
            filter.setGainDecibels(12.0);
        }
        std::vector<double> block(static_cast<size_t>(blocks[b]), 1.0);
        filter.process(block.data(), block.data(), blocks[b]);
        // In unity mode the ones pass unchanged, so the tiny margin is enough to find the first
        // sample of the shelf. The position counts samples from the reset, over all blocks before
        // this one.
        for (size_t i = 0; i < block.size(); ++i)
            if (std::fabs(block[i] - 1.0) > 1e-12)
                return position + static_cast<int64_t>(i);
        position += blocks[b];
    }
    // No check picked up the change within the given blocks. An expected position is 0 or more, so
    // this result fails the comparison.
    return -1;
}

struct CheckCase
{
    double interval;
    std::vector<int64_t> blocks;
    size_t changeBeforeBlock;
};

TEST(BiquadFilter, ChangesLandAtTheNextCheckCountedAcrossBlocks)
{
    // The rows cover a change exactly on a check, which acts at once (512 stays 512), and changes
    // between checks, which wait: with blocks of 300 the change at 600 lands at 1024. With an
    // interval of 64, a change at 100 lands at 128, inside the block that follows it.
    const CheckCase cases[] = {
        { 512, { 512, 512, 512 }, 1 },
        { 512, { 256, 256, 256, 256, 256 }, 1 },
        { 512, { 256, 256, 256, 256, 256 }, 2 },
        { 512, { 100, 412, 100, 412, 100, 412 }, 1 },
        { 512, { 300, 300, 300, 300 }, 2 },
        { 64, { 100, 100, 100 }, 1 },
        { 1, { 10, 10 }, 1 },
    };
    for (const CheckCase& c : cases)
    {
        // Checks run at samples 0, interval, 2 x interval, ... from the reset on.
        int64_t changeAt = 0;
        for (size_t b = 0; b < c.changeBeforeBlock; ++b)
            changeAt += c.blocks[b];
        const auto interval = static_cast<int64_t>(c.interval);
        // Rounds up to a multiple of the interval in integers: for a change at 100 and an interval
        // of 512, (100 + 511) / 512 is 1, giving 512. A change at 512 gives 1023 / 512 = 1 and
        // stays at 512.
        const int64_t expected = ((changeAt + interval - 1) / interval) * interval;
        EXPECT_EQ(sampleWhereChangeLands(c.interval, c.blocks, c.changeBeforeBlock), expected)
            << "interval " << c.interval << ", change at sample " << changeAt;
    }
}

struct PrepareCase
{
    const char* what;
    double rate;
    int64_t maxBlock;
    bool force;
    double expectedInterval; // -1: no reset, the countdown runs on
};

// An owner resets its filters on a changed rate or maximum block or on force; the
// check interval is then the patch block of the rate, round(rate x 512 / 48000),
// whatever the maximum block or the length of the blocks processed before.
TEST(BiquadFilter, AnOwnersPrepareSetsTheCheckIntervalToThePatchBlockOfTheRate)
{
    // The rows are compared with the first prepare below, at 48000 and 100, so the last row is the
    // one that alters nothing. For 44100 the interval is 470.4 rounded to 470, and for 96000 it is
    // 1024.
    const PrepareCase cases[] = {
        { "forced, same rate and size", 48000, 512, true, 512 },
        { "new maximum block", 48000, 256, false, 512 },
        { "maximum block of one sample", 48000, 1, false, 512 },
        { "new rate", 96000, 512, false, 1024 },
        { "new rate, forced", 44100, 64, true, 470 },
        { "nothing changed", 48000, 100, false, -1 },
    };
    for (const PrepareCase& c : cases)
    {
        qmvtest::StageRunner runner(std::make_unique<Runtime::MidSideFilterStage>());
        auto& stage = runner.stageAs<Runtime::MidSideFilterStage>();
        runner.prepare(48000, 100);
        EXPECT_EQ(stage.getFilterA().getCoefficientInterval(), 512.0);
        // Three hundred samples are fewer than the interval of 512, so the countdown stops between
        // two checks. The steady nonzero input also gives the filters a history that a reset has
        // to clear.
        runner.run({ std::vector<double>(300, 0.5), std::vector<double>(300, 0.25) }, 2,
                   qmvtest::BlockPattern::fixed(100));
        const double countdownBefore = stage.getFilterA().getCoefficientCountdown();

        runner.prepare(c.rate, c.maxBlock, c.force);
        if (c.expectedInterval < 0)
        {
            EXPECT_EQ(stage.getFilterA().getCoefficientInterval(), 512.0) << c.what;
            EXPECT_EQ(stage.getFilterA().getCoefficientCountdown(), countdownBefore) << c.what;
            continue;
        }
        // Both filters of the stage are checked, since an owner that reset just one would leave
        // the other at the old interval.
        for (const auto* filter : { &stage.getFilterA(), &stage.getFilterB() })
        {
            EXPECT_EQ(filter->getCoefficientInterval(), c.expectedInterval) << c.what;
            // A countdown of 0 makes the next processed sample a check, so the coefficients are
            // rebuilt for the new rate before they are used.
            EXPECT_EQ(filter->getCoefficientCountdown(), 0.0) << c.what;
            EXPECT_EQ(filter->getState().y1, 0.0) << c.what;
        }
    }
}

TEST(BiquadFilter, RunsTheRecursionOfItsCoefficientList)
{
    Runtime::BiquadFilter filter;
    filter.setModeValue(5);
    filter.setFrequency(350.0);
    filter.setGainDecibels(-3.5);
    filter.setQ(0.5);
    filter.reset(44100.0, 256);

    const auto input = qmvtest::makeNoise(2000, 7);
    std::vector<double> output(input.size());
    // The split at 1000 is not a multiple of the interval of 256, so the filter's history and its
    // countdown both have to carry over between the calls.
    filter.process(input.data(), output.data(), 1000);
    filter.process(input.data() + 1000, output.data() + 1000, 1000);

    // One list can stand for the whole run because no setting changes after the reset: the later
    // checks rebuild the same coefficients.
    const auto expected = qmvtest::runBiquadReference(filter.getCoefficients().values, input);
    for (size_t i = 0; i < input.size(); ++i)
        ASSERT_NEAR(output[i], expected[i], 1e-12) << i;
}

TEST(BiquadFilter, CoefficientSignalsCarryTheSameListsAsTheFusedBlock)
{
    // Two filters with the same history of settings, one through the five
    // coefficient signals, one through the fused block: identical output.
    Runtime::BiquadFilter fused, signalled;
    // The interval of 96 does not divide the block of 200, so new settings can land inside a
    // block. Those made before sample 200 wait for the check at 288, which is sample 88 of the
    // second block.
    for (auto* filter : { &fused, &signalled })
        filter->reset(48000.0, 96);

    const auto input = qmvtest::makeNoise(1200, 3);
    std::vector<double> a(input.size()), b(input.size());
    std::vector<double> signals[5];
    for (auto& s : signals)
        s.resize(200);
    double* signalPointers[5] = { signals[0].data(), signals[1].data(), signals[2].data(), signals[3].data(),
                                  signals[4].data() };

    for (int64_t start = 0, block = 0; start < 1200; start += 200, ++block)
    {
        for (auto* filter : { &fused, &signalled })
        {
            filter->setModeValue(static_cast<double>(block % 9));
            filter->setFrequency(200.0 + 700.0 * static_cast<double>(block));
            filter->setQ(0.5 + 0.3 * static_cast<double>(block));
        }
        fused.process(input.data() + start, a.data() + start, 200);
        // The signals must be filled before processBiquad reads them. They hold one value per
        // sample, which lets them carry a list that changes in the middle of a block.
        signalled.updateCoefficientSignals(signalPointers, 200);
        signalled.processBiquad(input.data() + start, signalPointers, b.data() + start, 200);
    }
    for (size_t i = 0; i < input.size(); ++i)
        ASSERT_EQ(a[i], b[i]) << i;
}

} // namespace

// Two filters run side by side against the same two run one after the other: checks at
// different samples (intervals and countdowns apart), settings that change between blocks,
// in-place work and an output that is the other filter's input. Bit for bit the same.
TEST(BiquadFilter, APairRunsAsTheTwoFiltersOneAfterTheOther)
{
    struct PairCase
    {
        const char* what;
        double intervalA, intervalB;
        // A head start shifts B's checks against A's. With 77 samples and an interval of 512, B's
        // next check falls at sample 435 of the pair run, while A's falls at 512.
        int64_t offsetB; // samples B runs alone before the pair starts
        std::vector<int64_t> blocks;
        bool inPlace;
        bool outputAFeedsB;
    };
    const PairCase cases[] = {
        { "same checks", 512, 512, 0, { 32 }, false, false },
        { "checks apart", 512, 512, 77, { 100, 1, 411 }, false, false },
        { "different intervals", 470, 1024, 5, { 64, 1000, 3 }, false, false },
        { "a check every sample", 1, 7, 0, { 13 }, false, false },
        { "in place", 512, 96, 3, { 256 }, true, false },
        { "A's output is B's input", 512, 512, 0, { 50 }, false, true },
    };
    const auto inputA = qmvtest::makeNoise(6000, 11);
    const auto inputB = qmvtest::makeNoise(6000, 12);
    for (const PairCase& c : cases)
    {
        Runtime::BiquadFilter pairA, pairB, aloneA, aloneB;
        for (auto* filter : { &pairA, &aloneA })
            filter->reset(48000.0, c.intervalA);
        for (auto* filter : { &pairB, &aloneB })
            filter->reset(48000.0, c.intervalB);
        // The outputs start as copies of the inputs, which is what the in-place case filters. In
        // the other cases the copies are overwritten.
        std::vector<double> pairOutA(inputA), pairOutB(inputB), aloneOutA(inputA), aloneOutB(inputB);
        std::vector<double> scratch(c.offsetB);
        pairB.process(inputB.data(), scratch.data(), c.offsetB);
        aloneB.process(inputB.data(), scratch.data(), c.offsetB);

        int64_t start = 0;
        for (size_t k = 0; start < 6000; ++k)
        {
            // The block pattern repeats and the last block is cut to fit: 100, 1, 411 runs eleven
            // full rounds, or 5632 samples, and ends with 100, 1 and 267.
            const int64_t n = std::min<int64_t>(c.blocks[k % c.blocks.size()], 6000 - start);
            for (auto* filter : { &pairA, &aloneA, &pairB, &aloneB })
            {
                const bool isA = filter == &pairA || filter == &aloneA;
                // The modes run from 0 to 14, with B three ahead of A, so the two filters hold
                // different lists. Mode 15, which passes the signal through, is left out.
                filter->setModeValue(static_cast<double>((k + (isA ? 0 : 3)) % 15));
                filter->setFrequency(150.0 + 37.0 * static_cast<double>(k % 50) + (isA ? 0.0 : 900.0));
                filter->setQ(0.4 + 0.05 * static_cast<double>(k % 20));
                filter->setGainDecibels(isA ? -6.0 : 4.5);
            }
            const double* inA = c.inPlace ? pairOutA.data() + start : inputA.data() + start;
            const double* inB = c.inPlace ? pairOutB.data() + start : inputB.data() + start;
            // Here B reads what A writes in the same call. Until A has written a sample, the
            // buffer still holds the input noise, so a pair that let B read ahead would differ
            // from the run one after the other.
            if (c.outputAFeedsB)
                inB = pairOutA.data() + start;
            Runtime::BiquadFilter::processPair(pairA, inA, pairOutA.data() + start, pairB, inB, pairOutB.data() + start,
                                               n);

            const double* soloA = c.inPlace ? aloneOutA.data() + start : inputA.data() + start;
            const double* soloB = c.inPlace ? aloneOutB.data() + start : inputB.data() + start;
            if (c.outputAFeedsB)
                soloB = aloneOutA.data() + start;
            aloneA.process(soloA, aloneOutA.data() + start, n);
            aloneB.process(soloB, aloneOutB.data() + start, n);
            start += n;
        }
        EXPECT_EQ(pairOutA, aloneOutA) << c.what;
        EXPECT_EQ(pairOutB, aloneOutB) << c.what;
        // Equal countdowns show that the checks also stay in step after the last sample, which
        // equal output alone would not prove.
        EXPECT_EQ(pairA.getCoefficientCountdown(), aloneA.getCoefficientCountdown()) << c.what;
        EXPECT_EQ(pairB.getCoefficientCountdown(), aloneB.getCoefficientCountdown()) << c.what;
        // Guards against an empty success: two silent outputs would also be equal.
        EXPECT_GT(qmvtest::rms(aloneOutB), 1e-3) << c.what;
    }
}
