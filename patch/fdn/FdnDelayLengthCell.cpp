/*
 * Turns a list of range ends into eight graded delay lengths per bank and passes them on through
 * the routes. A range list stores its ends and runs a spread for the loop bank, then one for the
 * input bank, each scaled by a stored rate factor. Those factors stay 0 until the load-time action
 * or a prepare has taken the sample rate, so a spread run earlier gives delays of 0 samples.
 * Taking a rate sends nothing by itself; the next range list uses it.
 */
#include "patch/fdn/FdnDelayLengthCell.h"

#include "patch/core/PatchRoutines.h"
#include "patch/fdn/FdnFilterControlB.h"

namespace Runtime
{

namespace
{
constexpr const char* loadbangPath = "FDN/p_obj-95/p_obj-36/loadbang_obj-16";
constexpr MessageTag loadbangId = hashString(loadbangPath);
constexpr MessageTag startupBangTag = hashString("startupbang");
constexpr double millisecondsToSeconds = 0.001;

double spreadValue(double low, double high, int lineNumber) noexcept
{
    const FdnScaling scaling { 1.0, 8.0, low, high, FdnDelayLengthCell::spreadExponent };
    return scaling(static_cast<double>(lineNumber));
}

void prepareGroup(list& group)
{
    listReserve(group, FdnDelayLengthCell::numLines);
    group.length = FdnDelayLengthCell::numLines;
    for (int i = 0; i < FdnDelayLengthCell::numLines; ++i)
        group.data[i] = 0.0;
}
} // namespace

FdnDelayLengthCell::FdnDelayLengthCell() : GeneratedChildPatcher(0, 0) {}

void FdnDelayLengthCell::initializeObjects(PatcherStateInterface&)
{
    lowA = 0.0;
    highA = 1.0;
    lowB = 0.0;
    highB = 1.0;
    samplesPerSecondA = 0.0;
    samplesPerSecondB = 0.0;
    loadbangLastRate = 0.0;
    prepareGroup(inputDelays);
    prepareGroup(loopLengthsMs);
    prepareGroup(loopDelays);
}

void FdnDelayLengthCell::setRangesFromList(const list& items)
{
    // Going from the last item down stores each high end before the low end below it starts the
    // spread, so a spread sees both new ends. A shorter list leaves the ends it lacks as they
    // were.
    const uint64_t n = items.length;
    if (n > 5)
        highB = items.data[5];
    if (n > 4)
    {
        lowB = items.data[4];
        runLoopSpread();
    }
    if (n > 3)
        highA = items.data[3];
    if (n > 2)
    {
        lowA = items.data[2];
        runInputSpread();
    }
}

void FdnDelayLengthCell::runLoopSpread()
{
    for (int i = 0; i < numLines; ++i)
    {
        // 100 ms at 48000 Hz becomes 100 * 0.001 * 48000 = 4800 samples.
        const double lengthMs = spreadValue(lowB, highB, i + 1);
        loopLengthsMs.data[i] = lengthMs;
        loopDelays.data[i] = (lengthMs * millisecondsToSeconds) * samplesPerSecondB;
    }
    // The millisecond group fills first, so the table leaves before the delays.
    if (routes != nullptr)
    {
        routes->routeLookupTable(loopLengthsMs, getCurrentTime());
        routes->routeLoopDelays(loopDelays, getCurrentTime());
    }
}

void FdnDelayLengthCell::runInputSpread()
{
    for (int i = 0; i < numLines; ++i)
        inputDelays.data[i] = (spreadValue(lowA, highA, i + 1) * millisecondsToSeconds) * samplesPerSecondA;
    if (routes != nullptr)
        routes->routeInputDelays(inputDelays, getCurrentTime());
}

void FdnDelayLengthCell::fireLoadbang()
{
    loadbangLastRate = getSampleRate();
    samplesPerSecondA = getSampleRate();
    samplesPerSecondB = getSampleRate();
}

void FdnDelayLengthCell::prepareObjects(bool firstCall, bool changed, bool force)
{
    // The last rate starts at 0, so the first prepare with a real rate passes; a later one at the
    // same rate does nothing, even when forced.
    if ((firstCall || changed || force) && !(loadbangLastRate == getSampleRate()))
        fireLoadbang();
}

void FdnDelayLengthCell::processClockEvent(MillisecondTime time, ClockIndex clockIndex, bool, double)
{
    updateTime(time);
    if (clockIndex == loadClock)
        fireLoadbang();
}

void FdnDelayLengthCell::handleBangMessage(MessageTag tag, MessageTag objectId)
{
    if (tag == startupBangTag && objectId == loadbangId)
        fireLoadbang();
}

const char* FdnDelayLengthCell::resolveOwnTag(MessageTag tag) const
{
    if (tag == loadbangId)
        return loadbangPath;
    if (tag == startupBangTag)
        return "startupbang";
    return nullptr;
}

} // namespace Runtime
