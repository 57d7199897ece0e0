// The renderer against direct convolution with a synthetic HRIR set: delay, mirroring, linearity,
// silence, the sets of each rate, layouts and block sizes.
#include "RenderSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace qmvtest;

namespace
{
constexpr double tolerance = 2e-5; // single-precision FFT work on signals of unit size

struct RendererRig
{
    explicit RendererRig(int length = 32) : set(length)
    {
        resources.add(44100, set);
        renderer.setResourceLookup(
            [this](const char* identifier, int& size) { return resources.find(identifier, size); });
    }

    SyntheticHrirSet set;
    SyntheticResources resources;
    binauralrenderer renderer;
};

Channels impulse(int speaker, std::size_t at, std::size_t length)
{
    Channels inputs = silence(6, length);
    inputs[static_cast<std::size_t>(speaker)][at] = 1.0;
    return inputs;
}
} // namespace

// Each speaker alone: its ear pair carries the response of its direction, half a block late
// and at half level; the other pairs stay silent.
TEST(BinauralRenderer, ADiracOnOneSpeakerComesOutAsItsResponsePairHalfABlockLate)
{
    struct Case
    {
        int sphere, contour;
    };
    for (const Case layout : { Case { 1, 1 }, Case { 0, 0 }, Case { 2, 2 }, Case { 2, 0 } })
        for (int speaker = 0; speaker < 6; ++speaker)
        {
            RendererRig rig;
            rig.renderer.prepare(44100.0, 256);
            rig.renderer.setlayout(3 * layout.sphere + layout.contour + 4);
            const auto inputs = impulse(speaker, 0, 1024);
            const auto outputs = renderBlocks(rig.renderer, inputs);
            const auto speakers = layoutSpeakers(layout.sphere, layout.contour);
            const auto expected = expectedEars(rig.set, speakers, inputs, 128, 1.0);
            EXPECT_LT(largestDifference(outputs, expected), tolerance)
                << "layout " << layout.sphere << "/" << layout.contour << " speaker " << speaker;
            // The expected pair itself: the response starts exactly at the latency.
            const int d = SyntheticHrirSet::direction(std::abs(speakers[static_cast<std::size_t>(speaker)].azimuth),
                                                      speakers[static_cast<std::size_t>(speaker)].elevation);
            const bool onLeft = speaker % 2 == 0;
            const auto pair = static_cast<std::size_t>(2 * (speaker / 2));
            EXPECT_NEAR(outputs[pair][128], 0.5 * rig.set.response(d, onLeft, 0), tolerance);
            EXPECT_NEAR(outputs[pair + 1][128], 0.5 * rig.set.response(d, !onLeft, 0), tolerance);
            EXPECT_NEAR(outputs[pair][127], 0.0, tolerance);
        }
}

TEST(BinauralRenderer, NoiseOnAllSpeakersEqualsTheSumOfTheirConvolutions)
{
    RendererRig rig(100);
    rig.renderer.prepare(44100.0, 512);
    rig.renderer.setlayout(8);
    const auto inputs = noise(6, 4096, 7);
    const auto outputs = renderBlocks(rig.renderer, inputs);
    const auto expected = expectedEars(rig.set, layoutSpeakers(1, 1), inputs, 256, 1.0);
    EXPECT_LT(largestDifference(outputs, expected), 10 * tolerance * peak(expected));
}

TEST(BinauralRenderer, IsLinear)
{
    // One renderer per run: a re-prepare keeps the running history and tails.
    const auto render = [](const Channels& inputs) {
        RendererRig rig;
        rig.renderer.prepare(44100.0, 128);
        rig.renderer.setlayout(5);
        return renderBlocks(rig.renderer, inputs);
    };
    const auto a = noise(6, 1024, 1);
    const auto b = noise(6, 1024, 2);
    Channels mix = silence(6, 1024);
    for (std::size_t c = 0; c < 6; ++c)
        for (std::size_t n = 0; n < 1024; ++n)
            mix[c][n] = 2.0 * a[c][n] - 0.5 * b[c][n];

    const auto outA = render(a);
    const auto outB = render(b);
    const auto outMix = render(mix);
    Channels combined = silence(6, 1024);
    for (std::size_t c = 0; c < 6; ++c)
        for (std::size_t n = 0; n < 1024; ++n)
            combined[c][n] = 2.0 * outA[c][n] - 0.5 * outB[c][n];
    EXPECT_LT(largestDifference(outMix, combined), 10 * tolerance * peak(combined));
}

TEST(BinauralRenderer, ZeroInGivesExactlyZeroOut)
{
    RendererRig rig;
    rig.renderer.prepare(44100.0, 64);
    rig.renderer.setlayout(12);
    const auto outputs = renderBlocks(rig.renderer, silence(6, 640));
    EXPECT_EQ(peak(outputs), 0.0);
}

TEST(BinauralRenderer, WithoutALayoutOrASetEveryOutputIsZero)
{
    RendererRig rig;
    rig.renderer.prepare(44100.0, 64); // set, but no layout yet
    Channels outputs = silence(6, 64);
    for (auto& channel : outputs)
        channel.assign(64, 9.0);
    std::vector<double*> out;
    for (auto& channel : outputs)
        out.push_back(channel.data());
    const auto inputs = noise(6, 64, 3);
    std::vector<const double*> in;
    for (auto& channel : inputs)
        in.push_back(channel.data());
    rig.renderer.process(in.data(), 6, out.data(), 6);
    EXPECT_EQ(peak(outputs), 0.0);

    binauralrenderer never; // 22050 Hz has no set and none was loaded before
    never.setResourceLookup([&rig](const char* id, int& size) { return rig.resources.find(id, size); });
    never.prepare(22050.0, 64);
    never.setlayout(8);
    EXPECT_FALSE(never.isActive());
    EXPECT_EQ(peak(renderBlocks(never, noise(6, 256, 4))), 0.0);
}

// Each supported rate brings its own set; a rate without one keeps the last and scales by 44100 / rate.
TEST(BinauralRenderer, ARateChangeLoadsThatRatesSetAndScalesTheOutput)
{
    SyntheticHrirSet set44(32, 11), set48(40, 12);
    SyntheticResources resources;
    resources.add(44100, set44);
    resources.add(48000, set48);
    binauralrenderer renderer;
    renderer.setResourceLookup([&resources](const char* id, int& size) { return resources.find(id, size); });
    const auto inputs = impulse(0, 3, 1024);

    struct Case
    {
        double rate;
        const SyntheticHrirSet* set;
        double scale;
        const char* name;
    };
    for (const Case c :
         { Case { 44100.0, &set44, 1.0, "hrtf_44100_bino" },
           Case { 48000.0, &set48, 44100.0 / 48000.0, "hrtf_48000_bino" },
           Case { 22050.0, &set48, 2.0, "hrtf_48000_bino" }, Case { 44100.0, &set44, 1.0, "hrtf_44100_bino" } })
    {
        renderer.prepare(c.rate, 256);
        renderer.setlayout(8);
        EXPECT_EQ(renderer.getHrirSet().name, c.name);
        EXPECT_EQ(static_cast<int>(renderer.getHrirSet().length()), c.set->length());
        const auto outputs = renderBlocks(renderer, inputs);
        const auto expected = expectedEars(*c.set, layoutSpeakers(1, 1), inputs, 128, c.scale);
        EXPECT_LT(largestDifference(outputs, expected), tolerance * c.scale) << c.rate;
    }
}

TEST(BinauralRenderer, ASetThatFailsToLoadLeavesTheCurrentOneInUse)
{
    RendererRig rig;
    std::string broken = rig.set.bytes().substr(0, 1000);
    rig.renderer.prepare(44100.0, 128);
    rig.renderer.setResourceLookup([&broken](const char*, int& size) {
        size = static_cast<int>(broken.size());
        return broken.data();
    });
    testing::internal::CaptureStdout();
    rig.renderer.prepare(44100.0, 128);
    const auto report = testing::internal::GetCapturedStdout();
    EXPECT_NE(report.find("Error in "), std::string::npos);
    EXPECT_TRUE(rig.renderer.getHrirSet().valid);
    rig.renderer.setlayout(8);
    const auto inputs = impulse(0, 0, 512);
    EXPECT_LT(largestDifference(renderBlocks(rig.renderer, inputs),
                                expectedEars(rig.set, layoutSpeakers(1, 1), inputs, 64, 1.0)),
              tolerance);
}

// Block sizes whose FFT size would leave less than half a block past the block, and odd sizes.
TEST(BinauralRenderer, BlockSizesThatAreNoPowerOfTwoStillConvolveExactly)
{
    struct Case
    {
        int block;
        int length;
        int renderedBlock;
    };
    for (const Case c : { Case { 1000, 24, 1000 }, Case { 1536, 512, 1536 }, Case { 511, 32, 512 }, Case { 1, 8, 2 },
                          Case { 6, 8, 6 } })
    {
        RendererRig rig(c.length);
        rig.renderer.prepare(44100.0, c.block);
        rig.renderer.setlayout(8);
        ASSERT_EQ(rig.renderer.blockSize(), c.renderedBlock);
        EXPECT_GE(rig.renderer.getFftSize(), c.renderedBlock + c.length);
        const auto length = static_cast<std::size_t>(c.renderedBlock * 8);
        const auto inputs = noise(6, length, 5);
        const auto expected =
            expectedEars(rig.set, layoutSpeakers(1, 1), inputs, static_cast<std::size_t>(c.renderedBlock / 2), 1.0);
        EXPECT_LT(largestDifference(renderBlocks(rig.renderer, inputs), expected), 20 * tolerance * peak(expected))
            << c.block;
    }
}

TEST(BinauralRenderer, ExtraOutputsAreZeroAndMissingInputsAddNothing)
{
    RendererRig rig;
    rig.renderer.prepare(44100.0, 128);
    rig.renderer.setlayout(8);
    Channels inputs = noise(6, 1024, 9);
    Channels fewer(inputs.begin(), inputs.begin() + 3);
    Channels outputs = silence(8, 1024);
    for (auto& channel : outputs)
        channel.assign(1024, 5.0);
    std::vector<const double*> in(3);
    std::vector<double*> out(8);
    for (std::size_t start = 0; start < 1024; start += 128)
    {
        for (std::size_t c = 0; c < 3; ++c)
            in[c] = fewer[c].data() + start;
        for (std::size_t c = 0; c < 8; ++c)
            out[c] = outputs[c].data() + start;
        rig.renderer.process(in.data(), 3, out.data(), 8);
    }
    Channels onlyThree = inputs;
    for (std::size_t s = 3; s < 6; ++s)
        onlyThree[s].assign(1024, 0.0);
    const auto expected = expectedEars(rig.set, layoutSpeakers(1, 1), onlyThree, 64, 1.0);
    EXPECT_LT(largestDifference(Channels(outputs.begin(), outputs.begin() + 6), expected),
              10 * tolerance * peak(expected));
    EXPECT_EQ(peak(Channels(outputs.begin() + 6, outputs.end())), 0.0);
}

TEST(BinauralRenderer, LayoutsOutsideTheTableAndRepeatsChangeNothing)
{
    binauralrenderer renderer;
    renderer.setlayout(12);
    const auto azimuths = renderer.speakerAzimuths();
    for (const int index : { 12, 0, 3, 13, -5, 1000 })
    {
        renderer.setlayout(index);
        EXPECT_EQ(renderer.getLayout(), 12) << index;
        EXPECT_EQ(renderer.speakerAzimuths(), azimuths);
    }
    renderer.setlayout(4);
    EXPECT_EQ(renderer.getLayout(), 4);
    EXPECT_FLOAT_EQ(renderer.speakerAzimuths()[0], static_cast<float>(45.0 * SyntheticHrirSet::pi / 180.0));
    EXPECT_FLOAT_EQ(renderer.speakerElevations()[2], static_cast<float>(-5.0 * SyntheticHrirSet::pi / 180.0));
}

// The frames of a hop use the layout of that hop: after a change, a speaker's earlier input
// still rings out through the old direction's tail while new input takes the new direction.
TEST(BinauralRenderer, ALayoutChangeKeepsHistoryAndTails)
{
    RendererRig rig(64);
    rig.renderer.prepare(44100.0, 256);
    rig.renderer.setlayout(4);
    const auto inputs = noise(6, 2048, 21);
    const auto before = expectedEars(rig.set, layoutSpeakers(0, 0), inputs, 128, 1.0);
    Channels firstHalf = silence(6, 1024);
    for (std::size_t c = 0; c < 6; ++c)
        std::copy_n(inputs[c].begin(), 1024, firstHalf[c].begin());
    const auto out1 = renderBlocks(rig.renderer, firstHalf);
    rig.renderer.setlayout(12);
    Channels secondHalf = silence(6, 1024);
    for (std::size_t c = 0; c < 6; ++c)
        std::copy_n(inputs[c].begin() + 1024, 1024, secondHalf[c].begin());
    const auto out2 = renderBlocks(rig.renderer, secondHalf);
    // The first hop after the change still carries the old layout's tail: it starts where it left off.
    const auto after = expectedEars(rig.set, layoutSpeakers(2, 2), inputs, 128, 1.0);
    for (std::size_t c = 0; c < 6; ++c)
    {
        EXPECT_NEAR(out1[c][1023], before[c][1023], 10 * tolerance);
        // Once old input has left frames and tails, the new layout alone remains.
        for (std::size_t n = 1024 + 512; n < 2048; ++n)
            ASSERT_NEAR(out2[c][n - 1024], after[c][n], 10 * tolerance * peak(after)) << c << " " << n;
    }
}

TEST(BinauralRenderer, RatesThatAreNoNumberRenderNothing)
{
    for (const double rate : { std::numeric_limits<double>::quiet_NaN(), -48000.0, 0.0, 1e300 })
    {
        RendererRig rig;
        rig.renderer.prepare(rate, 64);
        rig.renderer.setlayout(8);
        EXPECT_FALSE(rig.renderer.isActive());
        EXPECT_EQ(peak(renderBlocks(rig.renderer, noise(6, 256, 4))), 0.0);
    }
}
