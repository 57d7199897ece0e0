// Feedback delay stage: start-up messages, mute, delay per rate, the impulse
// response of its cross-fed lines, the low-pass, and independence from blocking.
#include "patch/core/PatchRoutines.h"
#include "patch/harness/SignalAnalysis.h"
#include "patch/harness/StageRunner.h"
#include "patch/stages/FeedbackDelayStage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

using qmvtest::BlockPattern;
using qmvtest::Channels;
using qmvtest::StageRunner;
using Runtime::FeedbackDelayStage;
using Runtime::StereoFeedbackDelay;

namespace
{

// Set up as the top patcher does: object initialisation, memory, prepare, start-up.
std::unique_ptr<StageRunner> makeStage(double rate, int64_t maxBlock)
{
    auto runner = std::make_unique<StageRunner>(
        std::make_unique<FeedbackDelayStage>("p_obj-9", "delaytilde_25_del_bufferobj", "delaytilde_26_del_bufferobj"));
    auto& stage = runner->stageAs<FeedbackDelayStage>();
    stage.initializeObjects();
    stage.allocateDataRefs();
    runner->prepare(rate, maxBlock);
    // This only schedules the start clocks at the engine's current time; they are delivered when
    // the first blocks run, so a list sent before the first run reaches the stage ahead of them.
    stage.startup();
    return runner;
}

// The routed list holds the mute flag (1 mutes the echoes, 0 lets them through), the low-pass
// cutoff in Hz and the output gain. The stage is given the engine's current time before it
// receives the list.
void sendRoutedList(StageRunner& runner, const std::vector<double>& values)
{
    Runtime::list routed;
    for (double v : values)
        routed.push(v);
    auto& stage = runner.stageAs<FeedbackDelayStage>();
    stage.updateTime(runner.getEngine().getCurrentTime());
    stage.setParamsFromList(routed);
}

// One echo: the zero-based output it appears on, its sample index and its height before the
// low-pass. The output gain is not included, so callers compare at gain 1.
struct Term
{
    int output;
    int64_t time;
    double amplitude;
};

// Echoes of a unit impulse on one input, read off the stage's equations: line 1
// carries L plus the fed-back loop, its inverted output goes to output 2 and on
// into line 2 (with R); line 2's inverted output goes to output 1 and back into
// line 1 after the loop's own delay.
std::vector<Term> impulseTerms(int input, int64_t d, int64_t loop, double feedback, double attenuation, int64_t horizon)
{
    std::vector<Term> terms { { input, 0, 1.0 } }; // the dry signal
    int64_t entryTime = 0;
    double entryAmplitude = 1.0;
    if (input == 1)
    {
        const double x2 = -attenuation;
        terms.push_back({ 0, d, x2 });
        entryTime = d + loop;
        entryAmplitude = feedback * x2;
    }
    // Each turn crosses both lines and the loop once. With d = 3, loop = 512, attenuation 0.5 and
    // feedback 1, a pulse on L gives -0.5 at 3 and 0.25 at 6, enters again at 518 with height
    // 0.25, and gives -0.125 at 521. The horizon bounds the entry time only, so the last terms can
    // lie at or past it and the caller has to drop them.
    while (entryTime < horizon)
    {
        const double x1 = -attenuation * entryAmplitude;
        terms.push_back({ 1, entryTime + d, x1 });
        const double x2 = -attenuation * feedback * x1;
        terms.push_back({ 0, entryTime + 2 * d, x2 });
        entryTime += 2 * d + loop;
        entryAmplitude = feedback * x2;
    }
    return terms;
}

} // namespace

TEST(FeedbackDelayStage, StartClocksRunInOrderAndTheStageStartsMuted)
{
    auto runner = std::make_unique<StageRunner>(
        std::make_unique<FeedbackDelayStage>("p_obj-49", "delaytilde_27_del_bufferobj", "delaytilde_28_del_bufferobj"));
    auto& stage = runner->stageAs<FeedbackDelayStage>();
    runner->prepare(48000.0, 512);
    // A time other than zero shows that the clocks are scheduled at the engine's present time, not
    // at a fixed 0.
    runner->getEngine().setCurrentTime(25.0);
    stage.startup();

    // This is a reference to the engine's own queue, so its entries are checked before
    // deliverAllClocks empties it.
    const auto& clocks = runner->getEngine().getPendingClocks();
    ASSERT_EQ(clocks.size(), 3u);
    const Runtime::ClockIndex expectedOrder[] = { -834257525, 892732297, 29237386 };
    for (size_t k = 0; k < 3; ++k)
    {
        EXPECT_EQ(clocks[k].clockIndex, expectedOrder[k]);
        EXPECT_EQ(clocks[k].time, 25.0);
        EXPECT_EQ(clocks[k].target, &stage.getDelay());
    }

    const StereoFeedbackDelay& delay = stage.getDelay();
    // Before any clock has run the stage is already muted and its attenuation is still 0. Delivery
    // fills in the attenuation, feedback and delay time but leaves the mute on, so a stage that
    // gets no list stays silent apart from its dry signal.
    EXPECT_EQ(delay.getWetMuted(), 1.0);
    EXPECT_EQ(delay.getAttenuation(), 0.0);
    runner->getEngine().deliverAllClocks();
    EXPECT_EQ(delay.getAttenuation(), 0.5);
    EXPECT_EQ(delay.getFeedbackGain(), 1.0);
    EXPECT_EQ(delay.getDelayTimeMs(), 0.07);
    EXPECT_EQ(delay.getWetMuted(), 1.0);
    // The tag is looked up by its hash and carries the stage's own object name as prefix.
    EXPECT_STREQ(stage.resolveTag(Runtime::hashString("p_obj-49/p_obj-24/del")), "p_obj-49/p_obj-24/del");
}

TEST(FeedbackDelayStage, MutedStageIsABitExactCopy)
{
    const std::vector<std::vector<double>> mutingLists = { {}, { 1, 12000, 0.5 }, { std::nan(""), 500 } };
    // Variant 0 sends no list and tests the start-up state; variants 1 to 3 use the lists above in
    // order. The third of them has NaN as its mute flag, which must also end up muted.
    for (size_t variant = 0; variant <= mutingLists.size(); ++variant)
    {
        auto runner = makeStage(48000.0, 512);
        if (variant > 0)
        {
            // The stage is unmuted first, so that a mute found afterwards comes from the second
            // list and not from start-up.
            sendRoutedList(*runner, { 0, 12000, 0.5 });
            sendRoutedList(*runner, mutingLists[variant - 1]);
        }
        const bool expectMuted = variant != 1; // an empty list unmutes
        Channels input = { qmvtest::makeNoise(3000, 1), qmvtest::makeNoise(3000, 2) };
        // Adding a silent wet signal of +0.0 would turn -0.0 into +0.0. The two compare equal with
        // ==, so only the memcmp below can tell a true copy from a sum with zero.
        input[0][7] = -0.0;
        input[1][100] = -0.0;
        const Channels output = runner->run(input, 2, BlockPattern::seededRandom(4, 1, 512));
        for (int channel = 0; channel < 2; ++channel)
        {
            const bool identical =
                std::memcmp(output[channel].data(), input[channel].data(), input[channel].size() * sizeof(double)) == 0;
            EXPECT_EQ(identical, expectMuted) << "variant " << variant << " channel " << channel;
        }
    }
}

// Line delay D: 0.07 ms to the nearest whole sample. Loop delay: round(rate x 512 / 48000)
// samples, after which L's second pass through line 1 reaches output 2 at 3D + loop.
TEST(FeedbackDelayStage, DelayAndLoopInSamplesAtEachRate)
{
    struct Case
    {
        double rate;
        int64_t samples; // 3.087, 3.36, 6.174, 6.72 and 13.44 rounded
        int64_t loop;    // 470.4, 512, 940.8, 1024 and 2048 rounded
    };
    const Case cases[] = {
        { 44100, 3, 470 }, { 48000, 3, 512 }, { 88200, 6, 941 }, { 96000, 7, 1024 }, { 192000, 13, 2048 }
    };
    for (const Case& c : cases)
    {
        auto runner = makeStage(c.rate, 512);
        // The huge cutoff drives the low-pass coefficient to its upper limit, so an echo stays
        // practically one sample wide, and gain 1 keeps its height readable.
        sendRoutedList(*runner, { 0, 1.0e7, 1.0 });
        const size_t length = 3000;
        const Channels input = { qmvtest::makeImpulse(length), std::vector<double>(length, 0.0) };
        const Channels output = runner->run(input, 2, BlockPattern::fixed(512));
        // The impulse goes in on L, so output 2 carries echoes only. The first is about -0.5, well
        // over the 0.1 threshold, while the low-pass tail of about 5e-6 behind it stays far below.
        EXPECT_EQ(qmvtest::firstNonZeroIndex(output[1], 0.1), c.samples) << c.rate;
        // The search restarts one sample after the first echo, and c.samples + 1 is added back to
        // turn the result into an index of the whole output. At 44.1 kHz the next echo is due at 3
        // x 3 + 470 = 479.
        std::vector<double> afterFirstEcho(output[1].begin() + c.samples + 1, output[1].end());
        EXPECT_EQ(qmvtest::firstNonZeroIndex(afterFirstEcho, 0.1) + c.samples + 1, 3 * c.samples + c.loop) << c.rate;
        // This echo has crossed a line three times, and each crossing inverts and halves it:
        // (-0.5)^3 = -0.125.
        EXPECT_NEAR(output[1][static_cast<size_t>(3 * c.samples + c.loop)], -0.125, 1e-4) << c.rate;
    }
}

TEST(FeedbackDelayStage, ImpulseResponseFollowsTheCrossFedLines)
{
    const double rate = 48000.0;
    const int64_t d = 3;
    const int64_t loop = StereoFeedbackDelay::crossFeedDelayFor(rate);
    // The expected echo positions and the choice of signal length build on this value, so the test
    // stops here if it differs.
    ASSERT_EQ(loop, 512);
    const int64_t length = 4000;

    for (int input = 0; input < 2; ++input)
    {
        auto runner = makeStage(rate, 512);
        sendRoutedList(*runner, { 0, 1.0e7, 1.0 });
        Channels signal(2, std::vector<double>(length, 0.0));
        signal[input][0] = 1.0;
        const Channels output = runner->run(signal, 2, BlockPattern::fixed(512));

        // The one-pole low-pass at its top coefficient passes 0.99999 and smears 1e-5.
        const double a0 = runner->stageAs<FeedbackDelayStage>().getDelay().getLowpassCoefficient();
        // An exact comparison is right because the coefficient is clamped to this constant rather
        // than computed near it.
        ASSERT_EQ(a0, 0.99999);
        // The low-pass sits on the way to the outputs, outside the feedback path, so each echo is
        // scaled by a0 once however many times it has gone round. The dry term at time 0 is not
        // filtered. The tail left out of the expectation is at most about 0.5 x 1e-5, which fits
        // the tolerance.
        Channels expected(2, std::vector<double>(length, 0.0));
        for (const Term& term : impulseTerms(input, d, loop, 1.0, 0.5, length))
            if (term.time < length)
                expected[term.output][term.time] += term.time == 0 ? term.amplitude : term.amplitude * a0;
        for (int channel = 0; channel < 2; ++channel)
            for (int64_t i = 0; i < length; ++i)
                ASSERT_NEAR(output[channel][i], expected[channel][i], 1e-5)
                    << "impulse on " << input << ", output " << channel << ", sample " << i;
    }

    // Where the loop first shows: L's second pass through line 1 reaches output 2 at 3D + loop.
    const std::vector<Term> terms = impulseTerms(0, d, loop, 1.0, 0.5, length);
    // The indexing below needs four terms: the dry signal and three echoes.
    ASSERT_GE(terms.size(), 4u);
    EXPECT_EQ(terms[1].output, 1);
    EXPECT_EQ(terms[1].time, d);
    EXPECT_EQ(terms[1].amplitude, -0.5);
    EXPECT_EQ(terms[2].output, 0);
    EXPECT_EQ(terms[2].time, 2 * d);
    EXPECT_EQ(terms[2].amplitude, 0.25);
    EXPECT_EQ(terms[3].output, 1);
    EXPECT_EQ(terms[3].time, 3 * d + loop);
    EXPECT_EQ(terms[3].amplitude, -0.125);
}

TEST(FeedbackDelayStage, LowPassCoefficient)
{
    struct Case
    {
        double rate;
        double cutoff;
        double a0;
    };
    const double pi2 = 6.283185307179586;
    // The first two rows lie inside the limits; 1000 Hz at 48 kHz gives about 0.123. A cutoff of 0
    // would give a coefficient of 0 and 1e9 Hz would give 1, so these two rows land on the lower
    // and upper clamp.
    const Case cases[] = { { 44100, 12000, 1.0 - std::exp(-pi2 * 12000.0 / 44100.0) },
                           { 48000, 1000, 1.0 - std::exp(-pi2 * 1000.0 / 48000.0) },
                           { 48000, 0, 0.00001 },
                           { 48000, 1.0e9, 0.99999 } };
    for (const Case& c : cases)
    {
        auto runner = makeStage(c.rate, 256);
        sendRoutedList(*runner, { 0, c.cutoff, 0.5 });
        // One silent block is run before the coefficient is read, which also lets the start clocks
        // arrive, so the value is the one in force after they have been handled.
        runner->run({ std::vector<double>(256, 0.0), std::vector<double>(256, 0.0) }, 2, BlockPattern::fixed(256));
        EXPECT_DOUBLE_EQ(runner->stageAs<FeedbackDelayStage>().getDelay().getLowpassCoefficient(), c.a0) << c.cutoff;
    }
}

// At 48 kHz the loop (512 samples) is as long as the longest block; at 44.1 kHz
// (470) blocks of 512 are longer than the loop and must still give the same output.
TEST(FeedbackDelayStage, OutputDoesNotDependOnHowBlocksAreCut)
{
    const size_t length = 20000;
    const Channels input = { qmvtest::makeNoise(length, 21), qmvtest::makeNoise(length, 22) };
    // The cuts include blocks of one sample and an alternation of 1 and 511, which moves the block
    // edges against the loop's wrap-around.
    const BlockPattern patterns[] = { BlockPattern::fixed(512), BlockPattern::seededRandom(8, 1, 512),
                                      BlockPattern::alternating(1, 511), BlockPattern::fixed(64),
                                      BlockPattern::fixed(1) };
    for (double rate : { 48000.0, 44100.0 })
    {
        Channels reference;
        for (const BlockPattern& pattern : patterns)
        {
            auto runner = makeStage(rate, 512);
            sendRoutedList(*runner, { 0, 12000, 0.707946 });
            const Channels output = runner->run(input, 2, pattern);
            // The first pattern supplies the reference and the later ones must match it exactly,
            // with no tolerance: the cut may not even change the rounding.
            if (reference.empty())
                reference = output;
            else
                EXPECT_EQ(output, reference) << rate;
        }
        ASSERT_FALSE(reference.empty());
        // A muted stage would copy its input under every pattern and pass the comparisons above,
        // so this makes sure that echoes were present.
        EXPECT_NE(reference[0], input[0]);
    }
}

TEST(FeedbackDelayStage, RoutedListKeepsCutoffAndGainThatAreNotFinite)
{
    auto runner = makeStage(48000.0, 512);
    // Finite values are set first, with the mute on, so the next list has something to keep and a
    // flag to change.
    sendRoutedList(*runner, { 1, 12000, 0.5 });
    // Items are judged one by one: the finite 0 still unmutes although the cutoff and gain beside
    // it are refused.
    sendRoutedList(*runner, { 0, std::nan(""), std::numeric_limits<double>::infinity() });
    const StereoFeedbackDelay& delay = runner->stageAs<FeedbackDelayStage>().getDelay();
    EXPECT_EQ(delay.getWetMuted(), 0.0);
    EXPECT_EQ(delay.getLowpassCutoff(), 12000.0);
    EXPECT_EQ(delay.getOutputGain(), 0.5);
}

TEST(FeedbackDelayStage, RateChangeClearsLinesAndLoop)
{
    auto runner = makeStage(48000.0, 512);
    sendRoutedList(*runner, { 0, 12000, 0.707946 });
    // Noise longer than the lines and the loop leaves all of them filled before the rate changes.
    runner->run({ qmvtest::makeNoise(5000, 31), qmvtest::makeNoise(5000, 32) }, 2, BlockPattern::fixed(512));

    // Preparing again at another rate also gives the loop its new length, 44100 x 512 / 48000 =
    // 470.4, rounded to 470.
    runner->prepare(44100.0, 512);
    EXPECT_EQ(runner->stageAs<FeedbackDelayStage>().getDelay().getCrossFeedDelay(), 470);
    const Channels output =
        runner->run({ std::vector<double>(4000, 0.0), std::vector<double>(4000, 0.0) }, 2, BlockPattern::fixed(512));
    // The input is silent, so a sample left over from the noise would show up here. The 4000
    // samples go round the 470-sample loop more than eight times, which gives old contents time to
    // come out.
    EXPECT_EQ(qmvtest::peakAbsolute(output[0]), 0.0);
    EXPECT_EQ(qmvtest::peakAbsolute(output[1]), 0.0);
}

namespace
{

// The stage's equations sample by sample on two delay lines of its own kind: line 1 takes
// L + feedback x the loop, line 2 takes R + feedback x line 1's attenuated, inverted output, each
// output is low-passed and scaled onto the other channel, and line 2's output returns after the
// loop's delay. The cutoff changes at `switchAt`.
Channels sampleBySample(const Channels& input, double rate, double firstCutoff, double secondCutoff, int64_t switchAt,
                        double gain)
{
    // These are the values the start clocks set in the stage; the two must agree for the
    // comparison to hold.
    const double attenuation = 0.5, feedback = 1.0;
    // The delay is rounded to a whole sample, as in the stage: 0.07 ms at 192 kHz is 13.44
    // samples, taken as 13.
    const double delay = std::round(0.07 * rate / 1000.0);
    const auto loopLength = static_cast<size_t>(StereoFeedbackDelay::crossFeedDelayFor(rate));
    // The clamp has to match the stage's, since at a very low or high cutoff it decides the
    // coefficient.
    const auto coefficient = [rate](double cutoff) {
        const double a = 1.0 - std::exp(-6.283185307179586 * cutoff / rate);
        return std::min(0.99999, std::max(0.00001, a));
    };

    qmvtest::FakeEngine engine;
    Runtime::PatchDelayLine lines[2];
    for (int k = 0; k < 2; ++k)
    {
        // Each line is initialised, sized for the rate, given its memory and then prepared, in
        // that order, before its first read.
        lines[k].initialize(k == 0 ? "delaytilde_25_del_bufferobj" : "delaytilde_26_del_bufferobj", k,
                            Runtime::DelaySizing::times(0.1), StereoFeedbackDelay::crossfadeTimeMs);
        lines[k].initializeObjects(rate);
        lines[k].allocateDataRef(&engine);
        lines[k].prepare(rate, &engine);
    }
    // The loop is a ring exactly as long as its delay: each slot is read first and then
    // overwritten, so a value comes back loopLength samples later.
    std::vector<double> loop(loopLength, 0.0);
    size_t position = 0;
    double y1 = 0.0, y2 = 0.0;
    Channels output(2, std::vector<double>(input[0].size()));
    for (size_t i = 0; i < input[0].size(); ++i)
    {
        const double a = coefficient(static_cast<int64_t>(i) < switchAt ? firstCutoff : secondCutoff);
        // Each line is read before the current sample is written, so the read sees past samples
        // only. Swapping the two would change what the same delay value refers to.
        const double d1 = lines[0].readCrossfaded(delay);
        lines[0].writeDelay(input[0][i] + feedback * loop[position]);
        const double x1 = attenuation * -d1;
        y1 = a * x1 + (1.0 - a) * y1;
        const double d2 = lines[1].readCrossfaded(delay);
        lines[1].writeDelay(input[1][i] + feedback * x1);
        const double x2 = attenuation * -d2;
        y2 = a * x2 + (1.0 - a) * y2;
        loop[position] = x2;
        position = (position + 1) % loopLength;
        output[0][i] = input[0][i] + gain * y2;
        output[1][i] = input[1][i] + gain * y1;
    }
    return output;
}

} // namespace

// The stage runs its lines a piece at a time; the per-sample equations on the same input give the
// same output within 1e-12, for blocks shorter and longer than the loop, single samples, random
// blocks with empty ones, and a cutoff change between blocks.
TEST(FeedbackDelayStage, BlocksGiveWhatTheEquationsGiveSampleBySample)
{
    const int64_t length = 24000;
    const Channels input = { qmvtest::makeNoise(length, 31), qmvtest::makeNoise(length, 32) };
    // Blocks of 2048 are over four times the loop at 48 and 44.1 kHz and exactly as long as it at
    // 192 kHz, so the stage must cope with reading echoes it has produced within the same block.
    const BlockPattern patterns[] = { BlockPattern::fixed(1), BlockPattern::fixed(32), BlockPattern::fixed(2048),
                                      BlockPattern::alternating(511, 1), BlockPattern::seededRandom(5, 0, 2048) };
    for (double rate : { 48000.0, 44100.0, 192000.0 })
    {
        for (const BlockPattern& pattern : patterns)
        {
            auto runner = makeStage(rate, 2048);
            sendRoutedList(*runner, { 0, 9000, 0.7 });
            // The value length means that the cutoff has not changed yet; it also makes the
            // callback send the second list once only.
            int64_t switchAt = length;
            const Channels output = runner->run(input, 2, pattern, [&](int, int64_t start) {
                // A list can only arrive between blocks, so the change falls on the first block
                // start at or after sample 12000. With blocks of 2048 that is 12288, with blocks
                // of 32 it is 12000. The start is recorded so that the reference changes at the
                // very same sample.
                if (start >= length / 2 && switchAt == length)
                {
                    sendRoutedList(*runner, { 0, 2500, 0.7 });
                    switchAt = start;
                }
            });
            const Channels expected = sampleBySample(input, rate, 9000, 2500, switchAt, 0.7);
            for (int channel = 0; channel < 2; ++channel)
            {
                double largest = 0.0;
                std::vector<double> wet(length);
                for (int64_t i = 0; i < length; ++i)
                {
                    largest = std::max(largest, std::abs(output[channel][i] - expected[channel][i]));
                    wet[i] = output[channel][i] - input[channel][i];
                }
                EXPECT_LE(largest, 1e-12) << rate << " Hz, output " << channel;
                // The wet part must reach a tenth of the input's level, or the match above would
                // say little about the delay lines.
                EXPECT_GT(qmvtest::rms(wet), 0.1 * qmvtest::rms(input[channel])) << "the echoes sound";
            }
        }
    }
}

TEST(FeedbackDelayStage, TwoStagesSideBySideGiveWhatEachGivesAlone)
{
    // The patch's two stages run side by side, their outputs summed with a third pair as they are
    // made, against each stage's own blocks and the sums taken after them; blocks of several lengths.
    const std::vector<int64_t> blocks = { 512, 512, 100, 512, 37, 512, 1, 511, 512 };
    const std::vector<double> lists[2] = { { 0, 12000, 0.707946 }, { 0, 9000, 0.354813 } };
    std::unique_ptr<StageRunner> alone[2], together[2];
    for (int k = 0; k < 2; ++k)
        for (auto* runner : { &alone[k], &together[k] })
        {
            *runner = makeStage(48000.0, 512);
            // Both copies of stage k get the same list and the same warm-up noise, so their lines,
            // loops and filters hold equal contents when the comparison begins.
            sendRoutedList(**runner, lists[k]);
            // The start clocks come with the first blocks.
            (*runner)->run({ qmvtest::makeNoise(1024, 40 + k), qmvtest::makeNoise(1024, 42 + k) }, 2,
                           BlockPattern::fixed(512));
        }

    int64_t total = 0;
    for (int64_t n : blocks)
        total += n;
    const auto size = static_cast<size_t>(total);
    const Channels inputs[2] = { { qmvtest::makeNoise(size, 51), qmvtest::makeNoise(size, 52) },
                                 { qmvtest::makeNoise(size, 53), qmvtest::makeNoise(size, 54) } };
    const Channels third = { qmvtest::makeNoise(size, 55), qmvtest::makeNoise(size, 56) };
    Channels aloneOut[2], togetherOut[2];
    for (int k = 0; k < 2; ++k)
    {
        // The buffers get their full size now because the block loop hands out raw pointers into
        // them.
        aloneOut[k] = togetherOut[k] = Channels(2, std::vector<double>(size));
    }
    Channels sums(2, std::vector<double>(size));

    int64_t at = 0;
    for (int64_t n : blocks)
    {
        const auto offset = static_cast<size_t>(at);
        // The first index is the stage and the second the channel; every pointer is moved on to
        // the current block.
        const double* in[2][2];
        double* outAlone[2][2];
        double* outTogether[2][2];
        for (int k = 0; k < 2; ++k)
            for (int c = 0; c < 2; ++c)
            {
                in[k][c] = inputs[k][c].data() + offset;
                outAlone[k][c] = aloneOut[k][c].data() + offset;
                outTogether[k][c] = togetherOut[k][c].data() + offset;
            }
        for (int k = 0; k < 2; ++k)
            alone[k]->processBlock(in[k], 2, outAlone[k], 2, n);
        // The joint call goes to the stages themselves and not through their runners, so the start
        // clocks must already have been delivered, which the warm-up run takes care of.
        FeedbackDelayStage* stages[2] = { &together[0]->stageAs<FeedbackDelayStage>(),
                                           &together[1]->stageAs<FeedbackDelayStage>() };
        const double* const* ins[2] = { in[0], in[1] };
        double* const* outs[2] = { outTogether[0], outTogether[1] };
        const double* thirdPair[2] = { third[0].data() + offset, third[1].data() + offset };
        double* summed[2] = { sums[0].data() + offset, sums[1].data() + offset };
        // One call advances both stages by n samples and writes their separate outputs as well as
        // the sums with the third pair.
        FeedbackDelayStage::processTogether(stages, ins, outs, n, thirdPair, summed);
        at += n;
    }

    for (int k = 0; k < 2; ++k)
    {
        EXPECT_EQ(togetherOut[k], aloneOut[k]) << "stage " << k;
        // This rules out a match between two stages that merely pass their input through.
        EXPECT_NE(aloneOut[k][0], inputs[k][0]) << "stage " << k;
    }
    // Floating-point addition depends on its order, so this exact comparison also fixes it: first
    // stage plus second stage, then the third pair.
    for (int c = 0; c < 2; ++c)
        for (size_t i = 0; i < size; ++i)
            ASSERT_EQ(sums[c][i], (aloneOut[0][c][i] + aloneOut[1][c][i]) + third[c][i]) << c << " at " << i;
}
