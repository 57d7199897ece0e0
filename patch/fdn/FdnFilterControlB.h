#pragma once

#include "patch/core/GeneratedChildPatcher.h"
#include "patch/stages/CoefficientCell.h"

namespace Runtime
{

class FeedbackDelayNetwork;
class FdnControlCell;
class FdnLineDecayCell;
class FdnDelayLengthCell;

// "FDN/p_obj-95": the four cells that turn items 2 and 3 of the "c[2]" list into
// the delays of both banks, the loop filters and the direct-path filter, and the
// routes between them and out to the network. Every route brings the time of
// each patcher it passes up to the one before it.
// Threads: routes, clocks and messages on the audio thread between blocks;
// startup and prepare while no block runs.
class FdnFilterControlB final : public GeneratedChildPatcher, public CoefficientReceiver
{
public:
    static constexpr ClockIndex loadClock = -871642103;
    static constexpr const char* coefficientCellLoadbangPath = "FDN/p_obj-95/p_obj-29/loadbang_obj-3";

    FdnFilterControlB();

    void setNetwork(FeedbackDelayNetwork* newNetwork) noexcept { network = newNetwork; }

    // Schedules the load-time clock of each cell, in cell order.
    void startup();

    FdnControlCell& getControlCell() const noexcept { return *controlCell; }
    FdnLineDecayCell& getLineDecayCell() const noexcept { return *lineDecayCell; }
    FdnDelayLengthCell& getDelayLengthCell() const noexcept { return *delayLengthCell; }
    CoefficientCell& getCoefficientCell() const noexcept { return *coefficientCell; }

    // Routes used by the cells; senderTime is the sending cell's current time.
    void routeGainList(const list& levels, MillisecondTime senderTime);
    void routeRanges(const list& ranges, MillisecondTime senderTime);
    void routeDecayValue(double decay, MillisecondTime senderTime);
    void routeLookupTable(const list& lengthsMs, MillisecondTime senderTime);
    void routeInputDelays(const list& delays, MillisecondTime senderTime);
    void routeLoopDelays(const list& delays, MillisecondTime senderTime);
    void routeLineCoefficients(const list& lineList, MillisecondTime senderTime);

    // The coefficient cell's output: to the direct-path filter "p_obj-31".
    void receiveCoefficients(CoefficientCell& cell, const list& coefficients) override;

    // Runs its cells with each block: the repeat a rate change schedules counts from their time.
    void process(const SampleValue* const* inputs, Index numInputArrays, SampleValue* const* outputs,
                 Index numOutputArrays, Index sampleCount) override;

protected:
    void initializeObjects(PatcherStateInterface& state) override;

private:
    FeedbackDelayNetwork* network = nullptr;
    FdnControlCell* controlCell = nullptr;
    FdnLineDecayCell* lineDecayCell = nullptr;
    FdnDelayLengthCell* delayLengthCell = nullptr;
    CoefficientCell* coefficientCell = nullptr;
};

} // namespace Runtime
