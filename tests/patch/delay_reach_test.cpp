// Every delay a setting asks for lies within its line. The real top patcher walks through all nine
// SPHERE x CONTOUR settings at every rate it has an HRIR set for; after every block each line's
// requested delay (and, while it fades, the tap it fades from) must be one its line holds, so no
// read of any setting is clamped. The longest delays the walk meets are checked against what the
// stored lists themselves ask for, so the walk is known to have reached them.
#include "EngineTopPatcherRig.h"

#include "patch/core/PatchArithmetic.h"
#include "patch/core/TopPatcherLists.h"
#include "patch/fdn/FdnDelayBank.h"
#include "patch/fdn/FeedbackDelayNetwork.h"
#include "patch/stages/FeedbackDelayStage.h"
#include "patch/stages/StereoLimiter.h"
#include "patch/stages/early/EarlyDelayBank.h"
#include "patch/stages/early/EarlyReflections.h"
#include "patch/stages/early/LineSpreadGenerator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace
{

using qmvtest::EngineTopPatcherRig;
using Runtime::PatchDelayLine;
using Runtime::TopPatcher;

const Runtime::StoredModeList& storedList(int table, int position)
{
    return Runtime::topPatcherListContents[table].lists[position];
}

// The control scaling of the reverb's cells: the input range onto the output range along a power.
double scaled(double x, double inLow, double inHigh, double outLow, double outHigh, double exponent)
{
    double t = (x - inLow) / (inHigh - inLow);
    if (exponent != 1.0)
        t = t > 0.0 ? std::pow(t, exponent) : -std::pow(-t, exponent);
    return t * (outHigh - outLow) + outLow;
}

struct ReverbRanges
{
    double inputHighMs; // the input bank's line 8
    double loopHighMs;  // the loop bank's line 8
};

// What a "c[2]" list's items 2 and 3 make of the reverb's delay ranges (its delay and decay control).
ReverbRanges reverbRangesOf(const Runtime::StoredModeList& list)
{
    const double m = scaled(list.items[3], 0.0, 100.0, 0.5, 2.0, 1.584961);
    const double a = scaled(list.items[2], 0.0, 100.0, 0.125, 5.0, 1.378512);
    const double x = a * m > 5.5 ? 5.5 : std::max(0.0625, a * m);
    const double offset = x > 2.5 ? (x - 2.5) * 10.0 : 0.0;
    return { scaled(x, 0.0625, 5.5, 5.0, 175.0, 1.0) + offset, scaled(x, 0.0625, 5.5, 50.0, 300.0, 0.49) + offset };
}

// The longest delays the watch met, in samples, per kind of line, and the most any of them
// asked beyond what its line holds (0 while every request is held).
struct Watched
{
    double early = 0.0;
    double input = 0.0;
    double loop = 0.0;
    double feedback = 0.0;
    double lookahead = 0.0;
    double beyond = 0.0;
    std::string where;

    // The longest delay a line is asked for now: its request and, while it fades, both taps.
    double check(const PatchDelayLine& line, double requested, const char* kind, int index)
    {
        double longest = requested;
        if (line.getRampRemaining() > 0.0)
            longest = std::max(longest, line.getPreviousDelay());
        longest = std::max(longest, line.getCurrentDelay());
        const double excess = longest - static_cast<double>(line.getMaxDelay());
        if (excess > beyond)
        {
            beyond = excess;
            where = std::string(kind) + " line " + std::to_string(index + 1);
        }
        return longest;
    }

    void watch(TopPatcher& top, double rate)
    {
        const auto& earlyBank = top.getEarly().getDelayBank();
        const auto& inputBank = top.getNetwork().getInputBank();
        const auto& loopBank = top.getNetwork().getLoopBank();
        for (int k = 0; k < 8; ++k)
        {
            early = std::max(early, check(earlyBank.getLine(k), earlyBank.getRequestedDelay(k), "early", k));
            input = std::max(input, check(inputBank.getLine(k), inputBank.getRequestedDelay(k), "input", k));
            loop = std::max(loop, check(loopBank.getLine(k), loopBank.getRequestedDelay(k), "loop", k));
        }
        for (int which = 0; which < 2; ++which)
        {
            const auto& delay = top.getDelayStage(which).getDelay();
            const double samples = Runtime::roundHalfAway(delay.getDelayTimeMs() * (rate / 1000.0));
            for (int k = 0; k < 2; ++k)
                feedback = std::max(feedback, check(delay.getLine(k), samples, "feedback", k));
        }
        const auto& limiter = top.getLimiter();
        lookahead = std::max(lookahead, limiter.getLookahead());
        const double excess = limiter.getLookahead() - static_cast<double>(limiter.maxSignalDelaySamples());
        if (excess > beyond)
        {
            beyond = excess;
            where = "look-ahead";
        }
    }
};

TEST(DelayReach, EverySettingsDelayLiesWithinItsLineAtEveryRate)
{
    // Each setting is held long enough for the reverb's repeat (100 ms) and its fade (250 ms).
    const double holdSeconds = 0.45;
    for (const double rate : { 44100.0, 48000.0, 88200.0, 96000.0, 192000.0 })
    {
        SCOPED_TRACE("at " + std::to_string(static_cast<int>(rate)) + " Hz");
        EngineTopPatcherRig rig;
        rig.prepare(rate, 512);
        const auto hold = static_cast<int64_t>(rate * holdSeconds);
        qmvtest::RenderEvents events;
        int64_t at = hold;
        for (int sphere = 0; sphere < 3; ++sphere)
            for (int contour = 0; contour < 3; ++contour, at += hold)
            {
                events.parameters.push_back({ at, 1, static_cast<double>(sphere) });
                events.parameters.push_back({ at, 2, static_cast<double>(contour) });
            }
        Watched longest;
        rig.afterBlock = [&] { longest.watch(rig.top(), rate); };
        const auto input = qmvtest::noiseAtRms(static_cast<size_t>(at + hold), 0.1, 9);
        rig.render(input, { 512 }, events);
        EXPECT_EQ(longest.beyond, 0.0) << "a delay beyond its line, on the " << longest.where;

        // The walk met what the stored lists ask for: the early lines' longest is the high end of
        // the "c[6]" lists; the reverb's come from the "c[2]" lists; the feedback delay is its
        // start message's 0.07 ms; the look-ahead is item 2 of the "s[1]" lists, in whole samples.
        double earlyMs = 0.0;
        double inputMs = 0.0;
        double loopMs = 0.0;
        double lookaheadMs = 0.0;
        for (int position = 0; position < 3; ++position)
        {
            earlyMs = std::max(earlyMs, storedList(TopPatcher::tableC6, position).items[1]);
            const ReverbRanges ranges = reverbRangesOf(storedList(TopPatcher::tableC2, position));
            inputMs = std::max(inputMs, ranges.inputHighMs);
            loopMs = std::max(loopMs, ranges.loopHighMs);
            lookaheadMs = std::max(lookaheadMs, storedList(TopPatcher::tableS1, position).items[2]);
        }
        const double perMs = rate / 1000.0;
        // The line-spread generator's start values come before the first list and reach further.
        const double startMs = Runtime::LineSpreadSettings::delayTimes().outHigh;
        EXPECT_GE(static_cast<double>(rig.top().getEarly().getDelayBank().getLine(7).getMaxDelay()), startMs * perMs);
        EXPECT_NEAR(longest.early, earlyMs * perMs, 1e-6);
        EXPECT_NEAR(longest.input, inputMs * perMs, 1e-6);
        EXPECT_NEAR(longest.loop, loopMs * perMs, 1e-6);
        EXPECT_EQ(longest.feedback, Runtime::roundHalfAway(0.07 * perMs));
        EXPECT_EQ(longest.lookahead, Runtime::roundHalfAway(lookaheadMs * perMs));
    }
}

} // namespace
