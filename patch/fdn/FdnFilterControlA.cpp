/*
 * Keeps a level and a tilt, turns them into decibels in a shared four-item band list, and has the
 * coefficient cell design a filter from it. Each setter stores and announces its number, rewrites
 * its items and sends the list; the cell answers through receiveCoefficients, which hands the
 * result to the network if one is set. Item 0 is the sum of a level part and a tilt part, so both
 * parts are kept and either setter can rebuild it from the other's last result.
 */
#include "patch/fdn/FdnFilterControlA.h"

#include "patch/core/PatchArithmetic.h"
#include "patch/core/PatchRoutines.h"
#include "patch/fdn/FeedbackDelayNetwork.h"

#include <cmath>

namespace Runtime
{

namespace
{
constexpr MessageTag levelBoxId = hashString(FdnFilterControlA::levelBoxPath);
constexpr MessageTag tiltBoxId = hashString(FdnFilterControlA::tiltBoxPath);
constexpr MessageTag setupTag = hashString("setup");
constexpr MessageTag valinTag = hashString("valin");
constexpr MessageTag valoutTag = hashString("valout");
constexpr MessageTag formatTag = hashString("format");

constexpr double levelRangeLow = -100.0;
constexpr double levelRangeHigh = 0.0;
constexpr double outOfRangeScale = 0.09;
constexpr double bandScale = 0.12;
constexpr double compensationScale = -0.057;

int64_t clampedFormat(double number) noexcept
{
    if (!(number >= 0.0))
        return 0;
    if (number >= 6.0)
        return 6;
    return static_cast<int64_t>(number);
}
} // namespace

FdnFilterControlA::FdnFilterControlA() : GeneratedChildPatcher(0, 0) {}

void FdnFilterControlA::initializeObjects(PatcherStateInterface& state)
{
    levelValue = 0.0;
    levelFormat = 6;
    tiltValue = 0.0;
    tiltFormat = 6;
    levelResult = 0.0;
    tiltCompensation = 0.0;
    listReserve(bandList, 4);
    bandList.length = 4;
    for (uint64_t i = 0; i < 4; ++i)
        bandList.data[i] = 0.0;

    // The setters and process use this pointer unchecked, so initialisation has to come before
    // them.
    cell = &createChild<CoefficientCell>("p_obj-29", state, cellLoadbangPath, CoefficientCellCorners::fdnFilterA());
    cell->setReceiver(this);
}

void FdnFilterControlA::process(const SampleValue* const* inputs, Index numInputArrays, SampleValue* const* outputs,
                                Index numOutputArrays, Index sampleCount)
{
    GeneratedChildPatcher::process(inputs, numInputArrays, outputs, numOutputArrays, sampleCount);
    cell->keepTime(sampleCount);
}

void FdnFilterControlA::initializeNumberBoxes()
{
    EngineInterface* engine = getEngine();
    levelFormat = 6;
    if (engine != nullptr)
        engine->sendNumMessage(setupTag, levelBoxId, 1.0, getCurrentTime());
    tiltFormat = 6;
    if (engine != nullptr)
        engine->sendNumMessage(setupTag, tiltBoxId, 1.0, getCurrentTime());
}

void FdnFilterControlA::announceValue(MessageTag boxId, double value)
{
    if (EngineInterface* engine = getEngine())
        engine->sendNumMessage(valoutTag, boxId, value, getCurrentTime());
}

void FdnFilterControlA::setNumberObj8(double value)
{
    // Format 6 keeps the fraction; the others cut towards zero, so -12.7 becomes -12. A format
    // change leaves the stored value alone until the next number arrives.
    levelValue = levelFormat == 6 ? value : std::trunc(value);
    announceValue(levelBoxId, levelValue);

    const double v = levelValue;
    if (v >= levelRangeLow && v <= levelRangeHigh)
    {
        // Maps -100 to 0 onto a squared fader curve: -50 gives 0.5 squared = 0.25, about -12 dB,
        // and 0 gives 0 dB. At -100 the gain is 0, which has no logarithm, so -999 stands in for
        // silence.
        double c = std::pow(1.0 - (v * 0.01) * -1.0, 2.0);
        if (!std::isfinite(c))
            c = 0.0;
        levelResult = c <= 0.0 ? -999.0 : 20.0 * std::log10(c > 1e-10 ? c : 1e-10);
    }
    else
    {
        levelResult = outOfRangeScale * v;
    }

    bandList.data[0] = levelResult + tiltCompensation;
    sendBandList();
}

void FdnFilterControlA::setNumberObj10(double value)
{
    tiltValue = tiltFormat == 6 ? value : std::trunc(value);
    announceValue(tiltBoxId, tiltValue);

    // A tilt of 10 gives +1.2 dB in item 3, -1.2 dB in item 1 and -0.57 dB of compensation, which
    // is the same for either sign of tilt. The list goes out after each change, so the first two
    // sends carry a partly updated list and only the third holds the whole new setting.
    const double t = bandScale * tiltValue;
    bandList.data[3] = t;
    sendBandList();
    bandList.data[1] = t * -1.0;
    sendBandList();
    tiltCompensation = compensationScale * std::fabs(tiltValue);
    bandList.data[0] = levelResult + tiltCompensation;
    sendBandList();
}

void FdnFilterControlA::sendBandList()
{
    // The cell takes this patcher's time first, because receiveCoefficients reads the time back
    // from the cell.
    cell->updateTime(getCurrentTime());
    cell->setLevelsFromList(bandList);
}

void FdnFilterControlA::receiveCoefficients(CoefficientCell& sender, const list& coefficients)
{
    updateTime(sender.getCurrentTime());
    if (network != nullptr)
        network->routeInputFilterCoefficients(coefficients, getCurrentTime());
}

void FdnFilterControlA::handleNumMessage(MessageTag tag, MessageTag objectId, double number)
{
    if (tag == valinTag)
    {
        if (objectId == levelBoxId)
            setNumberObj8(number);
        else if (objectId == tiltBoxId)
            setNumberObj10(number);
    }
    else if (tag == formatTag)
    {
        if (objectId == levelBoxId)
            levelFormat = clampedFormat(number);
        else if (objectId == tiltBoxId)
            tiltFormat = clampedFormat(number);
    }
}

const char* FdnFilterControlA::resolveOwnTag(MessageTag tag) const
{
    static const char* const texts[] = { "setup", "valin", "format", "valout", levelBoxPath, tiltBoxPath };
    for (const char* text : texts)
        if (tag == hashString(text))
            return text;
    return nullptr;
}

} // namespace Runtime
