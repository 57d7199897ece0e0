// A restored state always takes effect: for every "SPHERE" x "CONTOUR" pair and
// "bypass" on or off, a top patcher whose state came back through the engine's
// state path sounds like one whose host parameters were set before its first
// prepare, wherever in the life cycle the state arrives.
#include "EngineTopPatcherRig.h"
#include "harness/SignalAnalysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace
{

using qmvtest::Channels;
using qmvtest::EngineTopPatcherRig;
using qmvtest::largestDifference;

constexpr double rate = 48000.0;
constexpr int64_t hostBlock = 512;

using Settings = qmvtest::TopSettings;
using qmvtest::stateOf;

void setHostParameters(EngineTopPatcherRig& rig, const Settings& s)
{
    const double now = rig.core.getCurrentTime();
    rig.core.setParameterValue(0, s.bypass, now);
    rig.core.setParameterValue(1, s.sphere, now);
    rig.core.setParameterValue(2, s.contour, now);
}

// A bypassed render turns the bypass off at 0.26 s, so the settings are heard.
qmvtest::RenderEvents bypassOffLater(const Settings& s)
{
    qmvtest::RenderEvents events;
    if (s.bypass != 0.0)
        events.parameters = { { static_cast<int64_t>(rate * 0.26), 0, 0.0 } };
    return events;
}

TEST(TopPatcherRecall, ARestoredStateSoundsAsHostParametersSetBeforeTheFirstPrepare)
{
    const auto length = static_cast<size_t>(rate * 0.45);
    const Channels input = qmvtest::noiseAtRms(length, 0.1, 21);
    const Settings other { 1.0, 2.0, 2.0 };

    std::vector<Channels> references;
    for (const double bypass : { 0.0, 1.0 })
        for (const double sphere : { 0.0, 1.0, 2.0 })
            for (const double contour : { 0.0, 1.0, 2.0 })
            {
                const Settings s { bypass, sphere, contour };
                SCOPED_TRACE("bypass " + std::to_string(bypass) + ", SPHERE " + std::to_string(sphere) + ", CONTOUR "
                             + std::to_string(contour));
                const qmvtest::RenderEvents events = bypassOffLater(s);

                EngineTopPatcherRig reference;
                setHostParameters(reference, s);
                reference.prepare(rate, hostBlock);
                const Channels expected = reference.render(input, { hostBlock }, events);
                references.push_back(expected);

                EngineTopPatcherRig beforePrepare;
                ASSERT_TRUE(beforePrepare.core.setPatcherState(stateOf(s)));
                beforePrepare.prepare(rate, hostBlock);
                EXPECT_LE(largestDifference(beforePrepare.render(input, { hostBlock }, events), expected), 1e-7)
                    << "restored before the first prepare";

                EngineTopPatcherRig betweenPrepares;
                betweenPrepares.prepare(rate, 256);
                ASSERT_TRUE(betweenPrepares.core.setPatcherState(stateOf(s)));
                betweenPrepares.prepare(rate, hostBlock);
                EXPECT_LE(largestDifference(betweenPrepares.render(input, { hostBlock }, events), expected), 1e-7)
                    << "restored between two prepares";

                EngineTopPatcherRig beforeFirstBlock;
                beforeFirstBlock.prepare(rate, hostBlock);
                ASSERT_TRUE(beforeFirstBlock.core.setPatcherState(stateOf(s)));
                EXPECT_LE(largestDifference(beforeFirstBlock.render(input, { hostBlock }, events), expected), 1e-7)
                    << "restored before the first block";

                EngineTopPatcherRig twice;
                ASSERT_TRUE(twice.core.setPatcherState(stateOf(other)));
                twice.prepare(rate, hostBlock);
                ASSERT_TRUE(twice.core.setPatcherState(stateOf(s)));
                EXPECT_LE(largestDifference(twice.render(input, { hostBlock }, events), expected), 1e-7)
                    << "restored twice in a row";
            }

    // Each pair has a sound of its own (also after a bypassed start): nothing above
    // passes because the settings do not matter.
    for (size_t a = 0; a < references.size(); ++a)
        for (size_t b = a + 1; b < references.size(); ++b)
            if (a % 9 != b % 9)
            {
                EXPECT_GT(largestDifference(references[a], references[b]), 1e-3) << a << " and " << b;
            }
}

// During playback a restore is a change of the host parameters at that block.
// Two restores before one block act as the last one alone, as two sets of the
// host parameters before one block do (the last value wins): the first one's
// settings change is never started.
TEST(TopPatcherRecall, ARestoreDuringPlaybackActsAsTheHostParametersAtThatBlock)
{
    const auto length = static_cast<size_t>(rate * 0.3);
    const Channels first = qmvtest::noiseAtRms(length, 0.1, 31);
    const Channels second = qmvtest::noiseAtRms(length * 2, 0.1, 32);
    for (const Settings s : { Settings { 0.0, 0.0, 0.0 }, Settings { 0.0, 2.0, 0.0 }, Settings { 1.0, 0.0, 2.0 },
                              Settings { 0.0, 1.0, 1.0 } })
    {
        SCOPED_TRACE("bypass " + std::to_string(s.bypass) + ", SPHERE " + std::to_string(s.sphere) + ", CONTOUR "
                     + std::to_string(s.contour));
        EngineTopPatcherRig byParameters;
        byParameters.prepare(rate, hostBlock);
        byParameters.render(first, { hostBlock });
        setHostParameters(byParameters, s);
        const Channels expected = byParameters.render(second, { hostBlock });

        EngineTopPatcherRig restored;
        restored.prepare(rate, hostBlock);
        restored.render(first, { hostBlock });
        ASSERT_TRUE(restored.core.setPatcherState(stateOf(Settings { 0.0, 2.0, 2.0 })));
        ASSERT_TRUE(restored.core.setPatcherState(stateOf(s)));
        const Channels output = restored.render(second, { hostBlock });
        EXPECT_LE(largestDifference(output, expected), 1e-7);
        EXPECT_EQ(restored.top().getParameterValue(1), s.sphere);
        EXPECT_EQ(restored.top().getParameterValue(2), s.contour);
        EXPECT_EQ(restored.top().getBinauralStage().getSphereNumber(), s.sphere);
        EXPECT_EQ(restored.top().getBinauralStage().getContourNumber(), s.contour);
    }
}

} // namespace
