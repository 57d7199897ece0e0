// The hosted VST3 at every rate and buffer size a host may choose: the reported latency is where a
// click comes out and stays whatever the settings, and every buffer size gives the same sound.
#include "HostHarness.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <string>

using namespace qmvhost;

// The parameter is the sample rate in hertz.
class HostRates : public ::testing::TestWithParam<double>
{
};

TEST_P(HostRates, LatencyIsTheClicksDelayAndTheOutputIsClean)
{
    const double rate = GetParam();
    Host host;
    host.set("SPHERE", 1.0f);
    host.set("CONTOUR", 1.0f);
    host.prepare(rate, 512);
    const int latency = host.latency();
    // The look-ahead is the lower bound at every rate; where an HRIR set exists, its own delay may
    // add to it.
    EXPECT_GE(latency, lookAhead(rate));
    EXPECT_LE(latency, static_cast<int>(rate * 0.05)) << "more than 50 ms of latency";

    const size_t clickAt = 1000;
    // The search reaches 10 ms past the reported latency, 480 samples at 48 kHz, so a click that
    // comes out late is still found and fails on its position instead of being missed.
    const size_t window = static_cast<size_t>(latency) + static_cast<size_t>(rate / 100.0);
    const Channels output = host.render(click(clickAt + window + 1, clickAt));
    EXPECT_CLEAN(output);
    // Exact zero, not a tolerance: anything ahead of the click would mean sound that came before
    // its cause.
    EXPECT_EQ(peak(output, 0, clickAt), 0.0) << "output before the click";
    if (hasHrirSet(rate))
    {
        // The largest left sample marks the arrival. One sample of slack allows for a peak that
        // falls between two samples.
        EXPECT_NEAR(static_cast<double>(largestLeftAt(output, clickAt, clickAt + window + 1) - clickAt), latency, 1.0);
    }
    else
    {
        EXPECT_EQ(latency, lookAhead(rate));
        EXPECT_EQ(peak(output), 0.0) << "a rate without an HRIR set renders silence";
    }

    // Loud noise (the limiter working), then its tail: finite, no subnormal numbers, no overload.
    Channels loud = noise(static_cast<size_t>(rate / 4), 0.5, 11);
    // The tail is two seconds of silence played on the same host straight after the noise, 96000
    // samples at 48 kHz, so it contains the decay of what the noise left behind.
    const Channels tail = silence(static_cast<size_t>(rate * 2));
    const Channels loudOut = host.render(loud, fixedBlocks(512));
    const Channels tailOut = host.render(tail, fixedBlocks(512));
    EXPECT_CLEAN(loudOut);
    EXPECT_CLEAN(tailOut);
    EXPECT_LE(peak(loudOut), 1.0);
}

// The rate is cast to an integer for the name because test names can't contain a decimal point.
INSTANTIATE_TEST_SUITE_P(Rates, HostRates,
                         ::testing::Values(8000.0, 22050.0, 32000.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0,
                                           192000.0, 384000.0, 768000.0),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param)); });

// Some drivers report a standard rate a hair off (47999.9999 Hz): within 0.01 % the plug-in sounds,
// and reports its latency, exactly as at the standard rate. Further off, a rate has no HRIR set.
TEST(HostRates, RatesAHairOffTheStandardOnesSoundAsTheStandardRate)
{
    struct Case
    {
        double reported;
        double standard;
    };
    const Channels input = noise(24000, 0.3, 12);
    for (const Case c : { Case { 47999.9999, 48000.0 }, Case { 44099.9999, 44100.0 }, Case { 95999.99, 96000.0 } })
    {
        SCOPED_TRACE(testing::Message() << std::setprecision(10) << c.reported);
        Host reported;
        reported.prepare(c.reported, 512);
        Host standard;
        standard.prepare(c.standard, 512);
        EXPECT_EQ(reported.latency(), standard.latency());
        const Channels output = reported.render(input);
        // Without this check two silent renders would agree and the comparison below would prove
        // nothing.
        EXPECT_GT(peak(output), 0.01);
        EXPECT_LT(largestDifference(output, standard.render(input)), 1e-6);
    }
    // 47990 Hz is 10 Hz off, about 0.021 %, while 0.01 % of 48000 is only 4.8 Hz. The latency is
    // then the bare look-ahead and the output is silent.
    Host further;
    further.prepare(47990.0, 512);
    EXPECT_EQ(further.latency(), lookAhead(47990.0));
    EXPECT_EQ(peak(further.render(input)), 0.0);
}

// --- buffer sizes --------------------------------------------------------------------------------

namespace
{

// Built on first use and then shared, so every buffer size is measured against the same samples.
const Channels& nullInput()
{
    static const Channels input = [] {
        Channels x = noise(24000, 0.3, 5);
        return x;
    }();
    return input;
}

// Each call makes its own host, so no render inherits state from another. The maximum should be at
// least the longest block in the plan.
Channels renderAt(const BlockPlan& plan, int maximumBlock)
{
    Host host;
    host.prepare(48000.0, maximumBlock);
    return host.render(nullInput(), plan);
}

// Rendered once and kept, since every size below is compared with it.
const Channels& reference512()
{
    static const Channels output = renderAt(fixedBlocks(512), 512);
    return output;
}

} // namespace

class HostBufferSizes : public ::testing::TestWithParam<int>
{
};

TEST_P(HostBufferSizes, GiveTheSameSoundAsA512Render)
{
    const int length = GetParam();
    const Channels output = renderAt(fixedBlocks(length), length);
    EXPECT_CLEAN(output);
    EXPECT_LT(largestDifference(output, reference512()), 1e-6);
}

// The sizes include single samples, odd lengths, both neighbours of 512, and 65536, which is
// longer than the whole 24000-sample input.
INSTANTIATE_TEST_SUITE_P(Sizes, HostBufferSizes,
                         ::testing::Values(1, 2, 3, 7, 31, 64, 100, 333, 511, 512, 513, 1024, 4096, 8192, 65536));

TEST(HostBuffers, VaryingAndEmptyBlocksGiveTheSameSound)
{
    const Channels randomOutput = renderAt(randomBlocks(4096, 9), 4096);
    EXPECT_LT(largestDifference(randomOutput, reference512()), 1e-6);
    // Empty blocks come first and twice in a row, and the longest block, 2048, equals the maximum
    // announced below.
    BlockPlan alternating { { 0, 511, 1, 0, 0, 2048, 37, 300 } };
    const Channels alternatingOutput = renderAt(alternating, 2048);
    EXPECT_LT(largestDifference(alternatingOutput, reference512()), 1e-6);
}

TEST(HostBuffers, AMaximumOfZeroOrOneStillGivesFiniteSound)
{
    for (int maximum : { 0, 1 })
    {
        Host host;
        host.prepare(48000.0, maximum);
        // With a maximum of 0 the blocks still hold one sample, more than was announced. Only
        // clean output is asked for here, not equality with the reference.
        const Channels output = host.render(noise(4800, 0.3), fixedBlocks(std::max(1, maximum)));
        EXPECT_CLEAN(output);
    }
}

// The reported latency belongs to the rate: settings, bypass and the host's buffer never move it,
// and the host is told the same number the plug-in reports.
TEST(HostLatency, StaysWhateverTheSettingsBypassAndBuffers)
{
    for (double rate : { 44100.0, 96000.0, 32000.0 })
    {
        Host host;
        host.prepare(rate, 512);
        const int latency = host.latency();
        // The raw processor gives the plug-in's own figure, while host.latency() gives the one the
        // host holds; the test needs both to tell them apart.
        RawProcessor raw(host.instance());
        EXPECT_EQ(raw.latency(), latency);
        host.render(noise(static_cast<size_t>(rate / 4), 0.1), fixedBlocks(512), [&](size_t start, int) {
            // The step follows the block number through 0, 1, 2: at sample 2048, block 4, it is 1.
            // SPHERE then rises as CONTOUR falls, and bypass is on only in the middle step.
            const auto step = static_cast<float>(start / 512 % 3);
            host.set("SPHERE", step);
            host.set("CONTOUR", 2.0f - step);
            host.set("bypass", step == 1.0f ? 1.0f : 0.0f);
            // Checked inside the render, right after the changes, so a brief shift in latency
            // would be caught too.
            EXPECT_EQ(raw.latency(), latency) << rate;
        });
        for (int block : { 64, 4096, 1 })
        {
            host.prepare(rate, block);
            EXPECT_EQ(raw.latency(), latency) << rate << " block " << block;
            EXPECT_EQ(host.latency(), latency) << rate << " block " << block;
        }
        // The new rate always differs from the old one: 96000 goes to 48000, the others go to
        // 96000.
        host.prepare(rate == 96000.0 ? 48000.0 : 96000.0, 512);
        // The host's copy may need the message loop to run before it catches up. The wait ends as
        // soon as both agree, or after 100 rounds of 20 ms, about two seconds, so a lost update
        // fails the check below instead of hanging.
        for (int wait = 0; wait < 100 && host.latency() != raw.latency(); ++wait)
            runMessageLoopFor(std::chrono::milliseconds(20));
        EXPECT_EQ(host.latency(), raw.latency()) << "the host's copy after a rate change";
    }
}
