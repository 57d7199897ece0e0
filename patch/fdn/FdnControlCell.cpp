/*
 * Turns two number-box values into the decay value, the delay ranges and the shelf gains sent
 * through routes. Setting either box stores and announces it, then sendPair() scales both items
 * and runMainStep() computes and routes the results. A loadbang or button bang computes nothing at
 * once but schedules a clock event that calls sendPair() again with the stored items. Messages
 * from the engine reach the same setters by way of tag and object id.
 */
#include "patch/fdn/FdnControlCell.h"

#include "patch/core/PatchRoutines.h"
#include "patch/fdn/FdnFilterControlB.h"

#include <cmath>

namespace Runtime
{

namespace
{
constexpr const char* box29Path = "FDN/p_obj-95/p_obj-27/number_obj-29";
constexpr const char* box31Path = "FDN/p_obj-95/p_obj-27/number_obj-31";
constexpr const char* offsetMessagePath = "FDN/p_obj-95/p_obj-27/message_obj-146";
constexpr const char* buttonPath = "FDN/p_obj-95/p_obj-27/button_obj-17";
constexpr const char* loadbangPath = "FDN/p_obj-95/p_obj-27/loadbang_obj-14";

constexpr MessageTag box29Id = hashString(box29Path);
constexpr MessageTag box31Id = hashString(box31Path);
constexpr MessageTag offsetMessageId = hashString(offsetMessagePath);
constexpr MessageTag buttonId = hashString(buttonPath);
constexpr MessageTag loadbangId = hashString(loadbangPath);

constexpr MessageTag setupTag = hashString("setup");
constexpr MessageTag valinTag = hashString("valin");
constexpr MessageTag valoutTag = hashString("valout");
constexpr MessageTag formatTag = hashString("format");
constexpr MessageTag listinTag = hashString("listin");
constexpr MessageTag listoutTag = hashString("listout");
constexpr MessageTag banginTag = hashString("bangin");
constexpr MessageTag bangoutTag = hashString("bangout");
constexpr MessageTag startupBangTag = hashString("startupbang");

constexpr uint64_t offsetMessageCapacity = 64;

// Limits a format number to 0 to 6 and drops its fraction, so 3.7 gives 3. The negated comparison
// also sends NaN to 0, which leaves the final cast with in-range values only.
int64_t clampedFormat(double number) noexcept
{
    if (!(number >= 0.0))
        return 0;
    if (number >= 6.0)
        return 6;
    return static_cast<int64_t>(number);
}
} // namespace

// Before C++17 a static constexpr member needs a definition outside the class once it is odr-used,
// and calling a scaling object does that.
constexpr FdnScaling FdnControlCell::decayScaling;
constexpr FdnScaling FdnControlCell::multiplierScaling;
constexpr FdnScaling FdnControlCell::gainScaling0;
constexpr FdnScaling FdnControlCell::gainScaling2;
constexpr FdnScaling FdnControlCell::gainScaling3;
constexpr FdnScaling FdnControlCell::offsetScaling;
constexpr FdnScaling FdnControlCell::rangeScalingE;
constexpr FdnScaling FdnControlCell::rangeScalingF;
constexpr FdnScaling FdnControlCell::rangeScalingG;
constexpr FdnScaling FdnControlCell::rangeScalingH;

FdnControlCell::FdnControlCell() : GeneratedChildPatcher(0, 0) {}

void FdnControlCell::initializeObjects(PatcherStateInterface&)
{
    boxValue29 = 0.0;
    boxFormat29 = 6;
    boxValue31 = 0.0;
    boxFormat31 = 6;
    // Until a box is set, the repeat after startup computes from these two values, not from the
    // zeros stored in the boxes.
    pairItem0 = 50.0;
    pairItem1 = 50.0;
    decayValue = 0.0;
    multiplier = 1.0;
    product = 0.0;
    clippedProduct = 0.0;
    offset = 0.0;
    adderRightOperand = 0.0;
    computationCount = 0;

    // Everything the cell sends or stores later lives in storage reserved here,
    // so nothing is allocated while events are handled.
    listReserve(gainList, 4);
    // Slot 1 keeps its 0.0 from here on; runMainStep() rewrites slots 0, 2 and 3.
    gainList.length = 4;
    gainList.data[0] = 0.0;
    gainList.data[1] = 0.0;
    gainList.data[2] = -3.0;
    gainList.data[3] = -6.0;

    // The reserved capacity is also the limit at which setOffsetMessage() cuts off longer lists.
    listReserve(offsetMessage, offsetMessageCapacity);
    offsetMessage.length = 1;
    offsetMessage.data[0] = 0.0;

    listReserve(rangeList, 6);
    rangeList.length = 6;
    for (uint64_t i = 0; i < 6; ++i)
        rangeList.data[i] = 0.0;

    // Zero differs from a real sample rate, so the first prepare fires the loadbang.
    loadbangLastRate = 0.0;
}

// Resets both formats to 6 and announces the boxes to the engine, if there is one. It also sets
// the offset message to a single 0.0, which works without an engine.
void FdnControlCell::initializeObjects()
{
    EngineInterface* engine = getEngine();
    boxFormat29 = 6;
    if (engine != nullptr)
        engine->sendNumMessage(setupTag, box29Id, 1.0, getCurrentTime());
    boxFormat31 = 6;
    if (engine != nullptr)
        engine->sendNumMessage(setupTag, box31Id, 1.0, getCurrentTime());
    const double zero = 0.0;
    setOffsetMessage(&zero, 1);
}

// Format 6 passes the value through unchanged. The other formats cut toward zero, so 2.7 becomes 2
// and -2.7 becomes -2.
double FdnControlCell::applyBoxFormat(double value, int64_t format) const noexcept
{
    return format == 6 ? value : std::trunc(value);
}

void FdnControlCell::announceValue(MessageTag boxId, double value)
{
    if (EngineInterface* engine = getEngine())
        engine->sendNumMessage(valoutTag, boxId, value, getCurrentTime());
}

void FdnControlCell::setNumberObj29(double value)
{
    // The format is applied before anything else, so the announced value and the one used in the
    // computation are the same. A later format change does not alter a value already stored.
    boxValue29 = applyBoxFormat(value, boxFormat29);
    announceValue(box29Id, boxValue29);
    pairItem0 = boxValue29;
    sendPair();
}

void FdnControlCell::setNumberObj31(double value)
{
    boxValue31 = applyBoxFormat(value, boxFormat31);
    announceValue(box31Id, boxValue31);
    pairItem1 = boxValue31;
    sendPair();
}

void FdnControlCell::sendPair()
{
    // The splitter hands the items over right to left: the multiplier first
    // (it only stores), then the decay value, which drives the main step.
    multiplier = multiplierScaling(pairItem1);
    // Both items are scaled again on each call, so a change in one box combines with the last
    // value of the other.
    decayValue = decayScaling(pairItem0);
    runMainStep();
}

void FdnControlCell::runMainStep()
{
    ++computationCount;
    const double a = decayValue;
    product = a * multiplier;
    // Keeps x within clipLow and clipHigh: 0.01 becomes 0.0625 and 7.0 becomes 5.5. A NaN product
    // fails both comparisons and also ends at clipLow.
    const double x = product > clipHigh ? clipHigh : (product > clipLow ? product : clipLow);
    clippedProduct = x;
    const bool withinLowerRange = x >= 0.0 && x <= rangeTestHigh;

    // Gains are computed and routed only for x above 2.5. At or below that, gainList keeps its
    // last values and nothing is sent for it.
    if (!withinLowerRange)
    {
        gainList.data[3] = gainScaling3(x);
        gainList.data[2] = gainScaling2(x);
        gainList.data[0] = gainScaling0(x);
        if (routes != nullptr)
            routes->routeGainList(gainList, getCurrentTime());
    }

    // In the lower range the offset is the first item of the offset message, or 0.0 if that list
    // is empty. Above it the message is ignored and the offset follows x.
    offset = withinLowerRange ? (offsetMessage.length > 0 ? offsetMessage.data[0] : 0.0) : offsetScaling(x);
    adderRightOperand = offset;

    // The same offset goes onto all four range values, so they shift together.
    const double h = rangeScalingH(x) + offset;
    const double g = rangeScalingG(x) + offset;
    const double f = rangeScalingF(x) + offset;
    const double e = rangeScalingE(x) + offset;
    // Slots 1 and 2 carry the offset alone; only slots 3 to 6 are read downstream.
    rangeList.data[5] = h;
    rangeList.data[4] = g;
    rangeList.data[3] = f;
    rangeList.data[2] = e;
    rangeList.data[1] = 0.0 + offset;
    rangeList.data[0] = 0.0 + offset;

    if (routes != nullptr)
    {
        // Receivers get the ranges before the decay value, and both after any gain list. The decay
        // value sent is a itself, neither multiplied nor clipped.
        routes->routeRanges(rangeList, getCurrentTime());
        routes->routeDecayValue(a, getCurrentTime());
    }
}

void FdnControlCell::fireButton()
{
    if (EngineInterface* engine = getEngine())
    {
        engine->sendBangMessage(bangoutTag, buttonId, getCurrentTime());
        // Each bang gives one repeat; pending ones are never cancelled.
        engine->scheduleClockEvent(this, repeatClock, getCurrentTime() + repeatDelayMs);
    }
}

void FdnControlCell::fireLoadbang()
{
    // Stored before firing, so that a later prepare at the same rate does not fire again.
    loadbangLastRate = getSampleRate();
    fireButton();
}

void FdnControlCell::prepareObjects(bool firstCall, bool changed, bool force)
{
    // Even a forced prepare does nothing while the rate equals the one at the last loadbang; going
    // from 44100 to 48000 fires it.
    if ((firstCall || changed || force) && !(loadbangLastRate == getSampleRate()))
        fireLoadbang();
}

void FdnControlCell::processClockEvent(MillisecondTime time, ClockIndex clockIndex, bool, double)
{
    // Moves the cell's time to the event first, because the messages and routes below are stamped
    // with getCurrentTime().
    updateTime(time);
    if (clockIndex == loadClock)
        fireLoadbang();
    else if (clockIndex == repeatClock)
        sendPair();
}

// Stores a new offset list and sends it to the engine. Items beyond the capacity are dropped, so
// the list never grows here. The ranges are not recomputed: the new offset counts from the next
// runMainStep(), and only if x is in the lower range.
void FdnControlCell::setOffsetMessage(const double* values, uint64_t count)
{
    const uint64_t kept = count < offsetMessage.capacity ? count : offsetMessage.capacity;
    for (uint64_t i = 0; i < kept; ++i)
        offsetMessage.data[i] = values[i];
    offsetMessage.length = kept;
    if (EngineInterface* engine = getEngine())
        engine->sendListMessage(listoutTag, offsetMessageId, offsetMessage, getCurrentTime());
}

void FdnControlCell::handleNumMessage(MessageTag tag, MessageTag objectId, double number)
{
    if (tag == valinTag)
    {
        if (objectId == box29Id)
            setNumberObj29(number);
        else if (objectId == box31Id)
            setNumberObj31(number);
    }
    else if (tag == formatTag)
    {
        if (objectId == box29Id)
            boxFormat29 = clampedFormat(number);
        else if (objectId == box31Id)
            boxFormat31 = clampedFormat(number);
    }
    else if (tag == listinTag && objectId == offsetMessageId)
    {
        // A single number is treated as a list of one item, replacing the whole earlier message.
        setOffsetMessage(&number, 1);
    }
}

void FdnControlCell::handleListMessage(MessageTag tag, MessageTag objectId, listbase<double>* values)
{
    if (tag == listinTag && objectId == offsetMessageId && values != nullptr)
        setOffsetMessage(values->data, values->length);
}

void FdnControlCell::handleBangMessage(MessageTag tag, MessageTag objectId)
{
    if (tag == listinTag && objectId == offsetMessageId)
        adderRightOperand = offsetMessage.length > 0 ? offsetMessage.data[0] : 0.0;
    else if (tag == banginTag && objectId == buttonId)
        fireButton();
    else if (tag == startupBangTag && objectId == loadbangId)
        fireLoadbang();
}

const char* FdnControlCell::resolveOwnTag(MessageTag tag) const
{
    static const char* const texts[] = { loadbangPath, "setup",   "valin",   "format",     buttonPath,
                                         "listout",    "listin",  "bangin",  "bangout",    offsetMessagePath,
                                         "valout",     box29Path, box31Path, "startupbang" };
    // Hashes each known text in turn and returns the one whose tag matches, or null for a tag this
    // cell does not use.
    for (const char* text : texts)
        if (tag == hashString(text))
            return text;
    return nullptr;
}

} // namespace Runtime
