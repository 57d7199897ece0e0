// Stereo limiter: derived settings, delay and start-up fade, the output bound,
// hold and release, stereo link, DC blocker, and a change of sample rate.
#include "patch/harness/SignalAnalysis.h"
#include "patch/harness/StageRunner.h"
#include "patch/stages/StereoLimiter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <vector>

using qmvtest::BlockPattern;
using qmvtest::Channels;
using qmvtest::StageRunner;
using Runtime::StereoLimiter;

namespace
{

const std::vector<double> sphere1 = { 12.4, -0.1, 3, -0.2, 5, 400, 0 };
// Unity gains and ceiling, 3 ms look-ahead, 5 ms smoothing, 100 ms release.
const std::vector<double> plainList = { 0, 0, 3, 0, 5, 100, 0 };

std::unique_ptr<StageRunner> makeLimiter(double rate, const std::vector<double>& settings)
{
    auto runner = std::make_unique<StageRunner>(std::make_unique<StereoLimiter>());
    auto& limiter = runner->stageAs<StereoLimiter>();
    limiter.initializeObjects();
    limiter.allocateDataRefs();
    runner->prepare(rate, 512);
    Runtime::list values;
    for (double v : settings)
        values.push(v);
    limiter.updateTime(runner->getEngine().getCurrentTime());
    limiter.setControlsFromList(values);
    limiter.setParamsFromList(values);
    return runner;
}

Channels silence(size_t length)
{
    return { std::vector<double>(length, 0.0), std::vector<double>(length, 0.0) };
}

// Silence long enough for the gain to have risen to 1 and both smoothers to follow.
void settle(StageRunner& runner, size_t length = 40000)
{
    runner.run(silence(length), 4, BlockPattern::fixed(512));
}

} // namespace

TEST(StereoLimiter, SphereOneListAt48kHz)
{
    auto runner = makeLimiter(48000.0, sphere1);
    const auto& limiter = runner->stageAs<StereoLimiter>();
    EXPECT_NEAR(20.0 * std::log10(limiter.getPreGain()), 12.4, 1e-12);
    EXPECT_NEAR(limiter.getPreGain(), 4.1686938, 1e-6);
    EXPECT_NEAR(limiter.getPostGain(), std::pow(10.0, -0.005), 1e-15);
    EXPECT_NEAR(limiter.getCeiling(), std::pow(10.0, -0.01), 1e-15);
    EXPECT_EQ(limiter.getLookahead(), 144.0);
    EXPECT_NEAR(limiter.getSmoothingCoefficient(), std::exp(-std::log(1000.0) / 240.0), 1e-14);
    EXPECT_NEAR(limiter.getReleaseFactor(), std::exp(std::log(1000.0) / 19200.0), 1e-14);
    EXPECT_EQ(limiter.getLink(), 0.0);
}

TEST(StereoLimiter, ZeroTimesActAsOneSecond)
{
    auto runner = makeLimiter(48000.0, { 0, 0, 0, 0, 0, 0, 0 });
    const auto& limiter = runner->stageAs<StereoLimiter>();
    EXPECT_NEAR(limiter.getSmoothingCoefficient(), std::exp(-std::log(1000.0) / 48000.0), 1e-14);
    EXPECT_NEAR(limiter.getReleaseFactor(), std::exp(std::log(1000.0) / 48000.0), 1e-14);
}

TEST(StereoLimiter, StartsSilentAndFadesInOverTheReleaseTime)
{
    auto runner = makeLimiter(48000.0, sphere1);
    const size_t length = 24000;
    const Channels input = { qmvtest::makeSine(1000.0, 48000.0, length, 0.01),
                             qmvtest::makeSine(700.0, 48000.0, length, 0.01) };
    const Channels output = runner->run(input, 4, BlockPattern::fixed(512));

    // The gain stays 0 until the hold (144 samples) has passed, then rises from
    // 0.001 by the release factor per sample: 60 dB over 400 ms.
    for (size_t i = 0; i < 145; ++i)
    {
        ASSERT_EQ(output[0][i], 0.0) << i;
        ASSERT_EQ(output[2][i], 0.0) << i;
    }
    const double releaseFactor = runner->stageAs<StereoLimiter>().getReleaseFactor();
    EXPECT_NEAR(output[2][145], 0.001 * releaseFactor, 1e-15);
    EXPECT_NEAR(output[2][144 + 9600], 0.001 * std::pow(1000.0, 0.5), 1e-9);
    EXPECT_LT(qmvtest::rms(output[0], 1000, 2000), 0.1 * qmvtest::rms(output[0], 22000, 24000));
}

TEST(StereoLimiter, ReadsBeforeItWrites)
{
    auto runner = makeLimiter(48000.0, { 0, 0, 0, 0, 1, 1, 0 });
    settle(*runner, 4000);
    const Channels output =
        runner->run({ qmvtest::makeImpulse(64, 10, 0.5), std::vector<double>(64, 0.0) }, 4, BlockPattern::fixed(64));
    EXPECT_EQ(qmvtest::firstNonZeroIndex(output[0], 1e-12), 11);
    EXPECT_NEAR(output[0][11], 0.5, 1e-9);
}

TEST(StereoLimiter, OutputNeverExceedsCeilingTimesPostGain)
{
    const double bound = std::pow(10.0, -0.01) * std::pow(10.0, -0.005);
    EXPECT_NEAR(bound, 0.966051, 1e-6);

    const size_t length = 48000;
    std::vector<double> clicks(length, 0.0);
    for (size_t i = 300; i < length; i += 997)
        clicks[i] = (i % 2 == 0) ? 10.0 : -10.0;
    auto scaled = [](std::vector<double> signal, double gain) {
        for (double& x : signal)
            x *= gain;
        return signal;
    };
    const std::vector<std::vector<double>> signals = {
        scaled(qmvtest::makeNoise(length, 1), 1.0),     scaled(qmvtest::makeNoise(length, 2), 10.0),
        qmvtest::makeSine(1000.0, 48000.0, length),     qmvtest::makeSine(10000.0, 48000.0, length, 10.0),
        qmvtest::makeSine(40.0, 48000.0, length, 10.0), clicks,
    };
    const double rates[] = { 44100.0, 48000.0, 96000.0 };
    for (double rate : rates)
        for (size_t s = 0; s < signals.size(); ++s)
        {
            auto runner = makeLimiter(rate, sphere1);
            settle(*runner, 4000);
            const std::vector<double>& other = signals[(s + 1) % signals.size()];
            const Channels output = runner->run({ signals[s], other }, 4, BlockPattern::seededRandom(7, 1, 512));
            EXPECT_LE(qmvtest::peakAbsolute(output[0]), bound) << "signal " << s << " at " << rate;
            EXPECT_LE(qmvtest::peakAbsolute(output[1]), bound) << "signal " << s << " at " << rate;
            EXPECT_GT(qmvtest::peakAbsolute(output[0]), 0.5 * bound) << "signal " << s << " at " << rate;
        }
}

TEST(StereoLimiter, HoldsForTheLookAheadThenReleasesGeometrically)
{
    auto runner = makeLimiter(48000.0, plainList);
    settle(*runner);
    const size_t length = 3000;
    const size_t p = 100;
    const Channels output = runner->run({ qmvtest::makeImpulse(length, p, 4.0), std::vector<double>(length, 0.0) }, 4,
                                        BlockPattern::fixed(512));

    const std::vector<double>& gain = output[2];
    EXPECT_EQ(gain[p], 1.0);
    // A level of 4 against a ceiling of 1 sets the gain to exactly 1/4 and holds it
    // while the following 144 samples stay under the ceiling.
    for (size_t i = p + 1; i <= p + 145; ++i)
        ASSERT_EQ(gain[i], 0.25) << i;

    const double releaseFactor = runner->stageAs<StereoLimiter>().getReleaseFactor();
    EXPECT_NEAR(gain[p + 146], 0.25 * releaseFactor, 1e-15);
    EXPECT_NEAR(gain[p + 146 + 500] / gain[p + 146], std::pow(releaseFactor, 500.0), 1e-12);
    // 1/4 back to 1 takes ln 4 / ln(release factor) steps: 963.3 at 100 ms.
    const size_t steps = static_cast<size_t>(std::ceil(std::log(4.0) / std::log(releaseFactor)));
    EXPECT_EQ(steps, 964u);
    EXPECT_LT(gain[p + 145 + steps - 1], 1.0);
    EXPECT_EQ(gain[p + 145 + steps], 1.0);

    // The click leaves the look-ahead line 144 samples later, held at the ceiling.
    EXPECT_EQ(output[0][p + 143], 0.0);
    EXPECT_EQ(output[0][p + 144], 1.0);
}

TEST(StereoLimiter, LinkSharesTheLouderChannelsLevel)
{
    for (double link : { 0.0, 1.0 })
    {
        std::vector<double> settings = plainList;
        settings[6] = link;
        auto runner = makeLimiter(48000.0, settings);
        settle(*runner);
        const Channels output = runner->run({ qmvtest::makeImpulse(400, 100, 4.0), std::vector<double>(400, 0.0) }, 4,
                                            BlockPattern::fixed(512));
        EXPECT_EQ(output[2][101], 0.25) << link;
        EXPECT_EQ(output[3][101], link == 1.0 ? 0.25 : 1.0) << link;
    }
}

TEST(StereoLimiter, DcStepDecaysWithTheBlockersCornerOf44100Hz)
{
    // 0.9997 per sample at 44.1 kHz: the same corner frequency at 48 kHz.
    const double pole = std::pow(0.9997, 44100.0 / 48000.0);
    auto runner = makeLimiter(48000.0, plainList);
    settle(*runner);
    const size_t length = 6000;
    const size_t p = 200;
    std::vector<double> step(length, 0.0);
    for (size_t i = p; i < length; ++i)
        step[i] = 0.1;
    const Channels output = runner->run({ step, step }, 4, BlockPattern::fixed(512));
    for (size_t k = 0; k < 5000; k += 250)
        ASSERT_NEAR(output[0][p + 144 + k], 0.1 * std::pow(pole, static_cast<double>(k)), 1e-9) << k;
}

TEST(StereoLimiter, LookAheadFollowsARateChangeWithoutANewList)
{
    std::vector<double> settings = { 0, 0, 3, 0, 1, 1, 0 };
    auto runner = makeLimiter(44100.0, settings);
    // 3 ms at 44.1 kHz is 132.3 samples: the look-ahead takes the nearest whole number.
    EXPECT_EQ(runner->stageAs<StereoLimiter>().getLookahead(), 132.0);

    runner->prepare(96000.0, 512);
    const auto& limiter = runner->stageAs<StereoLimiter>();
    EXPECT_EQ(limiter.getLookahead(), 288.0);
    EXPECT_NEAR(limiter.getSmoothingCoefficient(), std::exp(-std::log(1000.0) / 96.0), 1e-14);
    EXPECT_NEAR(limiter.getReleaseFactor(), std::exp(std::log(1000.0) / 96.0), 1e-14);

    settle(*runner, 8000);
    const Channels output = runner->run({ qmvtest::makeImpulse(1000, 50, 0.5), std::vector<double>(1000, 0.0) }, 4,
                                        BlockPattern::fixed(512));
    EXPECT_EQ(qmvtest::firstNonZeroIndex(output[0], 1e-9), 50 + 288);
    EXPECT_NEAR(output[0][50 + 288], 0.5, 1e-9);
}

// Non-finite samples leave the clamp as 0, never as the ceiling or NaN; a list
// item that is not finite keeps its setting, so the limiter stays usable.
TEST(StereoLimiter, NonFiniteValuesNeverReachTheOutput)
{
    const double bound = std::pow(10.0, -0.01) * std::pow(10.0, -0.005);
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (double bad : { inf, -inf, nan })
    {
        auto runner = makeLimiter(48000.0, sphere1);
        settle(*runner);
        std::vector<double> left = qmvtest::makeSine(1000.0, 48000.0, 2000, 0.5);
        left[300] = bad;
        const Channels output =
            runner->run({ left, qmvtest::makeSine(500.0, 48000.0, 2000, 0.5) }, 4, BlockPattern::fixed(512));
        for (int channel = 0; channel < 2; ++channel)
            for (size_t i = 0; i < 2000; ++i)
                ASSERT_TRUE(std::fabs(output[channel][i]) <= bound) << bad << " channel " << channel << " " << i;
        // The bad sample leaves the look-ahead line 144 samples later and counts as 0.
        EXPECT_EQ(output[0][300 + 144], 0.0) << bad;
        EXPECT_GT(qmvtest::peakAbsolute(output[1], 1000, 2000), 0.5) << bad;
    }

    auto runner = makeLimiter(48000.0, sphere1);
    Runtime::list broken;
    for (double v : { nan, inf, nan, -inf, nan, nan, nan })
        broken.push(v);
    auto& limiter = runner->stageAs<StereoLimiter>();
    limiter.setControlsFromList(broken);
    limiter.setParamsFromList(broken);
    EXPECT_NEAR(limiter.getPreGain(), std::pow(10.0, 0.62), 1e-12);
    EXPECT_NEAR(limiter.getPostGain(), std::pow(10.0, -0.005), 1e-15);
    EXPECT_EQ(limiter.getLookahead(), 144.0);
    EXPECT_NEAR(limiter.getCeiling(), std::pow(10.0, -0.01), 1e-15);
    EXPECT_NEAR(limiter.getSmoothingCoefficient(), std::exp(-std::log(1000.0) / 240.0), 1e-14);
    EXPECT_NEAR(limiter.getReleaseFactor(), std::exp(std::log(1000.0) / 19200.0), 1e-14);
    EXPECT_EQ(limiter.getLink(), 0.0);
    settle(*runner, 40000);
    const Channels output =
        runner->run({ qmvtest::makeSine(1000.0, 48000.0, 4800, 1.0), qmvtest::makeSine(1000.0, 48000.0, 4800, 1.0) }, 4,
                    BlockPattern::fixed(512));
    EXPECT_GT(qmvtest::peakAbsolute(output[0], 2400, 4800), 0.5 * bound);
}

// Below the ceiling the limiter is its DC blocker followed by a pure delay of
// round(3 ms x rate) whole samples, at every rate: an impulse comes out as the
// blocker's own impulse response (1, then -0.0003 x 0.9997^(k-1)), delayed and
// scaled by the two gains, and what follows the blocker is flat from 20 Hz to
// 20 kHz (a fractional delay read by interpolation would fall off toward 20 kHz:
// -7.5 dB there at 44.1 kHz).
TEST(StereoLimiter, SmallSignalsPassTheBlockerAndAWholeSampleDelayAtEveryRate)
{
    constexpr double pi = 3.14159265358979323846;
    for (const double rate : { 44100.0, 48000.0, 88200.0, 96000.0, 192000.0 })
    {
        SCOPED_TRACE(rate);
        auto runner = makeLimiter(rate, sphere1);
        const auto& limiter = runner->stageAs<StereoLimiter>();
        const double lookahead = std::round(0.003 * rate);
        EXPECT_EQ(limiter.getLookahead(), lookahead);
        settle(*runner, static_cast<size_t>(rate * 1.5));
        ASSERT_EQ(limiter.getGainTarget(0), 1.0);

        const size_t length = 1 << 18; // the blocker's response has died away by the end
        const double height = 1e-4;    // far below the ceiling after the input gain
        const Channels output = runner->run(
            { qmvtest::makeImpulse(length, 0, height), std::vector<double>(length, 0.0) }, 4, BlockPattern::fixed(512));
        const double gain = height * limiter.getPreGain() * limiter.getPostGain();
        // The blocker keeps its 44.1 kHz corner at every rate: pole 0.9997 there.
        const double pole = std::pow(0.9997, 44100.0 / rate);
        const auto delay = static_cast<size_t>(lookahead);
        for (size_t i = 0; i < delay; ++i)
            ASSERT_EQ(output[0][i], 0.0) << i;
        double blocker = 1.0;
        for (size_t k = 0; k + delay < length; ++k)
        {
            ASSERT_NEAR(output[0][k + delay], gain * blocker, 1e-12 * gain) << k;
            blocker = k == 0 ? pole - 1.0 : blocker * pole;
        }

        for (double f = 20.0; f <= 20000.0; f *= 1.25)
        {
            const double w = 2.0 * pi * f / rate;
            std::complex<double> measured = 0.0;
            for (size_t i = 0; i < length; ++i)
                measured += output[0][i] * std::polar(1.0, -w * static_cast<double>(i));
            // The whole small-signal path is flat: a delay and a blocker far below the audio band.
            EXPECT_NEAR(20.0 * std::log10(std::abs(measured / gain)), 0.0, 0.05) << f << " Hz";
            // Over the blocker's analytic response only the whole-sample delay is left.
            const std::complex<double> z1 = std::polar(1.0, -w);
            const std::complex<double> blockerResponse = (1.0 - z1) / (1.0 - pole * z1);
            const std::complex<double> rest = measured / (gain * blockerResponse);
            EXPECT_NEAR(std::abs(rest - std::polar(1.0, -w * lookahead)), 0.0, 1e-6) << f << " Hz";
        }
    }
}

namespace
{

// The limiter's equations sample by sample, from the stage's derived settings: DC blocker, linked
// detector, the gain computer with hold and release, both smoothers, the look-ahead read before
// the write on a line of the limiter's kind, the clamp and the output gain.
Channels limiterSampleBySample(const StereoLimiter& limiter, double rate, const Channels& input)
{
    struct Channel
    {
        double previousInput = 0, previousOutput = 0, c = 0, d = 0, e = 0, h = 0;
        Runtime::PatchDelayLine line;
    };
    qmvtest::FakeEngine engine;
    Channel channels[2];
    for (int k = 0; k < 2; ++k)
    {
        channels[k].line.initialize(k == 0 ? "gen_05_delay_1_bufferobj" : "gen_06_delay_1_bufferobj", k,
                                    Runtime::DelaySizing::dividedBy(10.0), 0.0);
        channels[k].line.initializeObjects(rate);
        channels[k].line.allocateDataRef(&engine);
        channels[k].line.prepare(rate, &engine);
    }
    const double coefficient = limiter.getSmoothingCoefficient();
    const double slowFactor = std::pow(coefficient, 0.125);
    const double limit = limiter.getCeiling();
    Channels output(4, std::vector<double>(input[0].size()));
    for (size_t i = 0; i < input[0].size(); ++i)
    {
        double blocked[2], rectified[2];
        for (int k = 0; k < 2; ++k)
        {
            const double x = input[k][i] * limiter.getPreGain();
            blocked[k] = x - channels[k].previousInput + limiter.getDcBlockerPole() * channels[k].previousOutput;
            channels[k].previousInput = x;
            channels[k].previousOutput = blocked[k];
            rectified[k] = std::fabs(blocked[k]);
        }
        const double louder = std::max(rectified[0], rectified[1]);
        for (int k = 0; k < 2; ++k)
        {
            Channel& ch = channels[k];
            output[k + 2][i] = ch.c;
            ch.d = (ch.d - ch.c) * coefficient + ch.c;
            ch.e = (ch.e - ch.d) * slowFactor + ch.d;
            const double y = ch.line.readDelayLinear(limiter.getLookahead()) * std::min(ch.e, ch.d);
            output[k][i] = (std::isfinite(y) ? std::max(-limit, std::min(limit, y)) : 0.0) * limiter.getPostGain();
            const double level = rectified[k] + limiter.getLink() * (louder - rectified[k]);
            const bool over = level * ch.c > limit;
            ch.h = over ? 0.0 : ch.h + 1.0;
            if (ch.h > limiter.getLookahead())
                ch.c = std::max(ch.c, 0.001) * limiter.getReleaseFactor();
            ch.line.writeDelay(blocked[k]);
            ch.c = std::min(over ? limit / level : ch.c, 1.0);
        }
    }
    return output;
}

} // namespace

// The stage runs its look-ahead lines a block at a time and both channels' gains in one loop; the
// per-sample equations on the same input give the same four outputs within 1e-12, for single
// samples, short and long blocks, random blocks with empty ones, linked and unlinked.
TEST(StereoLimiter, BlocksGiveWhatTheEquationsGiveSampleBySample)
{
    const size_t length = 30000;
    Channels input = { qmvtest::makeNoise(length, 41), qmvtest::makeNoise(length, 42) };
    for (size_t i = 0; i < length; ++i)
        input[1][i] *= 0.5 + 3.0 * static_cast<double>(i) / static_cast<double>(length); // into the limit
    const BlockPattern patterns[] = { BlockPattern::fixed(1), BlockPattern::fixed(32), BlockPattern::fixed(512),
                                      BlockPattern::alternating(511, 1), BlockPattern::seededRandom(3, 0, 512) };
    for (double rate : { 48000.0, 44100.0, 192000.0 })
    {
        for (const auto& settings : { sphere1, std::vector<double> { 6, -1, 2, -3, 2, 50, 0.5 } })
        {
            for (const BlockPattern& pattern : patterns)
            {
                auto runner = makeLimiter(rate, settings);
                const Channels output = runner->run(input, 4, pattern);
                const Channels expected = limiterSampleBySample(runner->stageAs<StereoLimiter>(), rate, input);
                for (int channel = 0; channel < 4; ++channel)
                {
                    double largest = 0.0;
                    for (size_t i = 0; i < length; ++i)
                        largest = std::max(largest, std::abs(output[channel][i] - expected[channel][i]));
                    EXPECT_LE(largest, 1e-12) << rate << " Hz, link " << settings[6] << ", output " << channel;
                }
                double smallestGain = 1.0;
                for (size_t i = length / 2; i < length; ++i)
                    smallestGain = std::min(smallestGain, output[3][i]);
                EXPECT_LT(smallestGain, 0.5) << "the limiter should be at work";
            }
        }
    }
}
