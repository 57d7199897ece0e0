// How long the reverb rings for each stored "c[2]" list (T30 from the Schroeder
// decay) and at each rate, and that it stays finite at every rate from 8 kHz to
// 384 kHz, through rate changes and at a rate of 0.
#include "fdn_rig.h"
#include "patch/harness/SignalAnalysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace
{

using fdntest::FdnRig;
using qmvtest::BlockPattern;
using qmvtest::Channels;

// Backward-integrated energy in dB relative to the total, over the sum of all outputs' energy.
std::vector<double> schroederDecayDb(const Channels& outputs)
{
    const size_t length = outputs[0].size();
    std::vector<double> remaining(length, 0.0);
    double sum = 0.0;
    for (size_t i = length; i-- > 0;)
    {
        for (const auto& channel : outputs)
            sum += channel[i] * channel[i];
        remaining[i] = sum;
    }
    std::vector<double> decayDb(length);
    for (size_t i = 0; i < length; ++i)
        decayDb[i] = 10.0 * std::log10(remaining[i] / sum);
    return decayDb;
}

// Least-squares line through the decay between -5 and -35 dB, extrapolated to 60 dB.
double t30Seconds(const std::vector<double>& decayDb, double rate)
{
    double n = 0, sumT = 0, sumY = 0, sumTT = 0, sumTY = 0;
    for (size_t i = 0; i < decayDb.size(); ++i)
    {
        if (decayDb[i] > -5.0 || decayDb[i] < -35.0)
            continue;
        const double t = static_cast<double>(i) / rate;
        n += 1;
        sumT += t;
        sumY += decayDb[i];
        sumTT += t * t;
        sumTY += t * decayDb[i];
    }
    const double slope = (n * sumTY - sumT * sumY) / (n * sumTT - sumT * sumT);
    return -60.0 / slope;
}

double measureT30(int contour, double rate)
{
    auto rig = FdnRig::withContour(contour, rate);
    const size_t length = static_cast<size_t>(4.0 * rate);
    Channels input(8, std::vector<double>(length, 0.0));
    for (auto& line : input)
        line[0] = 1.0;
    const Channels out = rig->render(input, BlockPattern::fixed(512));
    const std::vector<double> decayDb = schroederDecayDb(out);
    EXPECT_LT(decayDb[length - 1 - static_cast<size_t>(0.5 * rate)], -35.0) << "tail too short to fit";
    return t30Seconds(decayDb, rate);
}

TEST(FdnDecay, DecayTimeGrowsFromContourZeroToTwo)
{
    struct DecayCase
    {
        int contour;
        double expectedSeconds;
    };
    const DecayCase cases[] = { { 0, 0.21 }, { 1, 0.28 }, { 2, 1.10 } };

    double previous = 0.0;
    for (const DecayCase& c : cases)
    {
        const double t30 = measureT30(c.contour, 48000);
        EXPECT_NEAR(t30, c.expectedSeconds, 0.25 * c.expectedSeconds) << "CONTOUR " << c.contour;
        EXPECT_GT(t30, previous) << "CONTOUR " << c.contour;
        previous = t30;
    }
}

// The loop delays are set in milliseconds and the fixed loop delay follows the
// rate, so the reverb rings as long at every common rate as at 48 kHz.
TEST(FdnDecay, DecayTimeHardlyChangesWithTheRate)
{
    for (int contour : { 0, 2 })
    {
        const double reference = measureT30(contour, 48000);
        for (double rate : { 44100.0, 96000.0, 192000.0 })
            EXPECT_NEAR(measureT30(contour, rate), reference, 0.1 * reference) << "CONTOUR " << contour << " " << rate;
    }
}

bool allFinite(const Channels& outputs)
{
    for (const auto& channel : outputs)
        for (double v : channel)
            if (!std::isfinite(v))
                return false;
    return true;
}

// Every rate, then back to 48 kHz on the same network: noise in, finite and
// bounded out, with the loop emptied on each change of rate.
TEST(FdnDecay, FiniteOutputForNoiseAtEveryRate)
{
    const double rates[] = {
        8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000, 384000, 48000
    };
    auto rig = FdnRig::withContour(2, rates[0], 512);
    for (double rate : rates)
    {
        const int64_t maxBlock = Runtime::FeedbackDelayNetwork::loopDelayForRate(rate);
        rig->runner.prepare(rate, maxBlock);
        ASSERT_EQ(rig->fdn().getLoopDelay(), maxBlock);

        const size_t length = static_cast<size_t>(1.5 * rate);
        Channels input(8);
        for (size_t k = 0; k < 8; ++k)
            input[k] = qmvtest::makeNoise(length, static_cast<uint32_t>(rate) + static_cast<uint32_t>(k));
        const Channels out = rig->render(input, BlockPattern::fixed(maxBlock));
        EXPECT_TRUE(allFinite(out)) << "rate " << rate;
        for (const auto& channel : out)
            EXPECT_LT(qmvtest::peakAbsolute(channel), 10.0) << "rate " << rate;
        EXPECT_GT(qmvtest::rms(out[1], length / 2), 0.0) << "rate " << rate;
    }
}

// A change of rate empties the whole loop, its extra delay included: even a
// value that is not a number, once circulating, is gone after it.
TEST(FdnDecay, ARateChangeEmptiesTheLoop)
{
    auto rig = FdnRig::withContour(1, 48000, 512);
    Channels poisoned = fdntest::linesWith(48000, 0, qmvtest::makeNoise(4800, 9));
    poisoned[0][100] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(allFinite(rig->render(poisoned, BlockPattern::fixed(512))));

    rig->runner.prepare(44100, 470);
    const Channels out =
        rig->render(fdntest::linesWith(44100, 0, qmvtest::makeNoise(44100, 10)), BlockPattern::fixed(470));
    EXPECT_TRUE(allFinite(out));
    EXPECT_GT(qmvtest::rms(out[1], 22050), 0.0);
}

// A rate of 0 is no rate at all, but a prepare with it must not leave the loop
// unsized: the network runs and its output stays finite.
TEST(FdnDecay, PreparedAtRateZeroItStillRuns)
{
    FdnRig rig(0.0, 512, { fdntest::storedContourLists()[1] });
    EXPECT_EQ(rig.fdn().getLoopDelay(), 1);
    const Channels out = rig.render(fdntest::linesWith(4096, 0, qmvtest::makeNoise(4096, 3)), BlockPattern::fixed(512));
    EXPECT_TRUE(allFinite(out));
}

} // namespace
