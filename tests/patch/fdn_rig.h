#pragma once

// Builds the reverb as the top patcher does (object set-up, allocation, prepare,
// startup) and routes a "c[2]" list from a start clock scheduled after the
// network's own load-time clocks, as the top patcher's start clocks are. Also the
// control values the lists must produce, worked out here from the scaling rule.
#include "patch/core/PatchRoutines.h"
#include "patch/fdn/FdnBiquadBanks.h"
#include "patch/fdn/FdnControlCell.h"
#include "patch/fdn/FdnDelayBank.h"
#include "patch/fdn/FdnDelayLengthCell.h"
#include "patch/fdn/FdnFilterControlA.h"
#include "patch/fdn/FdnFilterControlB.h"
#include "patch/fdn/FdnLineDecayCell.h"
#include "patch/fdn/FdnMixingStages.h"
#include "patch/fdn/FeedbackDelayNetwork.h"
#include "patch/harness/StageRunner.h"

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace fdntest
{

// The stored "c[2]" lists for CONTOUR 0, 1 and 2: level, tilt, decay item, multiplier item.
inline const std::vector<std::vector<double>>& storedContourLists()
{
    static const std::vector<std::vector<double>> lists = { { -55, -30, 5, 100 },
                                                            { -39, -20, 8, 100 },
                                                            { -35, -5, 33, 100 } };
    return lists;
}

// The scaling rule: linear map with a power-law bend, odd-symmetric, no clamping.
inline double scaleRule(double x, double inLow, double inHigh, double outLow, double outHigh, double exponent)
{
    double t = (x - inLow) / (inHigh - inLow);
    if (exponent != 1.0)
        t = t > 0.0 ? std::pow(t, exponent) : -std::pow(-t, exponent);
    return t * (outHigh - outLow) + outLow;
}

// What the control cell computes from its pair [decay item, multiplier item].
struct ControlValues
{
    double a;          // decay value
    double m;          // multiplier
    double x;          // clipped product
    double o;          // offset
    double e, f, g, h; // range ends in ms
};

inline ControlValues controlValuesFor(double decayItem, double multiplierItem)
{
    ControlValues v {};
    v.a = scaleRule(decayItem, 0, 100, 0.125, 5, 1.378512);
    v.m = scaleRule(multiplierItem, 0, 100, 0.5, 2, 1.584961);
    const double p = v.a * v.m;
    v.x = p > 5.5 ? 5.5 : (p > 0.0625 ? p : 0.0625);
    v.o = v.x > 2.5 ? scaleRule(v.x, 2.5, 5.5, 0, 30, 1) : 0.0;
    v.e = scaleRule(v.x, 0.0625, 5.5, 1, 50, 0.89) + v.o;
    v.f = scaleRule(v.x, 0.0625, 5.5, 5, 175, 1) + v.o;
    v.g = scaleRule(v.x, 0.0625, 5.5, 1, 150, 1.02) + v.o;
    v.h = scaleRule(v.x, 0.0625, 5.5, 50, 300, 0.49) + v.o;
    return v;
}

// Line k (1 to 8) of a spread between two ends in ms.
inline double spreadMs(double low, double high, int line)
{
    return low + (high - low) * std::pow((line - 1) / 7.0, 1.41);
}

// Calls an action when its clock arrives: stands in for the top patcher's start clocks.
class ClockAction final : public Runtime::EventTarget
{
public:
    std::function<void(double)> action;

    void processMidiEvent(Runtime::MillisecondTime, int, const uint8_t*, Runtime::Index) override {}
    void processClockEvent(Runtime::MillisecondTime time, Runtime::ClockIndex, bool, double) override
    {
        if (action)
            action(time);
    }
};

inline Runtime::list toList(const std::vector<double>& values)
{
    Runtime::list result;
    for (double v : values)
        result.push(v);
    return result;
}

class FdnRig
{
public:
    // Set up and started, with the given lists routed one after the other at time 0.
    FdnRig(double sampleRate, int64_t maxBlock, std::vector<std::vector<double>> startLists)
        : runner(std::make_unique<Runtime::FeedbackDelayNetwork>())
    {
        fdn().initializeObjects();
        fdn().allocateDataRefs();
        runner.prepare(sampleRate, maxBlock);
        fdn().startup();
        lists = std::move(startLists);
        startClock.action = [this](double time) {
            for (const auto& items : lists)
                fdn().setFilterControlsFromList(toList(items), time);
        };
        runner.getEngine().scheduleClockEvent(&startClock, 1, runner.getEngine().getCurrentTime());
    }

    // Started with the stored list of a CONTOUR value.
    static std::unique_ptr<FdnRig> withContour(int contour, double sampleRate = 48000.0, int64_t maxBlock = 512)
    {
        return std::make_unique<FdnRig>(sampleRate, maxBlock,
                                        std::vector<std::vector<double>> { storedContourLists()[contour] });
    }

    Runtime::FeedbackDelayNetwork& fdn() { return runner.stageAs<Runtime::FeedbackDelayNetwork>(); }
    qmvtest::FakeEngine& engine() { return runner.getEngine(); }

    // Eight input lines in, the four audio outputs back.
    qmvtest::Channels render(const qmvtest::Channels& inputs, const qmvtest::BlockPattern& pattern)
    {
        return runner.run(inputs, Runtime::FeedbackDelayNetwork::numAudioOutputs, pattern);
    }

    // Delivers the start clocks without processing audio.
    void deliverStartClocks() { runner.getEngine().deliverClocksUpTo(runner.getEngine().getCurrentTime()); }

    qmvtest::StageRunner runner;

private:
    ClockAction startClock;
    std::vector<std::vector<double>> lists;
};

// Eight silent lines of `length` samples, with `signal` on line `line` (0 based).
inline qmvtest::Channels linesWith(size_t length, int line, const std::vector<double>& signal)
{
    qmvtest::Channels lines(8, std::vector<double>(length, 0.0));
    for (size_t i = 0; i < signal.size() && i < length; ++i)
        lines[static_cast<size_t>(line)][i] = signal[i];
    return lines;
}

} // namespace fdntest
