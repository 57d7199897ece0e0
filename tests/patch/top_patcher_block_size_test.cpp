// The same input gives the same output whatever the engine's block lengths: the
// top patcher on the real engine, prepared as the plug-in prepares it, with the
// limiter at work and at rest, through a settings change and a bypass fade.
#include "EngineTopPatcherRig.h"
#include "harness/SignalAnalysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace
{

using qmvtest::Channels;
using qmvtest::EngineTopPatcherRig;
using qmvtest::largestDifference;

struct Plan
{
    std::string name;
    std::vector<int64_t> blocks;
    int64_t hostMaximum;
};

TEST(TopPatcherBlockSize, EveryBlockPlanGivesTheOutputOfPatchBlocks)
{
    for (const double rate : { 48000.0, 44100.0 })
    {
        const auto length = static_cast<size_t>(rate * 0.8);
        // A SPHERE change by MIDI while the start-up's dip fades out, and a bypass
        // fade there and back, both away from any block boundary.
        qmvtest::RenderEvents events;
        events.midi = { { static_cast<int64_t>(rate * 0.2) + 7, 1, 127 } };
        events.parameters = { { static_cast<int64_t>(rate * 0.35) + 3, 0, 1.0 },
                              { static_cast<int64_t>(rate * 0.4) + 11, 0, 0.0 } };

        const Plan plans[] = {
            { "1", { 1 }, 1 },       { "3", { 3 }, 3 },          { "64", { 64 }, 64 },
            { "100", { 100 }, 100 }, { "4096", { 4096 }, 4096 }, { "random 0-700", qmvtest::randomBlocks(700, 5), 700 },
        };

        for (const double level : { 0.3, 0.02 })
        {
            SCOPED_TRACE("rate " + std::to_string(rate) + ", RMS " + std::to_string(level));
            const Channels input = qmvtest::noiseAtRms(length, level, 11);

            // The limiter's gain in the last quarter, once its start-up rise is over:
            // well below 1 at RMS 0.3, at 1 (no limiting) at RMS 0.02.
            EngineTopPatcherRig reference;
            reference.prepare(rate, 512);
            double smallestGain = 1.0;
            reference.afterBlock = [&] {
                if (reference.top().getSampleCounter() > length * 3 / 4)
                    smallestGain = std::min(smallestGain, reference.top().getLimiter().getGainTarget(0));
            };
            const Channels expected = reference.render(input, { 512 }, events);
            if (level == 0.3)
            {
                EXPECT_LT(smallestGain, 0.5) << "the limiter should be at work";
            }
            else
            {
                EXPECT_EQ(smallestGain, 1.0) << "the limiter should be at rest";
            }
            ASSERT_GT(qmvtest::rms(expected[0], length / 2), 1e-3) << "the patch should sound";

            for (const Plan& plan : plans)
            {
                EngineTopPatcherRig rig;
                rig.prepare(rate, plan.hostMaximum);
                const Channels output = rig.render(input, plan.blocks, events);
                EXPECT_LE(largestDifference(output, expected), 1e-6) << "blocks " << plan.name;
            }
        }
    }
}

} // namespace
