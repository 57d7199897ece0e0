/*
 * Designs one damping filter per delay line from the line's length, the decay value and the sample
 * rate, and sends each as a six-item list. A new decay value or rate recomputes all eight lines,
 * while a new length table is only stored, so it should arrive before the decay value that is
 * meant to use it. The corner constants are 0 until a rate has been set, and lines computed
 * earlier are designed with those zeros.
 */
#include "patch/fdn/FdnLineDecayCell.h"

#include "patch/core/PatchArithmetic.h"
#include "patch/core/PatchRoutines.h"
#include "patch/fdn/FdnFilterControlB.h"

#include <cmath>

namespace Runtime
{

namespace
{
constexpr double pi = 3.141592653589793;
constexpr const char* loadbangPath = "FDN/p_obj-95/p_obj-35/loadbang_obj-1";
constexpr MessageTag loadbangId = hashString(loadbangPath);
constexpr MessageTag startupBangTag = hashString("startupbang");

// The tangent taken of ratio * pi grows without bound as the ratio nears 0.5, half the sample
// rate; at 16000 Hz the upper ratio of 0.5 is held at 0.45.
double heldCornerRatio(double ratio) noexcept
{
    return ratio > FdnLineDecayCell::maxCornerRatio ? FdnLineDecayCell::maxCornerRatio : ratio;
}

// A gain of 0 dB or more (a decay value of 0 or below) would let a line ring for
// ever; a gain beyond the floor would overflow the shelf arithmetic.
double heldLineGain(double gainDb) noexcept
{
    // Written as a negated test so that NaN also ends at the upper limit.
    if (!(gainDb < FdnLineDecayCell::maxLineGainDb))
        return FdnLineDecayCell::maxLineGainDb;
    if (gainDb < FdnLineDecayCell::minLineGainDb)
        return FdnLineDecayCell::minLineGainDb;
    return gainDb;
}
} // namespace

FdnLineDecayCell::FdnLineDecayCell() : GeneratedChildPatcher(0, 0) {}

void FdnLineDecayCell::initializeObjects(PatcherStateInterface&)
{
    decayValue = 0.0;
    listReserve(lookupTable, tableCapacity);
    lookupTable.length = 0;
    lastLookedUp = 0.0;
    ratePeriod = 0.0;
    upperCornerConstant = 0.0;
    lowerCornerConstant = 0.0;
    loadbangLastRate = 0.0;
    listReserve(lineList, 6);
    lineList.length = 0;
    for (auto& line : lineLists)
        for (double& value : line)
            value = 0.0;
}

void FdnLineDecayCell::setDecayTime(double value)
{
    decayValue = value;
    runLineLoop();
}

void FdnLineDecayCell::setLookupTable(const list& lengthsMs)
{
    // Only the first eight entries are ever looked up.
    listAssignWithinCapacity(lookupTable, lengthsMs);
}

void FdnLineDecayCell::setSampleRate(double sampleRate)
{
    loadbangLastRate = sampleRate;
    ratePeriod = divideOrZero(1000.0, sampleRate);
    // 8000 Hz over the rate: at 48000 Hz the ratio is 1/6 and the constant about 0.577. The lower
    // corner is 250 Hz over the rate.
    upperCornerConstant = std::tan(heldCornerRatio(ratePeriod * 8.0) * pi);
    lowerCornerConstant = std::tan(heldCornerRatio(ratePeriod / 4.0) * pi);
    runLineLoop();
}

void FdnLineDecayCell::runLineLoop()
{
    for (int i = 0; i < numLines; ++i)
        computeLine(i + 1);
}

void FdnLineDecayCell::computeLine(int lineNumber)
{
    const double index = roundHalfAway(static_cast<double>(lineNumber - 1));
    if (index >= 0.0 && index < static_cast<double>(lookupTable.length))
        lastLookedUp = lookupTable.data[static_cast<uint64_t>(index)];
    const double lengthMs = lastLookedUp;

    // A 100 ms line with a decay value of 1 gets 100 / 1 / -16 = -6.25 dB at 0 Hz, and h, the gain
    // at Nyquist, becomes -18.5 dB. A decay value of 2 halves the loss to -3.125 dB.
    const double g = heldLineGain(divideOrZero(divideOrZero(lengthMs, decayValue), -16.0));
    const double h = 2.0 * g - 6.0;
    const double a = decibelsToGain(g - h);
    const double s = a > 0.0 ? std::sqrt(a) : 0.0;
    const double d = divideOrZero(upperCornerConstant, s);
    const double r1 = divideOrZero(d - 1.0, d + 1.0);
    const double ad = a * d;
    const double r2 = divideOrZero(ad - 1.0, ad + 1.0);
    const double r3 = divideOrZero(ad + 1.0, d + 1.0);
    const double b = decibelsToGain(h);
    // This factor enters both the numerator and the denominator products below, so it cancels and
    // the response stays that of a first-order shelf.
    const double c = divideOrZero(lowerCornerConstant - 1.0, lowerCornerConstant + 1.0);
    const double gain = b * r3;

    double* stored = lineLists[lineNumber - 1];
    stored[0] = static_cast<double>(lineNumber);
    stored[1] = gain;
    stored[2] = gain * (c + r2);
    stored[3] = gain * (c * r2);
    stored[4] = c + r1;
    stored[5] = c * r1;

    // One list serves all lines, so each line is sent before the next overwrites it; lineLists
    // keeps the copies.
    lineList.length = 6;
    for (int k = 0; k < 6; ++k)
        lineList.data[k] = stored[k];
    if (routes != nullptr)
        routes->routeLineCoefficients(lineList, getCurrentTime());
}

void FdnLineDecayCell::prepareObjects(bool firstCall, bool changed, bool force)
{
    if ((firstCall || changed || force) && !(loadbangLastRate == getSampleRate()))
        setSampleRate(getSampleRate());
}

void FdnLineDecayCell::processClockEvent(MillisecondTime time, ClockIndex clockIndex, bool, double)
{
    updateTime(time);
    // Unlike prepareObjects, the clock and the bang skip the rate comparison and recompute the
    // lines even at an unchanged rate.
    if (clockIndex == loadClock)
        setSampleRate(getSampleRate());
}

void FdnLineDecayCell::handleBangMessage(MessageTag tag, MessageTag objectId)
{
    if (tag == startupBangTag && objectId == loadbangId)
        setSampleRate(getSampleRate());
}

const char* FdnLineDecayCell::resolveOwnTag(MessageTag tag) const
{
    if (tag == loadbangId)
        return loadbangPath;
    if (tag == startupBangTag)
        return "startupbang";
    return nullptr;
}

} // namespace Runtime
