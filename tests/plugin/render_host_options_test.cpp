// The render tool's host options together in one render, as a host mixes them: random block
// lengths with empty blocks, a mono input, a parameter change, a MIDI controller, the host's bypass
// and a state restore during playback. Each option must be heard where it acts, against renders
// that leave it out and the plug-in's own bypass (the input delayed by the latency, bit for bit).
#include "RenderTool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <regex>
#include <string>

using qmvtest::Channels;
using qmvtest::Render;
using qmvtest::render;

namespace
{

constexpr double rate = 44100.0;
constexpr int64_t maxBlock = 256;
constexpr int64_t frames = 52920;     // 1.2 s
constexpr int64_t settingsDip = 4410; // 100 ms down to 0.6 of the level
constexpr int64_t bypassFade = 1323;  // 30 ms
// Where the options act.
constexpr int64_t sphereAt = 2000;
constexpr int64_t contourAt = 20000;
constexpr int64_t hostBypassOn = 28000;
constexpr int64_t hostBypassOff = 36000;
constexpr int64_t stateAt = 44000;

const std::string common =
    "--seconds 1.2 --rate 44100 --block 256 --random-blocks 5 --mono --signal noise --level 0.1 ";

// The output level while a settings change dips it, x samples after the change.
double dipAt(int64_t x)
{
    return 1.0 - 0.4 * std::clamp(static_cast<double>(x) / static_cast<double>(settingsDip), 0.0, 1.0);
}

// The largest |a - b * dip(t - change)| over [from, to).
double dipError(const Channels& a, const Channels& b, int64_t change, int64_t from, int64_t to)
{
    double largest = 0.0;
    for (size_t c = 0; c < 2; ++c)
        for (int64_t t = from; t < to; ++t)
            largest = std::max(
                largest, std::fabs(a[c][static_cast<size_t>(t)] - b[c][static_cast<size_t>(t)] * dipAt(t - change)));
    return largest;
}

double largestDifference(const Channels& a, const Channels& b, int64_t from, int64_t to)
{
    double largest = 0.0;
    for (size_t c = 0; c < 2; ++c)
        for (int64_t t = from; t < to; ++t)
            largest = std::max(
                largest, std::fabs(static_cast<double>(a[c][static_cast<size_t>(t)]) - b[c][static_cast<size_t>(t)]));
    return largest;
}

int64_t lineNumber(const std::string& log, const std::string& pattern)
{
    std::smatch match;
    if (!std::regex_search(log, match, std::regex(pattern)))
        return -1;
    return std::stoll(match[1]);
}

class RenderHostOptions : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // A session saved with SPHERE 2, CONTOUR 0 (where the render has moved them by then) and bypass on.
        const std::string state = std::string(QMV_TEST_OUTPUT_DIR) + "/options_state.bin";
        render("options_state_source", "--seconds 0.1 --sphere 2 --contour 0 --bypass 1 --save-state '" + state + "'");
        dry = render("options_dry", common + "--bypass 1");
        base = render("options_base", common);
        sphereOnly = render("options_sphere", common + "--set SPHERE=2@" + std::to_string(sphereAt));
        all = render("options_all", common + "--set SPHERE=2@" + std::to_string(sphereAt) + " --midi-cc 2=0@"
                                        + std::to_string(contourAt) + " --host-bypass 1@" + std::to_string(hostBypassOn)
                                        + " --host-bypass 0@" + std::to_string(hostBypassOff) + " --state-in '" + state
                                        + "' --state-at " + std::to_string(stateAt) + " --check");
    }

    void SetUp() override
    {
        for (const Render* r : { &dry, &base, &sphereOnly, &all })
        {
            ASSERT_EQ(r->audio.size(), 2u);
            ASSERT_EQ(r->audio[0].size(), static_cast<size_t>(frames));
        }
    }

    static inline Render dry, base, sphereOnly, all;
};

TEST_F(RenderHostOptions, TheRunReportsItsLatencyAndCostAndNoWarning)
{
    EXPECT_EQ(lineNumber(all.log, "qmv-latency samples=([0-9]+) rate=44100 max_block=256\n"), all.latency);
    EXPECT_GT(lineNumber(all.log,
                         "qmv-cost cpu_per_audio_second=[0-9.e+-]+ process_cpu_s=[0-9.e+-]+ audio_s=[0-9.e+-]+ "
                         "blocks=([0-9]+) prepare_cpu_s=[0-9.e+-]+ prepare_wall_s=[0-9.e+-]+\n"),
              0);
    // The tool's own clock cost, in whole nanoseconds before the fraction.
    EXPECT_GE(lineNumber(all.log, "qmv-clock-cost per_block_s=[0-9.e+-]+ process_share=([0-9]+)[0-9.e+-]*\n"), 0)
        << all.log;
    EXPECT_EQ(all.log.find("warning"), std::string::npos) << all.log;
}

// The block load leaves the first second out: a render of one second or less measures no block,
// 2 s at 48 kHz in blocks of 64 measure the 750 that start at sample 48000 or later.
TEST(RenderBlockLoad, CountsTheBlocksAfterTheFirstSecond)
{
    const std::string numbers = "median=[0-9.e+-]+ p99=[0-9.e+-]+ p999=[0-9.e+-]+ max=[0-9.e+-]+ late=[0-9]+ ";
    const Render oneSecond = render("block_load_1s", "--seconds 1 --block 64 --signal noise");
    EXPECT_EQ(lineNumber(oneSecond.log, "qmv-block-load " + numbers + "blocks=([0-9]+)\n"), 0) << oneSecond.log;
    const Render twoSeconds = render("block_load_2s", "--seconds 2 --block 64 --signal noise");
    EXPECT_EQ(lineNumber(twoSeconds.log, "qmv-block-load " + numbers + "blocks=([0-9]+)\n"), 750) << twoSeconds.log;
}

// Lengths uniform in 0..256 average 128: about twice the 207 blocks of fixed 256-sample blocks.
TEST_F(RenderHostOptions, RandomBlocksCutTheInputIntoMoreShorterBlocks)
{
    const int64_t blocks = lineNumber(all.log, "qmv-cost [^\n]* blocks=([0-9]+)");
    EXPECT_GT(blocks, 330) << all.log;
    EXPECT_LT(blocks, 500) << all.log;
}

// The dry render is the input delayed by the latency: with --mono both sides carry the first
// channel (the generated noise is independent per channel), at the noise's RMS of 0.1.
TEST_F(RenderHostOptions, AMonoInputOfNoiseAtTheGivenLevelFeedsBothSides)
{
    double energy = 0.0;
    float largest = 0.0f;
    for (size_t t = static_cast<size_t>(all.latency); t < static_cast<size_t>(frames); ++t)
    {
        ASSERT_EQ(dry.audio[0][t], dry.audio[1][t]) << t;
        energy += static_cast<double>(dry.audio[0][t]) * dry.audio[0][t];
        largest = std::max(largest, std::fabs(dry.audio[0][t]));
    }
    const double rms = std::sqrt(energy / static_cast<double>(frames - all.latency));
    EXPECT_NEAR(rms, 0.1, 0.005);
    EXPECT_LE(largest, 0.1f * std::sqrt(3.0f) + 1e-6f);
}

// --set reaches the plug-in with the block that holds its sample: from that block's start the
// output dips as the settings change does, then the new SPHERE is heard.
TEST_F(RenderHostOptions, AParameterChangeActsFromTheStartOfItsBlock)
{
    int64_t change = -1;
    for (int64_t start = sphereAt; start > sphereAt - maxBlock && change < 0; --start)
        if (dipError(all.audio, base.audio, start, 0, start + settingsDip) <= 1e-6)
            change = start;
    ASSERT_GE(change, 0) << "no block start before sample " << sphereAt << " where the dip begins";
    EXPECT_GT(largestDifference(all.audio, base.audio, change + settingsDip, contourAt), 1e-3)
        << "the new SPHERE is heard";
}

// A controller acts at its own sample: CONTOUR 0 by controller 2 dips the output from there on.
TEST_F(RenderHostOptions, AMidiControllerActsAtItsSample)
{
    EXPECT_LE(dipError(all.audio, sphereOnly.audio, contourAt, 0, contourAt + settingsDip), 1e-6);
    EXPECT_GT(largestDifference(all.audio, sphereOnly.audio, contourAt + settingsDip, hostBypassOn), 1e-3)
        << "the new CONTOUR is heard";
}

// The host's bypass passes the delayed input once its fade is over, until it is switched off.
TEST_F(RenderHostOptions, TheHostsBypassPassesTheDelayedInputWhileOn)
{
    EXPECT_EQ(largestDifference(all.audio, dry.audio, hostBypassOn + bypassFade, hostBypassOff - maxBlock), 0.0);
    EXPECT_GT(largestDifference(all.audio, dry.audio, hostBypassOff + bypassFade, stateAt - maxBlock), 1e-3)
        << "processed again after the host's bypass";
}

// The restored session has the plug-in's own bypass on: from the restore on, the delayed input.
TEST_F(RenderHostOptions, AStateRestoredDuringPlaybackTakesEffectThere)
{
    EXPECT_GT(largestDifference(all.audio, dry.audio, hostBypassOff + bypassFade, stateAt - maxBlock), 1e-3)
        << "not bypassed before the restore";
    EXPECT_EQ(largestDifference(all.audio, dry.audio, stateAt + maxBlock + bypassFade, frames), 0.0);
}

} // namespace
