// The early filter and gain banks: one-pole coefficients and step responses
// against the closed form 1 - (1 - a)^(n + 1), partial lists, restarts on a rate
// change, and a gain bank that multiplies exactly.
#include "patch/core/PatchRoutines.h"
#include "patch/harness/SignalAnalysis.h"
#include "patch/harness/StageRunner.h"
#include "patch/stages/early/EarlyLineBanks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{

using Runtime::EarlyFilterBank;
using Runtime::EarlyGainBank;

// Feeds eight channels of ones or noise to a bank held by a StageRunner and compares the output
// with numbers worked out apart from that bank. No runner is shared between tests, so a filter's
// history or a gain set in one cannot leak into another. Values reach a bank by two routes, a list
// given to it directly or a spread from its own generator, and a list sent after a spread replaces
// just the lines it carries. Steps suit the filters because a one-pole at rest answers a 1 with
// its coefficient, so the first output sample reads the coefficient directly.
qmvtest::Channels steps(size_t length)
{
    return qmvtest::Channels(8, std::vector<double>(length, 1.0));
}

struct CoefficientCase
{
    double cutoff;
    double rate;
    double a; // 1 - exp(-2 pi fc / rate), worked out by hand, then held to 0.00001..0.99999
};

// The last three rows pin the limits. At 0 Hz the formula gives 1 - exp(0) = 0 and at -5 Hz a
// negative number, both raised to 0.00001; at 1e9 Hz the exponential vanishes and the result 1 is
// lowered to 0.99999.
const CoefficientCase coefficientCases[] = {
    { 10000, 44100, 0.75943346455870375 },
    { 5000, 48000, 0.48029735603518442 },
    { 1500, 48000, 0.17827504196612276 },
    { 20000, 44100, 0.94212774202577154 },
    { 0, 48000, 1e-5 }, // held at the bottom: nearly frozen
    { -5, 48000, 1e-5 },
    { 1e9, 48000, 0.99999 }, // held at the top: nearly transparent
};

TEST(EarlyFilterBank, CoefficientsAndStepResponsesFollowTheOnePoleForm)
{
    for (const CoefficientCase& c : coefficientCases)
    {
        SCOPED_TRACE(testing::Message() << c.cutoff << " Hz at " << c.rate);
        EXPECT_NEAR(EarlyFilterBank::onePoleCoefficient(c.cutoff, c.rate), c.a, 1e-15);

        qmvtest::StageRunner runner(std::make_unique<EarlyFilterBank>());
        runner.prepare(c.rate, 64);
        auto& bank = runner.stageAs<EarlyFilterBank>();
        bank.setLineValues(
            Runtime::makeList({ c.cutoff, c.cutoff, c.cutoff, c.cutoff, c.cutoff, c.cutoff, c.cutoff, c.cutoff }));
        const qmvtest::Channels out = runner.run(steps(200), 8, qmvtest::BlockPattern::fixed(64));
        // Samples 63 and 64 lie on either side of the first block boundary, so a filter that lost
        // its history between blocks would fail at 64. Sample 199 ends the short last block of 8.
        // For 1500 Hz at 48 kHz, n = 1 expects 1 - 0.821725^2, about 0.32477.
        for (int line = 0; line < 8; ++line)
            for (int n : { 0, 1, 5, 63, 64, 199 })
                EXPECT_NEAR(out[size_t(line)][size_t(n)], 1.0 - std::pow(1.0 - c.a, n + 1), 1e-12)
                    << "line " << line << " n " << n;
    }
}

TEST(EarlyFilterBank, APartialListSetsOnlyItsLinesAndARepeatRecomputesNothing)
{
    qmvtest::StageRunner runner(std::make_unique<EarlyFilterBank>());
    runner.prepare(48000, 64);
    auto& bank = runner.stageAs<EarlyFilterBank>();

    bank.setLineValues(Runtime::makeList({ 5000, 1500 }));
    const qmvtest::Channels out = runner.run(steps(64), 8, qmvtest::BlockPattern::fixed(64));
    EXPECT_NEAR(out[0][0], 0.48029735603518442, 1e-15);
    EXPECT_NEAR(out[1][0], 0.17827504196612276, 1e-15);
    for (int line = 2; line < 8; ++line)
    {
        EXPECT_EQ(bank.getLineValue(line), 10000.0);
        EXPECT_NEAR(out[size_t(line)][0], 1.0 - std::exp(-2.0 * M_PI * 10000.0 / 48000.0), 1e-15);
    }

    // Eight updates means one per line by the end of the first run. Computing all eight in prepare
    // and then two more for the list would have counted 10.
    const int64_t updates = bank.getCoefficientUpdates();
    EXPECT_EQ(updates, 8);
    // Sending the same two values and running four more blocks must leave the count alone: neither
    // an unchanged list nor a block by itself may cost a new exponential.
    bank.setLineValues(Runtime::makeList({ 5000, 1500 }));
    runner.run(steps(256), 8, qmvtest::BlockPattern::fixed(64));
    EXPECT_EQ(bank.getCoefficientUpdates(), updates);
}

TEST(EarlyFilterBank, ARateChangeRestartsEachFilterFromSilenceAtTheNewRate)
{
    qmvtest::StageRunner runner(std::make_unique<EarlyFilterBank>());
    runner.prepare(44100, 64);
    runner.run(steps(500), 8, qmvtest::BlockPattern::fixed(64)); // settles near 1

    // The second prepare has to do two things at once: clear the history and recompute the
    // coefficient for 48 kHz. A kept history would make the first output stay near 1 instead of
    // about 0.7299, and a stale 44.1 kHz coefficient would give about 0.7594.
    runner.prepare(48000, 64);
    const qmvtest::Channels out = runner.run(steps(2), 8, qmvtest::BlockPattern::fixed(64));
    const double a = 1.0 - std::exp(-2.0 * M_PI * 10000.0 / 48000.0);
    for (int line = 0; line < 8; ++line)
    {
        EXPECT_NEAR(out[size_t(line)][0], a, 1e-15);
        EXPECT_NEAR(out[size_t(line)][1], 1.0 - (1.0 - a) * (1.0 - a), 1e-15);
    }
}

TEST(EarlyFilterBank, TheLoadTimeSpreadGivesTenKilohertzAndContourListsTheirCutoffs)
{
    qmvtest::StageRunner runner(std::make_unique<EarlyFilterBank>());
    runner.prepare(48000, 64);
    auto& bank = runner.stageAs<EarlyFilterBank>();
    bank.getGenerator().spreadOverLines();
    for (int line = 0; line < 8; ++line)
        EXPECT_EQ(bank.getLineValue(line), 10000.0);
    // No audio is run here: the spread must reach the bank's stored values during the call.
    // Exponent 1 makes equal steps of (1500 - 5000) / 7 = -500 Hz, so line index 3 gets 3500.
    bank.getGenerator().setRangeFromList(Runtime::makeList({ 5000, 1500, 1 }));
    for (int line = 0; line < 8; ++line)
        EXPECT_NEAR(bank.getLineValue(line), 5000.0 - 500.0 * line, 1e-9);
}

TEST(EarlyGainBank, MultipliesEachLineExactlyByItsGain)
{
    qmvtest::StageRunner runner(std::make_unique<EarlyGainBank>());
    runner.prepare(48000, 128);
    auto& bank = runner.stageAs<EarlyGainBank>();
    qmvtest::Channels inputs;
    for (uint32_t line = 0; line < 8; ++line)
        inputs.push_back(qmvtest::makeNoise(300, 17 + line));

    // Exact unity: the outputs are the inputs, bit for bit.
    const qmvtest::Channels unity = runner.run(inputs, 8, qmvtest::BlockPattern::alternating(100, 37));
    for (size_t line = 0; line < 8; ++line)
        EXPECT_EQ(unity[line], inputs[line]) << line;

    // The load-time spread sets 1 dB; a short list then changes line 1 alone.
    bank.getGenerator().spreadOverLines();
    // The order matters: the spread writes all eight lines, so a spread sent after this list would
    // put line index 0 back to 1 dB.
    bank.setLineValues(Runtime::makeList({ -0.5 }));
    const qmvtest::Channels weighted = runner.run(inputs, 8, qmvtest::BlockPattern::fixed(128));
    for (size_t i = 0; i < 300; ++i)
    {
        // Halving and negating a double of this size loses no bits, so equality is fair here. The
        // 1 dB factor rounds, hence the small tolerance on the other lines.
        EXPECT_EQ(weighted[0][i], -0.5 * inputs[0][i]);
        for (size_t line = 1; line < 8; ++line)
            ASSERT_NEAR(weighted[line][i], 1.1220184543019633 * inputs[line][i], 1e-15);
    }
}

TEST(EarlyGainBank, ContourGainsAreTheLinearFactorsOfTheSpreadDecibels)
{
    qmvtest::StageRunner runner(std::make_unique<EarlyGainBank>());
    runner.prepare(48000, 64);
    auto& bank = runner.stageAs<EarlyGainBank>();
    bank.getGenerator().setRangeFromList(Runtime::makeList({ -7, 0, 3 }));
    // 10^(dB / 20) of -7 + 7 (i/7)^3, worked out by hand.
    const double expected[8] = { 0.446683592151, 0.447734343405, 0.455159136994, 0.475938700427,
                                 0.519165855975, 0.599171324424, 0.742007274882, 1 };
    // The list is in decibels but the bank stores factors, so -7 dB reads back as 0.4467 and the
    // last line's 0 dB as 1. The tolerance follows from the 12 decimals in the table.
    for (int line = 0; line < 8; ++line)
        EXPECT_NEAR(bank.getLineValue(line), expected[line], 1e-11);
}

} // namespace

// The eight one-poles run side by side; each line, with its own cutoff and its own noise, against
// its one-pole run alone sample by sample on the same input, blocks of any length and a new list
// between blocks: within 1e-12.
TEST(EarlyFilterBank, EachLineIsItsOwnOnePoleWhateverTheBlocks)
{
    const size_t length = 5000;
    qmvtest::Channels input(8);
    for (size_t line = 0; line < 8; ++line)
        input[line] = qmvtest::makeNoise(length, static_cast<uint32_t>(90 + line));
    // The two sets slope in opposite directions and are equal on no line, so the switch changes
    // every filter: line index 0 goes from 9000 to 300 Hz, line index 7 from 2000 to 5200 Hz.
    const auto firstCutoff = [](int line) { return 9000.0 - 1000.0 * line; };
    const auto secondCutoff = [](int line) { return 300.0 + 700.0 * line; };
    for (const auto& pattern : { qmvtest::BlockPattern::fixed(1), qmvtest::BlockPattern::fixed(37),
                                 qmvtest::BlockPattern::seededRandom(4, 0, 512) })
    {
        qmvtest::StageRunner runner(std::make_unique<EarlyFilterBank>());
        runner.prepare(48000, 512);
        auto& bank = runner.stageAs<EarlyFilterBank>();
        Runtime::list first, second;
        for (int line = 0; line < 8; ++line)
        {
            first.push(firstCutoff(line));
            second.push(secondCutoff(line));
        }
        bank.setLineValues(first);
        // The full length doubles as the mark for "not switched yet", and until it changes the
        // reference below stays on the first cutoffs.
        int64_t switchAt = static_cast<int64_t>(length);
        const qmvtest::Channels out = runner.run(input, 8, pattern, [&](int, int64_t start) {
            // The second condition sends the new list once and keeps the first switch position.
            // The position comes from the block start, since it depends on the pattern: with
            // blocks of 37 the first start at or past 2500 is 68 x 37 = 2516.
            if (start >= static_cast<int64_t>(length / 2) && switchAt == static_cast<int64_t>(length))
            {
                bank.setLineValues(second);
                switchAt = start;
            }
        });
        for (int line = 0; line < 8; ++line)
        {
            // The reference history y runs straight through the switch. A new cutoff changes the
            // coefficient but must not restart the filter, unlike a rate change.
            double y = 0.0, largest = 0.0;
            for (size_t i = 0; i < length; ++i)
            {
                const double cutoff = static_cast<int64_t>(i) < switchAt ? firstCutoff(line) : secondCutoff(line);
                const double a = EarlyFilterBank::onePoleCoefficient(cutoff, 48000);
                y = a * input[size_t(line)][i] + (1.0 - a) * y;
                // Keeping the largest error gives one check per line, so a broken filter reports
                // one failure and not thousands.
                largest = std::max(largest, std::abs(out[size_t(line)][i] - y));
            }
            EXPECT_LE(largest, 1e-12) << "line " << line;
        }
    }
}
