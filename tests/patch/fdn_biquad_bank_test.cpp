// The network's biquad banks: silence before a list, the list rules of the shared
// bank, the line keys of the per-line bank, and what keeps or clears their state.
#include "patch/core/PatchRoutines.h"
#include "patch/fdn/FdnBiquadBanks.h"
#include "patch/harness/SignalAnalysis.h"
#include "patch/harness/StageRunner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace
{

using qmvtest::BlockPattern;
using qmvtest::Channels;
using Runtime::FdnBiquadBank;
using Runtime::FdnListBiquadBank;
using Runtime::makeList;

// Each line gets its own seed, 60 to 67, so two lines swapped or mixed by a bank would show up as
// a mismatch against the input.
Channels noiseLines(size_t length)
{
    Channels lines(8);
    for (size_t k = 0; k < 8; ++k)
        lines[k] = qmvtest::makeNoise(length, static_cast<uint32_t>(k + 60));
    return lines;
}

// The runner owns the bank, so a test must keep the returned pointer alive for as long as it uses
// the reference from stageAs. The bank comes back prepared but with no list sent, which the
// silence test depends on.
template <typename BankType>
std::unique_ptr<qmvtest::StageRunner> preparedBank(double rate = 48000)
{
    auto runner = std::make_unique<qmvtest::StageRunner>(std::make_unique<BankType>());
    runner->prepare(rate, 64);
    return runner;
}

TEST(FdnBiquadBank, SilentUntilItsFirstListThenUnityPassesEveryLine)
{
    auto runner = preparedBank<FdnBiquadBank>();
    const Channels input = noiseLines(256);
    Channels out = runner->run(input, 8, BlockPattern::fixed(64));
    for (const auto& line : out)
        EXPECT_EQ(qmvtest::peakAbsolute(line), 0.0);

    // With this list the recursion reduces to y = x. The zero weights on past samples also cancel
    // the input history left by the silent run, so exact equality can be asked for.
    runner->stageAs<FdnBiquadBank>().setCoefficientsFromList(makeList({ 1, 0, 0, 0, 0 }));
    out = runner->run(input, 8, BlockPattern::fixed(64));
    EXPECT_EQ(out, input);
}

TEST(FdnBiquadBank, ListsSetTheCoefficientsTheyReach)
{
    struct ListCase
    {
        std::vector<double> items;
        double expected[5];
    };
    // Every case starts from 1, 2, 3, 4, 5. An empty list changes nothing, { 0.5, 0.2 } replaces
    // the first two values and keeps 3, 4, 5, and the sixth and seventh items of a long list are
    // dropped.
    const ListCase cases[] = {
        { {}, { 1, 2, 3, 4, 5 } },
        { { 0.5, 0.2 }, { 0.5, 0.2, 3, 4, 5 } },
        { { 9, 8, 7, 6, 5, 4, 3 }, { 9, 8, 7, 6, 5 } },
    };
    for (const ListCase& c : cases)
    {
        FdnBiquadBank bank;
        bank.setCoefficientsFromList(makeList({ 1, 2, 3, 4, 5 }));
        Runtime::list items;
        for (double v : c.items)
            items.push(v);
        bank.setCoefficientsFromList(items);
        for (size_t i = 0; i < 5; ++i)
            EXPECT_EQ(bank.getCoefficients().values[i], c.expected[i]);
    }
}

TEST(FdnListBiquadBank, TheKeySelectsExactlyOneLine)
{
    for (int key = 1; key <= 8; ++key)
    {
        FdnListBiquadBank bank;
        Runtime::PatcherState state;
        bank.initialize(state);
        // Item 0 is the line key, counted from 1, and the coefficients follow it. Key 3 therefore
        // puts 0.25 into slot 0 of line index 2.
        bank.setLineCoefficientsFromList(makeList({ static_cast<double>(key), 0.25, 0.5, 0.75, -0.1, 0.2 }));
        for (int line = 0; line < 8; ++line)
        {
            const double expectedA0 = line + 1 == key ? 0.25 : 0.0;
            EXPECT_EQ(bank.getLineCoefficients(line).values[0], expectedA0) << "key " << key << " line " << line + 1;
        }
        // The last item must land in the last slot, which shows that the key was removed before
        // the five values were stored.
        EXPECT_EQ(bank.getLineCoefficients(key - 1).values[4], 0.2);
    }
}

TEST(FdnListBiquadBank, OtherSelectorsAndTheSelectorAloneChangeNothing)
{
    const std::vector<std::vector<double>> ignored = {
        { 0, 1, 0, 0, 0, 0 },
        { 9, 1, 0, 0, 0, 0 },
        { 2.5, 1 },
        { -1, 1 },
        { std::numeric_limits<double>::quiet_NaN(), 1 },
        { 3 },
        {},
    };
    for (const auto& items : ignored)
    {
        FdnListBiquadBank bank;
        Runtime::PatcherState state;
        bank.initialize(state);
        Runtime::list list;
        for (double v : items)
            list.push(v);
        bank.setLineCoefficientsFromList(list);
        for (int line = 0; line < 8; ++line)
            for (double c : bank.getLineCoefficients(line))
                EXPECT_EQ(c, 0.0);
    }
}

TEST(FdnListBiquadBank, LineThreeWithFeedbackHalfDecaysByHalvesAndOthersStaySilent)
{
    auto runner = preparedBank<FdnListBiquadBank>();
    // Feedback is subtracted, so -0.5 gives y[n] = x[n] + 0.5 y[n-1], and an impulse yields 1,
    // 0.5, 0.25 and so on. These powers of two are exact in a double, hence the comparison without
    // tolerance.
    runner->stageAs<FdnListBiquadBank>().setLineCoefficientsFromList(makeList({ 3, 1, 0, 0, -0.5, 0 }));
    // All eight lines receive the impulse, so silence on the neighbours comes from their unset
    // coefficients and not from missing input.
    Channels impulses(8, qmvtest::makeImpulse(16));
    // Blocks of 5 split the 16 samples at 5, 10 and 15, so the decay only continues if the state
    // carries over between blocks.
    const Channels out = runner->run(impulses, 8, BlockPattern::fixed(5));
    for (size_t i = 0; i < 16; ++i)
        EXPECT_EQ(out[2][i], std::pow(0.5, static_cast<double>(i)));
    EXPECT_EQ(qmvtest::peakAbsolute(out[1]), 0.0);
    EXPECT_EQ(qmvtest::peakAbsolute(out[3]), 0.0);
}

// A new list continues from the stored state; only a prepare that changes the
// rate or the maximum block (or is forced) clears it.
TEST(FdnBiquadBank, CoefficientChangesKeepTheStateAndChangedPreparesClearIt)
{
    const double first[5] = { 0.2, 0.3, 0.1, -0.6, 0.2 };
    const double second[5] = { 0.5, -0.1, 0.05, -0.3, 0.1 };
    const std::vector<double> input = qmvtest::makeNoise(128, 3);

    auto runner = preparedBank<FdnBiquadBank>();
    auto& bank = runner->stageAs<FdnBiquadBank>();
    bank.setCoefficientsFromList(makeList({ first[0], first[1], first[2], first[3], first[4] }));
    // Block 1 begins at sample 64, where the reference below switches lists too. Clearing the
    // state at the switch would make the outputs diverge from there.
    const Channels out = runner->run(Channels(8, input), 8, BlockPattern::fixed(64), [&](int block, int64_t) {
        if (block == 1)
            bank.setCoefficientsFromList(makeList({ second[0], second[1], second[2], second[3], second[4] }));
    });

    // Reference: the recursion run straight through with the switch at sample 64.
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (size_t i = 0; i < input.size(); ++i)
    {
        const double* c = i < 64 ? first : second;
        const double y = c[0] * input[i] + c[1] * x1 + c[2] * x2 - (c[3] * y1 + c[4] * y2);
        // The older sample has to be moved before the newer one is overwritten, or both delays
        // would hold the same value.
        x2 = x1;
        x1 = input[i];
        y2 = y1;
        y1 = y;
        ASSERT_NEAR(out[0][i], y, 1e-14) << i;
    }

    // Same rate and block size as in preparedBank, so the last output must survive as y1. The next
    // prepare changes the rate alone, and that is enough to clear it.
    runner->prepare(48000, 64);
    EXPECT_EQ(bank.getLineState(0).y1, y1);
    runner->prepare(44100, 64);
    EXPECT_EQ(bank.getLineState(0).y1, 0.0);
}

} // namespace

// Each line of the per-line bank, run with the other seven at once in blocks of any length,
// against its own recursion run alone sample by sample on the same input: the same values
// within 1e-12.
TEST(FdnListBiquadBank, EachLineIsItsOwnRecursionWhateverTheBlocks)
{
    // The sixth row has poles at a radius of about 0.995, so an error in carried state would
    // linger for many samples. The eighth row is all zeros and must stay silent beside seven
    // active lines.
    const double lists[8][5] = {
        { 0.2, 0.3, 0.1, -0.6, 0.2 },    { 0.5, -0.1, 0.05, -0.3, 0.1 },  { 1.0, 0.0, 0.0, -0.5, 0.0 },
        { 0.9, -1.7, 0.8, -1.75, 0.77 }, { 0.05, 0.1, 0.05, -1.2, 0.45 }, { 1.0, -2.0, 1.0, -1.99, 0.9901 },
        { 0.3, 0.0, -0.3, -0.1, 0.4 },   { 0.0, 0.0, 0.0, 0.0, 0.0 },
    };
    // One-sample blocks put every state update on a block boundary, while 37 and 512 do not divide
    // the 3000 samples evenly.
    for (const auto& pattern : { BlockPattern::fixed(1), BlockPattern::fixed(37), BlockPattern::fixed(512) })
    {
        // A fresh bank for each pattern starts from cleared state, as a stand-alone recursion
        // needs for comparison.
        auto runner = preparedBank<FdnListBiquadBank>();
        auto& bank = runner->stageAs<FdnListBiquadBank>();
        for (int line = 0; line < 8; ++line)
        {
            const double* c = lists[line];
            bank.setLineCoefficientsFromList(makeList({ line + 1.0, c[0], c[1], c[2], c[3], c[4] }));
        }
        const Channels input = noiseLines(3000);
        const Channels out = runner->run(input, 8, pattern);
        for (size_t line = 0; line < 8; ++line)
        {
            const std::vector<double> expected = qmvtest::runBiquadReference(lists[line], input[line]);
            // Only the worst error is kept, so a bad line reports one failure with its size
            // instead of up to 3000.
            double largest = 0.0;
            for (size_t i = 0; i < expected.size(); ++i)
                largest = std::max(largest, std::abs(out[line][i] - expected[i]));
            EXPECT_LE(largest, 1e-12) << "line " << line + 1;
        }
    }
}
