/*
 * Owns four cells and carries every message between them and out to the network, so the cells need
 * no pointers to each other. A range list goes to the delay length cell, which calls back with a
 * table for the line decay cell and delays for both banks; a decay value makes the line decay cell
 * call back with filter coefficients. These calls nest and finish before the first route returns.
 * Without a network, whatever is bound for it is dropped.
 */
#include "patch/fdn/FdnFilterControlB.h"

#include "patch/fdn/FdnControlCell.h"
#include "patch/fdn/FdnDelayLengthCell.h"
#include "patch/fdn/FdnLineDecayCell.h"
#include "patch/fdn/FeedbackDelayNetwork.h"

namespace Runtime
{

FdnFilterControlB::FdnFilterControlB() : GeneratedChildPatcher(0, 0) {}

void FdnFilterControlB::initializeObjects(PatcherStateInterface& state)
{
    controlCell = &createChild<FdnControlCell>("p_obj-27", state);
    lineDecayCell = &createChild<FdnLineDecayCell>("p_obj-35", state);
    delayLengthCell = &createChild<FdnDelayLengthCell>("p_obj-36", state);
    coefficientCell = &createChild<CoefficientCell>("p_obj-29", state, coefficientCellLoadbangPath,
                                                    CoefficientCellCorners::fdnDelayDecay());
    // Connected once all four cells exist, since the routes use the cell pointers unchecked.
    controlCell->setRoutes(this);
    lineDecayCell->setRoutes(this);
    delayLengthCell->setRoutes(this);
    coefficientCell->setReceiver(this);
}

void FdnFilterControlB::process(const SampleValue* const* inputs, Index numInputArrays, SampleValue* const* outputs,
                                Index numOutputArrays, Index sampleCount)
{
    GeneratedChildPatcher::process(inputs, numInputArrays, outputs, numOutputArrays, sampleCount);
    GeneratedChildPatcher* cells[] = { controlCell, lineDecayCell, delayLengthCell, coefficientCell };
    for (GeneratedChildPatcher* cell : cells)
        cell->keepTime(sampleCount);
}

void FdnFilterControlB::startup()
{
    EngineInterface* engine = getEngine();
    if (engine == nullptr)
        return;
    updateTime(engine->getCurrentTime());
    GeneratedChildPatcher* cells[] = { controlCell, lineDecayCell, delayLengthCell, coefficientCell };
    for (GeneratedChildPatcher* cell : cells)
    {
        // Each cell is brought to the engine's time first, so an event with no added delay falls
        // due at the present time and not at a stale one.
        cell->updateTime(engine->getCurrentTime());
        // The index equals the loadClock of the length and decay cells, which is how their
        // processClockEvent knows the event as the load-time action.
        engine->scheduleClockEvent(cell, loadClock, cell->getCurrentTime() + 0.0);
    }
}

void FdnFilterControlB::routeGainList(const list& levels, MillisecondTime senderTime)
{
    updateTime(senderTime);
    coefficientCell->updateTime(getCurrentTime());
    coefficientCell->setLevelsFromList(levels);
}

void FdnFilterControlB::routeRanges(const list& ranges, MillisecondTime senderTime)
{
    updateTime(senderTime);
    delayLengthCell->updateTime(getCurrentTime());
    delayLengthCell->setRangesFromList(ranges);
}

void FdnFilterControlB::routeDecayValue(double decay, MillisecondTime senderTime)
{
    updateTime(senderTime);
    lineDecayCell->updateTime(getCurrentTime());
    lineDecayCell->setDecayTime(decay);
}

// Storing the table redesigns no filter; new lengths reach the loop filters with the next decay
// value or rate setting.
void FdnFilterControlB::routeLookupTable(const list& lengthsMs, MillisecondTime senderTime)
{
    updateTime(senderTime);
    lineDecayCell->updateTime(getCurrentTime());
    lineDecayCell->setLookupTable(lengthsMs);
}

void FdnFilterControlB::routeInputDelays(const list& delays, MillisecondTime senderTime)
{
    updateTime(senderTime);
    if (network != nullptr)
        network->routeInputDelays(delays, getCurrentTime());
}

void FdnFilterControlB::routeLoopDelays(const list& delays, MillisecondTime senderTime)
{
    updateTime(senderTime);
    if (network != nullptr)
        network->routeLoopDelays(delays, getCurrentTime());
}

// Runs once per line, eight times for each recalculation; item 0 of the list tells which line the
// coefficients belong to.
void FdnFilterControlB::routeLineCoefficients(const list& lineList, MillisecondTime senderTime)
{
    updateTime(senderTime);
    if (network != nullptr)
        network->routeLineCoefficients(lineList, getCurrentTime());
}

void FdnFilterControlB::receiveCoefficients(CoefficientCell& cell, const list& coefficients)
{
    updateTime(cell.getCurrentTime());
    if (network != nullptr)
        network->routeDirectFilterCoefficients(coefficients, getCurrentTime());
}

} // namespace Runtime
