// The network's two delay banks: sizes and crossfade lengths per rate, the delay
// and gain list rules, the input bank's load-time gains, exact and clamped reads,
// and the crossfade after a change of delay.
#include "patch/core/PatchRoutines.h"
#include "patch/fdn/FdnDelayBank.h"
#include "patch/harness/SignalAnalysis.h"
#include "patch/harness/StageRunner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace
{

using qmvtest::BlockPattern;
using qmvtest::Channels;
using Runtime::FdnDelayBank;

// Owns one delay bank through a StageRunner and brings it to a state ready to run. The stage
// belongs to the runner, so references from bank() last only as long as this struct. No load clock
// is scheduled and no delay is set here; a test that needs either does it itself.
struct Bank
{
    qmvtest::StageRunner runner;

    explicit Bank(FdnDelayBank::Role role, double rate = 48000, int64_t maxBlock = 512)
        : runner(std::make_unique<FdnDelayBank>(role))
    {
        // Objects and data references have to exist before prepare, which sizes each line's buffer
        // for the rate and block length.
        bank().initializeObjects();
        bank().allocateDataRefs();
        runner.prepare(rate, maxBlock);
    }

    FdnDelayBank& bank() { return runner.stageAs<FdnDelayBank>(); }
    void setDelays(std::initializer_list<double> delays) { bank().setDelaysFromList(Runtime::makeList(delays)); }
};

// One sample rate with the crossfade length expected at it, a quarter of the rate: 44100 / 4 =
// 11025 samples.
struct SizeCase
{
    double rate;
    int32_t rampLength;
};

class FdnDelayBankSizes : public ::testing::TestWithParam<SizeCase>
{
};

// Each line holds the longest delay the CONTOUR settings ask of it (CONTOUR 2 on every line: the
// spread from 23.8 to 77 ms on the input bank, from 63 to 214.1 ms on the loop bank, with the
// exponent 1.41) and the room of a block, less than the bank's longest line would need, and fades
// over a quarter of a second.
TEST_P(FdnDelayBankSizes, LinesHoldTheirLongestDelayAndABlockAndFadeOverAQuarter)
{
    const SizeCase c = GetParam();
    for (const int64_t block : { int64_t { 32 }, int64_t { 512 }, int64_t { 4096 } })
        for (auto role : { FdnDelayBank::Role::InputBank, FdnDelayBank::Role::LoopBank })
        {
            // A new bank for each combination, so no size is left over from an earlier rate or
            // block length.
            Bank bank(role, c.rate, block);
            const bool input = role == FdnDelayBank::Role::InputBank;
            const double low = input ? 23.8 : 63.0, high = input ? 77.0 : 214.1;
            uint64_t held = 0;
            for (int k = 0; k < FdnDelayBank::numLines; ++k)
            {
                SCOPED_TRACE(testing::Message() << c.rate << " Hz, block " << block << ", line " << k + 1);
                const Runtime::PatchDelayLine& line = bank.bank().getLine(k);
                const double longestMs = low + (high - low) * std::pow(k / 7.0, 1.41);
                EXPECT_GE(static_cast<double>(line.getMaxDelay()), longestMs * 0.001 * c.rate);
                EXPECT_LE(static_cast<double>(line.getMaxDelay()), (longestMs + 6.0) * 0.001 * c.rate);
                // The buffer needs room for the longest delay, a whole block and one more sample,
                // so that writing a block cannot overrun what the longest read still needs.
                EXPECT_GE(line.getFrameCount(), line.getMaxDelay() + static_cast<uint64_t>(block) + 1);
                EXPECT_EQ(line.getRampLength(), c.rampLength);
                held += line.getFrameCount();
            }
            const uint64_t longestLine = bank.bank().getLine(FdnDelayBank::numLines - 1).getFrameCount();
            // Were every line sized for the longest delay of the bank, the sum would equal eight
            // times the last line. A strictly smaller sum shows that the lines are sized one by
            // one.
            EXPECT_LT(held, 8 * longestLine) << c.rate << " Hz, block " << block;
        }
}

INSTANTIATE_TEST_SUITE_P(CommonRates, FdnDelayBankSizes,
                         ::testing::Values(SizeCase { 44100, 11025 }, SizeCase { 48000, 12000 },
                                           SizeCase { 88200, 22050 }, SizeCase { 96000, 24000 },
                                           SizeCase { 192000, 48000 }));

// The number in a name continues across the banks, 09 to 16 for the input bank and 17 to 24 for
// the loop bank, while the index starts again at 0 in each. An index past the last line gives a
// null pointer.
TEST(FdnDelayBank, DataReferencesAreNamedAndIndexedPerLine)
{
    Bank input(FdnDelayBank::Role::InputBank);
    Bank loop(FdnDelayBank::Role::LoopBank);
    EXPECT_EQ(input.bank().getNumDataRefs(), 8);
    for (int k = 0; k < 8; ++k)
    {
        char expectedInput[64], expectedLoop[64];
        std::snprintf(expectedInput, sizeof expectedInput, "delaytilde_%02d_del_bufferobj", 9 + k);
        std::snprintf(expectedLoop, sizeof expectedLoop, "delaytilde_%02d_del_bufferobj", 17 + k);
        EXPECT_STREQ(input.bank().getDataRef(k)->getName(), expectedInput);
        EXPECT_STREQ(loop.bank().getDataRef(k)->getName(), expectedLoop);
        EXPECT_EQ(input.bank().getDataRef(k)->getIndex(), k);
    }
    EXPECT_EQ(input.bank().getDataRef(8), nullptr);
}

// An empty list changes nothing, a short one changes only the first lines, and items after the
// eighth are dropped.
TEST(FdnDelayBank, DelayListsSetTheLinesTheyReach)
{
    struct ListCase
    {
        std::vector<double> items;
        std::vector<double> expected; // all eight lines after the list, starting from 1..8
    };
    const ListCase cases[] = {
        { {}, { 1, 2, 3, 4, 5, 6, 7, 8 } },
        { { 50, 60 }, { 50, 60, 3, 4, 5, 6, 7, 8 } },
        { { 10, 11, 12, 13, 14, 15, 16, 17, 18, 19 }, { 10, 11, 12, 13, 14, 15, 16, 17 } },
    };
    for (const ListCase& c : cases)
    {
        Bank bank(FdnDelayBank::Role::LoopBank);
        // Distinct starting values make a line that the list did not reach recognisable by its own
        // number.
        bank.setDelays({ 1, 2, 3, 4, 5, 6, 7, 8 });
        Runtime::list items;
        for (double v : c.items)
            items.push(v);
        bank.bank().setDelaysFromList(items);
        for (int k = 0; k < 8; ++k)
            EXPECT_EQ(bank.bank().getRequestedDelay(k), c.expected[static_cast<size_t>(k)]);
    }
}

TEST(FdnDelayBank, InputBankGainsFallByAnEighthPerLineAfterItsLoadClock)
{
    Bank input(FdnDelayBank::Role::InputBank);
    Bank loop(FdnDelayBank::Role::LoopBank);
    // Both banks get the same clock at time 0, so it is due before the first sample. Only the
    // input bank may react to it.
    for (Bank* bank : { &input, &loop })
        bank->runner.getEngine().scheduleClockEvent(&bank->bank(), FdnDelayBank::loadClock, 0.0);

    // Delay 0 reads one sample back: line k comes out one sample late, scaled by its gain.
    Channels impulses(8, std::vector<double>(8, 0.0));
    for (auto& line : impulses)
        line[0] = 1.0;
    const Channels inputOut = input.runner.run(impulses, 8, BlockPattern::fixed(8));
    const Channels loopOut = loop.runner.run(impulses, 8, BlockPattern::fixed(8));
    for (int k = 0; k < 8; ++k)
    {
        const double gain = (9.0 - (k + 1)) / 8.0;
        EXPECT_EQ(input.bank().getLineGain(k), gain);
        EXPECT_EQ(inputOut[static_cast<size_t>(k)][0], 0.0);
        EXPECT_EQ(inputOut[static_cast<size_t>(k)][1], gain);
        EXPECT_EQ(loopOut[static_cast<size_t>(k)][1], 1.0) << "the loop bank has no gains";
    }
    // Only the input bank knows the load object's tag, in keeping with the loop bank having no
    // gains.
    EXPECT_STREQ(input.bank().resolveTag(hashString("FDN/p_obj-59/loadbang_obj-14")), "FDN/p_obj-59/loadbang_obj-14");
    EXPECT_EQ(loop.bank().resolveTag(hashString("FDN/p_obj-59/loadbang_obj-14")), nullptr);
}

TEST(FdnDelayBank, ReadsWholeDelaysExactlyInterpolatesFractionsAndClampsAtTheLongestDelay)
{
    Bank bank(FdnDelayBank::Role::LoopBank, 48000, 512);
    // The three lines cover a whole delay, a fractional one and one far longer than the line
    // holds. Set before the first run, they apply at once: the exact checks below begin well
    // before a 12000-sample fade could have ended.
    bank.setDelays({ 100, 2.25, 30000 });
    const size_t length = 30000;
    const std::vector<double> noise = qmvtest::makeNoise(length, 17);
    const Channels out = bank.runner.run(Channels(8, noise), 8, BlockPattern::fixed(512));
    // Line 3 of the loop bank holds 92 ms at 48000 Hz.
    const size_t longest = bank.bank().getLine(2).getMaxDelay();
    ASSERT_EQ(longest, 4416u);
    // Starting past the longest delay keeps each index into the noise from going below zero.
    for (size_t i = longest + 1; i < length; ++i)
    {
        ASSERT_EQ(out[0][i], noise[i - 100]);
        // A delay of 2.25 lies a quarter of the way from 2 to 3 samples back, hence weights of
        // 0.75 and 0.25. Rounding in the blend calls for a tolerance, unlike the whole delays.
        ASSERT_NEAR(out[1][i], 0.75 * noise[i - 2] + 0.25 * noise[i - 3], 1e-15);
        ASSERT_EQ(out[2][i], noise[i - longest]);
    }
}

TEST(FdnDelayBank, AChangeOfDelayFadesOverAQuarterSecond)
{
    const double rate = 48000;
    const int rampLength = 12000;
    // Blocks of 500 put a block start exactly at sample 20000. With 512 the callback would never
    // see that position and the delay would never change.
    Bank bank(FdnDelayBank::Role::LoopBank, rate, 500);
    bank.setDelays({ 100 });

    // On a ramp input the tap at delay d reads t - d, so the fade is visible directly.
    const size_t length = 40000;
    std::vector<double> ramp(length);
    for (size_t i = 0; i < length; ++i)
        ramp[i] = static_cast<double>(i);
    const size_t change = 20000;
    const Channels out = bank.runner.run(Channels(8, ramp), 8, BlockPattern::fixed(500), [&](int, int64_t first) {
        if (first == static_cast<int64_t>(change))
            bank.setDelays({ 200 });
    });

    const std::vector<double>& line = out[0];
    EXPECT_EQ(line[change - 1], (change - 1) - 100.0);
    EXPECT_EQ(line[change], change - 100.0) << "old tap alone first";
    for (int j : { 1, 2, 6000, rampLength - 1 })
    {
        const double t = static_cast<double>(change + static_cast<size_t>(j));
        // The old tap's weight f falls linearly from 1 to 0. Halfway, at j = 6000, the input is
        // 26000 and the taps read 25900 and 25800, so the output is 25850.
        const double f = static_cast<double>(rampLength - j) / rampLength;
        EXPECT_NEAR(line[change + static_cast<size_t>(j)], t - 200.0 + 100.0 * f, 1e-9) << j;
    }
    // After exactly rampLength samples only the new tap is left, with no rounding residue.
    EXPECT_EQ(line[change + rampLength], (change + rampLength) - 200.0);
}

// A repeated prepare with the same rate and block length must keep the sounding contents, unless
// it is forced.
TEST(FdnDelayBank, APrepareEmptiesTheLinesOnlyWhenSomethingChangedOrForced)
{
    struct PrepareCase
    {
        double rate;
        int64_t maxBlock;
        bool force;
        bool cleared;
    };
    const PrepareCase cases[] = { { 48000, 512, false, false },
                                  { 48000, 512, true, true },
                                  { 44100, 512, false, true },
                                  { 48000, 256, false, true } };
    for (const PrepareCase& c : cases)
    {
        Bank bank(FdnDelayBank::Role::LoopBank, 48000, 512);
        bank.setDelays({ 1000 });
        // The 512 ones are shorter than the delay of 1000, so they are all still inside the line
        // when prepare is called.
        bank.runner.run(Channels(8, std::vector<double>(512, 1.0)), 8, BlockPattern::fixed(512));
        bank.runner.prepare(c.rate, c.maxBlock, c.force);
        // Kept contents would come out from sample 1000 - 512 = 488 of this run, so 600 zeros are
        // enough to show them. A shorter run would be silent either way.
        const Channels out = bank.runner.run(Channels(8, std::vector<double>(600, 0.0)), 8, BlockPattern::fixed(100));
        const bool silent = qmvtest::peakAbsolute(out[0]) == 0.0;
        EXPECT_EQ(silent, c.cleared) << c.rate << " " << c.maxBlock << " " << c.force;
    }
}

} // namespace
