// The whole reverb: silence until its lists and load-time clocks, where the first
// output sample falls for each stored "c[2]" list (worked out from the control
// arithmetic), and block-size independence of the output.
#include "fdn_rig.h"
#include "patch/harness/SignalAnalysis.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{

using fdntest::FdnRig;
using qmvtest::BlockPattern;
using qmvtest::Channels;

int64_t firstNonZeroOfAny(const Channels& outputs)
{
    int64_t first = -1;
    for (const auto& channel : outputs)
    {
        const int64_t index = qmvtest::firstNonZeroIndex(channel);
        if (index >= 0 && (first < 0 || index < first))
            first = index;
    }
    return first;
}

TEST(FdnNetwork, ChildrenChannelsPresetsAndTags)
{
    qmvtest::StageRunner runner(std::make_unique<Runtime::FeedbackDelayNetwork>());
    auto& fdn = runner.stageAs<Runtime::FeedbackDelayNetwork>();
    EXPECT_EQ(fdn.getNumInputChannels(), 8);
    EXPECT_EQ(fdn.getNumOutputChannels(), 4);
    EXPECT_EQ(fdn.getNumSignalInParameters(), 8);
    EXPECT_EQ(fdn.getNumSignalOutParameters(), 8);
    EXPECT_EQ(fdn.getNumParameters(), 0);
    EXPECT_EQ(fdn.getNumDataRefs(), 0);

    const char* const order[] = { "p_obj-37", "p_obj-29", "p_obj-31", "p_obj-59", "p_obj-60", "p_obj-43", "p_obj-30",
                                  "p_obj-39", "p_obj-33", "p_obj-32", "p_obj-53", "p_obj-62", "p_obj-95" };
    ASSERT_EQ(fdn.getNumChildren(), 13);
    for (Runtime::Index i = 0; i < 13; ++i)
        EXPECT_STREQ(fdn.getChildName(i), order[i]);

    // No values, only one empty sub-state per child, nested for the two controls.
    Runtime::PatcherState state;
    fdn.getPreset(state);
    EXPECT_EQ(state.getNumEntries(), 1u);
    auto& children = state.getSubState("__sps");
    EXPECT_EQ(children.getNumEntries(), 13u);
    EXPECT_TRUE(children.getSubState("p_obj-37").isEmpty());
    EXPECT_EQ(children.getSubState("p_obj-43").getSubState("__sps").getNumEntries(), 1u);
    EXPECT_TRUE(children.getSubState("p_obj-43").getSubState("__sps").getSubState("p_obj-29").isEmpty());
    auto& cells = children.getSubState("p_obj-95").getSubState("__sps");
    EXPECT_EQ(cells.getNumEntries(), 4u);
    for (const char* cell : { "p_obj-27", "p_obj-35", "p_obj-36", "p_obj-29" })
        EXPECT_TRUE(cells.getSubState(cell).isEmpty()) << cell;

    const char* const tags[] = { "FDN/p_obj-59/loadbang_obj-14",
                                 "FDN/p_obj-60/loadmess_obj-1",
                                 "FDN/p_obj-43/number_obj-10",
                                 "FDN/p_obj-43/p_obj-29/loadbang_obj-3",
                                 "FDN/p_obj-30/loadmess_obj-1",
                                 "FDN/p_obj-53/loadmess_obj-1",
                                 "FDN/p_obj-95/p_obj-27/message_obj-146",
                                 "FDN/p_obj-95/p_obj-35/loadbang_obj-1",
                                 "FDN/p_obj-95/p_obj-36/loadbang_obj-16",
                                 "FDN/p_obj-95/p_obj-29/loadbang_obj-3",
                                 "startupbang" };
    for (const char* text : tags)
        EXPECT_STREQ(fdn.resolveTag(hashString(text)), text);
    EXPECT_EQ(fdn.resolveTag(hashString("FDN/p_obj-32/loadbang_obj-14")), nullptr);
}

TEST(FdnNetwork, SilentBeforeLoadTimeClocksAndLists)
{
    qmvtest::StageRunner runner(std::make_unique<Runtime::FeedbackDelayNetwork>());
    auto& fdn = runner.stageAs<Runtime::FeedbackDelayNetwork>();
    fdn.initializeObjects();
    fdn.allocateDataRefs();
    runner.prepare(48000, 512);

    Channels noise(16);
    for (size_t k = 0; k < noise.size(); ++k)
        noise[k] = qmvtest::makeNoise(4096, static_cast<uint32_t>(k + 1));
    Channels outputs = runner.run(noise, 12, BlockPattern::fixed(512));
    for (const auto& channel : outputs)
        EXPECT_EQ(qmvtest::peakAbsolute(channel), 0.0);

    // The load-time clocks alone still leave the input filter without coefficients.
    fdn.startup();
    outputs = runner.run(Channels(noise.begin(), noise.begin() + 8), 12, BlockPattern::fixed(512));
    for (const auto& channel : outputs)
        EXPECT_EQ(qmvtest::peakAbsolute(channel), 0.0);
}

struct FirstSampleCase
{
    int contour;
    double rate;
    double eMs; // the range ends the Part's arithmetic gives, to two decimals
    double gMs;
};

class FdnFirstSample : public ::testing::TestWithParam<FirstSampleCase>
{
};

// At start-up the pair holds [50, 50]; item 3 arrives first, so the first
// computation runs with [50, 100]: x = a(50) * 2 is near 4 > 2.5 and the direct
// path gets coefficients. With the full list the direct path sounds from the
// input delay of line 1 (e ms); the range ends come from the final pair.
TEST_P(FdnFirstSample, DirectPathStartsAtTheInputDelayOfLineOne)
{
    const FirstSampleCase c = GetParam();
    const auto& items = fdntest::storedContourLists()[static_cast<size_t>(c.contour)];
    const fdntest::ControlValues firstComputation = fdntest::controlValuesFor(50, items[3]);
    ASSERT_GT(firstComputation.x, 2.5);
    const fdntest::ControlValues v = fdntest::controlValuesFor(items[2], items[3]);
    ASSERT_LE(v.x, 2.5);
    EXPECT_NEAR(v.e, c.eMs, 0.01);
    EXPECT_NEAR(v.g, c.gMs, 0.01);

    auto rig = FdnRig::withContour(c.contour, c.rate);
    const size_t length = static_cast<size_t>(0.2 * c.rate);
    const Channels out = rig->render(fdntest::linesWith(length, 0, qmvtest::makeImpulse(1)), BlockPattern::fixed(512));

    const int64_t expected = static_cast<int64_t>(std::floor(v.e * 0.001 * c.rate));
    EXPECT_EQ(firstNonZeroOfAny(out), expected);
}

// Sent as three items first (so the multiplier item still holds 50 and x stays
// low), the list never gives the direct path coefficients: only the loop sounds,
// after the input delay of line 1 plus the loop delay of line 1.
TEST_P(FdnFirstSample, LoopPathAloneStartsAfterBothLineOneDelays)
{
    const FirstSampleCase c = GetParam();
    const auto& items = fdntest::storedContourLists()[static_cast<size_t>(c.contour)];
    ASSERT_LE(fdntest::controlValuesFor(items[2], 50).x, 2.5);
    const fdntest::ControlValues v = fdntest::controlValuesFor(items[2], items[3]);

    FdnRig rig(c.rate, 512, { { items[0], items[1], items[2] }, items });
    const size_t length = static_cast<size_t>(0.2 * c.rate);
    const Channels out = rig.render(fdntest::linesWith(length, 0, qmvtest::makeImpulse(1)), BlockPattern::fixed(512));

    for (double coefficient : rig.fdn().getDirectFilter().getCoefficients())
        EXPECT_EQ(coefficient, 0.0);
    const int64_t expected =
        static_cast<int64_t>(std::floor(v.e * 0.001 * c.rate)) + static_cast<int64_t>(std::floor(v.g * 0.001 * c.rate));
    EXPECT_EQ(firstNonZeroOfAny(out), expected);
}

INSTANTIATE_TEST_SUITE_P(StoredLists, FdnFirstSample,
                         ::testing::Values(FirstSampleCase { 0, 48000, 5.20, 9.93 },
                                           FirstSampleCase { 1, 48000, 6.73, 13.73 },
                                           FirstSampleCase { 2, 48000, 23.80, 63.01 },
                                           FirstSampleCase { 1, 44100, 6.73, 13.73 },
                                           FirstSampleCase { 2, 96000, 23.80, 63.01 }));

// A signal on input 8 + k enters line k's loop ahead of the loop mix: it reaches
// the audio outputs after the shortest loop delay (line 1, g ms) and the loop tap
// (outputs 5 to 12) one fixed loop delay later, round(rate x 512 / 48000) samples.
// Zero signal inputs change nothing.
TEST(FdnNetwork, SignalInputsEnterTheLoopAndTheTapCarriesItsReturn)
{
    struct TapCase
    {
        double rate;
        int64_t loopDelay;
        int line;
    };
    const TapCase cases[] = { { 48000, 512, 0 },  { 48000, 512, 7 }, { 44100, 470, 4 },
                              { 96000, 1024, 0 }, { 8000, 85, 2 },   { 88200, 941, 1 } };
    const fdntest::ControlValues v = fdntest::controlValuesFor(8, 100);
    for (const TapCase& c : cases)
    {
        EXPECT_EQ(Runtime::FeedbackDelayNetwork::loopDelayForRate(c.rate), c.loopDelay);
        const int64_t firstAudio = static_cast<int64_t>(std::floor(v.g * 0.001 * c.rate));
        auto rig = FdnRig::withContour(1, c.rate);
        const size_t length = static_cast<size_t>(0.2 * c.rate);
        Channels inputs(16, std::vector<double>(length, 0.0));
        inputs[static_cast<size_t>(8 + c.line)][0] = 1.0;
        const Channels out = rig->runner.run(inputs, 12, BlockPattern::fixed(512));
        const Channels audio(out.begin(), out.begin() + 4);
        const Channels tap(out.begin() + 4, out.end());
        EXPECT_EQ(firstNonZeroOfAny(audio), firstAudio) << c.rate << " line " << c.line + 1;
        EXPECT_EQ(firstNonZeroOfAny(tap), firstAudio + c.loopDelay) << c.rate << " line " << c.line + 1;
    }

    // Explicit zero signal inputs give what no signal inputs give.
    const Channels audioIn = fdntest::linesWith(9600, 2, qmvtest::makeNoise(2000, 4));
    Channels withZeros = audioIn;
    withZeros.resize(16, std::vector<double>(9600, 0.0));
    auto plain = FdnRig::withContour(1);
    auto zeros = FdnRig::withContour(1);
    EXPECT_EQ(plain->render(audioIn, BlockPattern::fixed(512)), zeros->render(withZeros, BlockPattern::fixed(512)));
}

// The loop closes through a fixed delay, so any cut of the same input into
// blocks no longer than the maximum gives the same output.
TEST(FdnNetwork, RandomBlockPartitionsGiveTheSameOutputAsFullBlocks)
{
    struct PartitionCase
    {
        double rate;
        int64_t maxBlock;
        uint32_t seed;
    };
    const PartitionCase cases[] = { { 48000, 512, 7 }, { 44100, 470, 11 }, { 96000, 1024, 3 } };

    for (const PartitionCase& c : cases)
    {
        ASSERT_LE(c.maxBlock, Runtime::FeedbackDelayNetwork::loopDelayForRate(c.rate));
        const size_t length = static_cast<size_t>(0.6 * c.rate);
        Channels input(8);
        for (size_t k = 0; k < 8; ++k)
        {
            input[k] = qmvtest::makeNoise(length, static_cast<uint32_t>(100 + k));
            for (size_t i = length / 4; i < length; ++i)
                input[k][i] = 0.0; // a burst, then the tail
        }

        auto full = FdnRig::withContour(1, c.rate, c.maxBlock);
        const Channels reference = full->render(input, BlockPattern::fixed(c.maxBlock));
        auto cut = FdnRig::withContour(1, c.rate, c.maxBlock);
        const Channels partitioned = cut->render(input, BlockPattern::seededRandom(c.seed, 1, c.maxBlock));

        ASSERT_GT(qmvtest::peakAbsolute(reference[0]), 1e-6);
        for (size_t channel = 0; channel < reference.size(); ++channel)
        {
            double worst = 0.0;
            for (size_t i = 0; i < length; ++i)
                worst = std::max(worst, std::fabs(reference[channel][i] - partitioned[channel][i]));
            EXPECT_LE(worst, 1e-9) << "rate " << c.rate << " channel " << channel;
        }
    }
}

// Taps that nobody reads are not written; the audio outputs stay as they are, bit for bit, with
// pieces that wrap round the loop return or not.
TEST(FdnNetwork, UnconnectedTapsLeaveTheAudioAsItIs)
{
    const size_t length = 20000;
    const Channels input = fdntest::linesWith(length, 3, qmvtest::makeNoise(3000, 9));
    auto connected = FdnRig::withContour(2);
    const Channels withTaps = connected->runner.run(input, 12, BlockPattern::seededRandom(21, 1, 512));
    auto unconnected = FdnRig::withContour(2);
    const Channels withoutTaps = unconnected->render(input, BlockPattern::fixed(512));
    ASSERT_EQ(withoutTaps.size(), 4u);
    for (size_t channel = 0; channel < 4; ++channel)
        EXPECT_EQ(withTaps[channel], withoutTaps[channel]) << channel;
    EXPECT_GT(qmvtest::peakAbsolute(withTaps[4 + 3]), 1e-6);
}

// A block longer than the loop delay is run in pieces, so it also agrees.
TEST(FdnNetwork, BlocksLongerThanTheLoopDelayAgreeWithShortBlocks)
{
    const double rate = 48000;
    const size_t length = 24000;
    const Channels input = fdntest::linesWith(length, 2, qmvtest::makeNoise(4000, 5));

    auto shortBlocks = FdnRig::withContour(0, rate, 256);
    const Channels reference = shortBlocks->render(input, BlockPattern::fixed(256));
    auto longBlocks = FdnRig::withContour(0, rate, 2048);
    const Channels longOut = longBlocks->render(input, BlockPattern::fixed(2048));

    for (size_t channel = 0; channel < reference.size(); ++channel)
        for (size_t i = 0; i < length; ++i)
            ASSERT_NEAR(reference[channel][i], longOut[channel][i], 1e-9) << channel << " " << i;
}

} // namespace
