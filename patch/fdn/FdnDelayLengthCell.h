#pragma once

#include "patch/core/GeneratedChildPatcher.h"
#include "patch/fdn/FdnScaling.h"

namespace Runtime
{

class FdnFilterControlB;

// "FDN/p_obj-95/p_obj-36": spreads the delay-range ends of the control cell over
// the eight lines of each delay bank, low + (high - low) * ((k - 1) / 7)^1.41 ms,
// and sends them in samples to the banks and in milliseconds to the line decay cell.
// Threads: the inlet and clocks on the audio thread between blocks; prepare while no block runs.
class FdnDelayLengthCell final : public GeneratedChildPatcher
{
public:
    static constexpr int numLines = 8;
    static constexpr double spreadExponent = 1.41;
    static constexpr ClockIndex loadClock = -871642103;

    FdnDelayLengthCell();

    void setRoutes(FdnFilterControlB* newRoutes) noexcept { routes = newRoutes; }

    // [_, _, lowA, highA, lowB, highB]: items taken right to left, item 4 runs the
    // loop-bank spread, item 2 the input-bank spread.
    void setRangesFromList(const list& items);

    void processClockEvent(MillisecondTime time, ClockIndex clockIndex, bool hasValue, double value) override;

    double getLowA() const noexcept { return lowA; }
    double getHighA() const noexcept { return highA; }
    double getLowB() const noexcept { return lowB; }
    double getHighB() const noexcept { return highB; }
    double getSamplesPerSecond() const noexcept { return samplesPerSecondA; }

protected:
    void initializeObjects(PatcherStateInterface& state) override;
    void prepareObjects(bool firstCall, bool changed, bool force) override;
    void handleBangMessage(MessageTag tag, MessageTag objectId) override;
    const char* resolveOwnTag(MessageTag tag) const override;

private:
    void fireLoadbang();
    void runInputSpread();
    void runLoopSpread();

    FdnFilterControlB* routes = nullptr;
    double lowA = 0.0;
    double highA = 1.0;
    double lowB = 0.0;
    double highB = 1.0;
    double samplesPerSecondA = 0.0;
    double samplesPerSecondB = 0.0;
    double loadbangLastRate = 0.0;

    list inputDelays;   // samples, to "p_obj-59"
    list loopLengthsMs; // to the line decay cell
    list loopDelays;    // samples, to "p_obj-32"
};

} // namespace Runtime
