// The renderer on the sets the build embeds, found the way the plug-in finds them.
#include "binaural/BinauralRenderer.h"
#include "resources/EmbeddedResources.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
constexpr double pi = 3.14159265358979323846;
}

TEST(EmbeddedHrirSets, EveryRateLoadsItsSet)
{
    setHrirResourceLookup(&findEmbeddedResource);
    for (const int rate : { 44100, 48000, 88200, 96000, 192000 })
    {
        binauralrenderer renderer;
        renderer.prepare(rate, 512);
        EXPECT_TRUE(renderer.getHrirSet().valid) << rate;
        EXPECT_EQ(renderer.getHrirSet().name, "hrtf_" + std::to_string(rate) + "_bino");
        EXPECT_GE(renderer.getFftSize(), 512 + static_cast<int>(renderer.getHrirSet().length()));
    }
}

// A Dirac on the front left speaker of layout 8 (+63 degrees) and on its mirror image.
TEST(EmbeddedHrirSets, ADiracComesOutAsTheMeasuredPairOfItsDirection)
{
    setHrirResourceLookup(&findEmbeddedResource);
    for (const int speaker : { 0, 1 })
    {
        binauralrenderer renderer;
        renderer.prepare(48000.0, 512);
        renderer.setlayout(8);
        const auto& set = renderer.getHrirSet();
        const int d = set.hririndex(static_cast<float>(63.0 * pi / 180.0), 0.0f);
        ASSERT_GE(d, 0);
        const auto length = set.length();

        const std::size_t total = 512 * (2 + (length + 511) / 512);
        std::vector<std::vector<double>> in(6, std::vector<double>(total, 0.0)), out = in;
        in[static_cast<std::size_t>(speaker)][0] = 1.0;
        for (std::size_t start = 0; start < total; start += 512)
        {
            const double* i[6];
            double* o[6];
            for (std::size_t c = 0; c < 6; ++c)
            {
                i[c] = in[c].data() + start;
                o[c] = out[c].data() + start;
            }
            renderer.process(i, 6, o, 6);
        }
        const double scale = 0.5 * 44100.0 / 48000.0;
        const auto& toLeft = speaker == 0 ? set.left : set.right;
        const auto& toRight = speaker == 0 ? set.right : set.left;
        for (std::size_t n = 0; n < total; ++n)
        {
            const bool inResponse = n >= 256 && n - 256 < length;
            const double left = inResponse ? scale * toLeft(static_cast<std::size_t>(d), n - 256) : 0.0;
            const double right = inResponse ? scale * toRight(static_cast<std::size_t>(d), n - 256) : 0.0;
            ASSERT_NEAR(out[0][n], left, 1e-5) << n;
            ASSERT_NEAR(out[1][n], right, 1e-5) << n;
            for (std::size_t c = 2; c < 6; ++c)
                ASSERT_EQ(out[c][n], 0.0);
        }
    }
}
