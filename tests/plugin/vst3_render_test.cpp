// The built VST3 as a host loads it, through the render tool: the same sound at every host buffer
// size, settings that switch only where the dip reaches its bottom, and both bypasses passing the
// input delayed by the reported latency.
#include "RenderTool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <vector>

using qmvtest::Channels;
using qmvtest::largestDifference;
using qmvtest::outputPath;
using qmvtest::Render;
using qmvtest::render;
using qmvtest::writeFloatWav;

// A real-time pass at small buffers and an offline bounce at large ones null: with the limiter at
// work (noise at RMS 0.3) and at rest (RMS 0.02), every host buffer size gives the 512-buffer render
// within 1e-6, and the same reported latency; at 48 kHz and at 44.1 kHz, whose patch block (470
// samples) no power-of-two buffer divides.
TEST(Vst3Render, EveryHostBufferSizeGivesTheSameSound)
{
    const char* buffers[] = { "--block 1",
                              "--block 3",
                              "--block 64",
                              "--block 100",
                              "--block 4096",
                              "--block 512 --random-blocks 7",
                              "--block 4096 --random-blocks 11" };
    struct Case
    {
        const char* rate;
        const char* level;
    };
    for (const Case c : { Case { "48000", "0.3" }, Case { "48000", "0.02" }, Case { "44100", "0.3" } })
    {
        SCOPED_TRACE(std::string(c.rate) + " Hz, noise at RMS " + c.level);
        const std::string signal =
            std::string("--seconds 0.6 --signal noise --rate ") + c.rate + " --level " + c.level + " ";
        const Render reference = render("null_512", signal + "--block 512");
        for (const char* buffer : buffers)
        {
            SCOPED_TRACE(buffer);
            const Render other = render("null_other", signal + buffer);
            EXPECT_EQ(other.latency, reference.latency);
            const double difference = largestDifference(other.audio, reference.audio);
            EXPECT_LE(difference, 1e-6);
            std::cout << "[ null ] " << c.rate << " Hz, RMS " << c.level << ", " << buffer << ": largest difference "
                      << difference << ", latency " << other.latency << " (512: " << reference.latency << ")"
                      << std::endl;
        }
    }
}

// A SPHERE change (1 to 2) by host parameter or MIDI controller 1: until the dip reaches its bottom
// the output is the unchanged render times the dip, 1 - 0.4 x (t - c) / 100 ms from the change's
// sample c, within 1e-6; from there on the new settings are heard. A parameter change reaches the
// plug-in with its block; a controller change at its own sample.
TEST(Vst3Render, SettingsSwitchAtTheBottomOfTheDip)
{
    const double rate = 48000.0;
    const auto dip = static_cast<int64_t>(0.1 * rate);
    struct Buffer
    {
        int64_t length;
        int64_t offsets[10]; // inside one block (with blocks of 1: ten blocks apart)
    };
    const Buffer buffers[] = { { 1, { 0, 1, 7, 19, 31, 44, 50, 63, 200, 511 } },
                               { 64, { 0, 1, 7, 19, 31, 32, 44, 50, 62, 63 } },
                               { 512, { 0, 1, 7, 63, 200, 255, 256, 300, 450, 511 } } };
    for (const Buffer& buffer : buffers)
    {
        SCOPED_TRACE("blocks of " + std::to_string(buffer.length));
        const std::string common =
            "--seconds 0.18 --signal noise --level 0.1 --block " + std::to_string(buffer.length) + " ";
        const Render unchanged = render("switch_reference", common);
        const int64_t blockStart = (2000 / buffer.length + 1) * buffer.length;
        for (const bool byMidi : { false, true })
            for (const int64_t offset : buffer.offsets)
            {
                const int64_t at = blockStart + offset;
                SCOPED_TRACE(std::string(byMidi ? "MIDI" : "parameter") + " at sample " + std::to_string(at));
                const Render changed = render(
                    "switch_changed", common + (byMidi ? "--midi-cc 1=127@" : "--set SPHERE=2@") + std::to_string(at));
                ASSERT_EQ(changed.audio.size(), 2u);
                ASSERT_EQ(unchanged.audio.size(), 2u);
                const int64_t change = byMidi ? at : at / buffer.length * buffer.length;
                double largestError = 0.0;
                double largestChange = 0.0;
                for (size_t c = 0; c < 2; ++c)
                {
                    const auto& before = unchanged.audio[c];
                    const auto& after = changed.audio[c];
                    for (int64_t t = 0; t < static_cast<int64_t>(before.size()); ++t)
                    {
                        const double x =
                            std::clamp(static_cast<double>(t - change) / static_cast<double>(dip), 0.0, 1.0);
                        const double expected = before[static_cast<size_t>(t)] * (1.0 - 0.4 * x);
                        const double difference = std::fabs(after[static_cast<size_t>(t)] - expected);
                        if (t < change + dip)
                            largestError = std::max(largestError, difference);
                        else
                            largestChange = std::max(largestChange, difference);
                    }
                }
                EXPECT_LE(largestError, 1e-6);
                EXPECT_GT(largestChange, 1e-3) << "the new settings are heard after the switch";
            }
    }
}

// The bypass through the VST3 wrapper, set by name or by the host's bypass switch (which is the same
// parameter), mono and stereo: once the fade is over the output is the input delayed by the
// reported latency, bit for bit (a mono input on both sides); after the bypass ends, the plug-in
// sounds as if it had never been bypassed.
TEST(Vst3Render, BypassesPassTheInputDelayedByTheLatency)
{
    const uint32_t rate = 44100;
    const int64_t on = 10000;
    const int64_t off = 20000;
    const int64_t fade = rate * 30 / 1000;
    Channels input(2, std::vector<float>(30000));
    std::mt19937 random(5);
    std::uniform_real_distribution<float> noise(-0.4f, 0.4f);
    for (auto& channel : input)
        for (float& x : channel)
            x = noise(random);
    const std::string inputFile = outputPath("bypass_input");
    writeFloatWav(inputFile, input, rate);

    for (const bool mono : { false, true })
        for (const bool hostBypass : { false, true })
        {
            SCOPED_TRACE(std::string(hostBypass ? "host's bypass" : "bypass parameter")
                         + (mono ? ", mono" : ", stereo"));
            const std::string common = "--input '" + inputFile + "' --block 256 " + (mono ? "--mono " : "");
            const Render processed = render("bypass_none", common);
            const Render bypassed = render(
                "bypass_switched",
                common
                    + (hostBypass ? "--host-bypass 1@" + std::to_string(on) + " --host-bypass 0@" + std::to_string(off)
                                  : "--set bypass=1@" + std::to_string(on) + " --set bypass=0@" + std::to_string(off)));
            ASSERT_EQ(bypassed.audio.size(), 2u);
            ASSERT_EQ(processed.audio.size(), 2u);
            EXPECT_EQ(bypassed.latency, processed.latency);
            const int64_t latency = bypassed.latency;
            // Both switches reach the plug-in with the block that holds their sample.
            const int64_t onBlock = on / 256 * 256;
            const int64_t offBlock = off / 256 * 256;
            for (size_t c = 0; c < 2; ++c)
            {
                const auto& in = input[mono ? 0 : c];
                for (int64_t t = onBlock + fade; t < offBlock; ++t)
                    ASSERT_EQ(bypassed.audio[c][static_cast<size_t>(t)], in[static_cast<size_t>(t - latency)])
                        << c << " " << t;
                for (int64_t t = offBlock + fade; t < static_cast<int64_t>(in.size()); ++t)
                    ASSERT_EQ(bypassed.audio[c][static_cast<size_t>(t)], processed.audio[c][static_cast<size_t>(t)])
                        << c << " " << t;
            }
        }
}
