/*
 * Computes eight values along a power curve between two ends and delivers them to a receiver in
 * the unit it needs. A range list, a clock event or a startup bang leads to spreadOverLines, which
 * keeps the unconverted values and passes the converted ones on. A second clock and bang, used
 * when the settings name a rate loadbang, just record the sample rate. initializeObjects must run
 * before the first spread, as it reserves the list that the spread fills.
 */
#include "patch/stages/early/LineSpreadGenerator.h"

#include "patch/core/PatchArithmetic.h"
#include "patch/core/PatchRoutines.h"

namespace Runtime
{

namespace
{
constexpr MessageTag startupBangTag = hashString("startupbang");

MessageTag hashOrZero(const char* text) noexcept
{
    // An absent path gets the id 0. The code that compares the rate id checks the path as well, so
    // a tag of 0 is not taken for a match.
    return text != nullptr ? hashString(text) : 0;
}
} // namespace

LineSpreadSettings LineSpreadSettings::filterCutoffs() noexcept
{
    // With both ends equal the curve has no effect, and the eight lines get the same value.
    return { "early/filters/p_obj-19/loadbang_obj-1", nullptr, 10000.0, 10000.0, 1.0, LineValueUnit::Hertz };
}

LineSpreadSettings LineSpreadSettings::lineGains() noexcept
{
    return { "early/gains/p_obj-19/loadbang_obj-1", nullptr, 1.0, 1.0, 1.1, LineValueUnit::Decibels };
}

LineSpreadSettings LineSpreadSettings::delayTimes() noexcept
{
    return { "early/delay/p_obj-27/loadbang_obj-1",
             "early/delay/p_obj-27/loadbang_obj-16",
             25.0,
             40.0,
             1.41,
             LineValueUnit::Milliseconds };
}

LineSpreadGenerator::LineSpreadGenerator(const LineSpreadSettings& newSettings)
    : GeneratedChildPatcher(0, 0), outLow(newSettings.outLow), outHigh(newSettings.outHigh),
      exponent(newSettings.exponent), settings(newSettings), loadbangId(hashOrZero(newSettings.loadbangPath)),
      rateLoadbangId(hashOrZero(newSettings.rateLoadbangPath))
{
}

void LineSpreadGenerator::initializeObjects(PatcherStateInterface&)
{
    // The range input overwrites these three, so initializing again brings back the values from
    // the settings.
    outLow = settings.outLow;
    outHigh = settings.outHigh;
    exponent = settings.exponent;
    for (double& value : sourceValues)
        value = 0.0;
    // Sized once here so a spread on the audio thread never allocates.
    listReserve(deliveredValues, numLines);
    deliveredValues.length = 0;
    rateSourceSampleRate = 0.0;
}

double LineSpreadGenerator::spreadValue(double low, double high, double curveExponent, int lineIndex) noexcept
{
    constexpr double inverseSpan = 1.0 / (numLines - 1);
    // Line index 3 gives t = 3/7. With the delay settings, t^1.41 is about 0.303, so the value is
    // 0.303 * 15 + 25, or about 29.54 ms. An exponent of 1 skips the power and leaves a straight
    // line.
    double t = (static_cast<double>(lineIndex + 1) - 1.0) * inverseSpan;
    if (curveExponent != 1.0)
        // The mirrored branch also takes t = 0, so an exponent of 0 gives -1 there.
        t = t > 0.0 ? powerOrZero(t, curveExponent) : -powerOrZero(-t, curveExponent);
    return t * (high - low) + low;
}

void LineSpreadGenerator::setRangeFromList(const list& range) noexcept
{
    const uint64_t n = range.length;
    // Each item has its own length check, so a list of one moves outLow and keeps the other two.
    // An empty list changes nothing but still spreads and delivers again.
    if (n > 2)
        exponent = range.data[2];
    if (n > 1)
        outHigh = range.data[1];
    if (n > 0)
        outLow = range.data[0];
    spreadOverLines();
}

void LineSpreadGenerator::spreadOverLines() noexcept
{
    deliveredValues.length = 0;
    for (int i = 0; i < numLines; ++i)
    {
        const double value = spreadValue(outLow, outHigh, exponent, i);
        sourceValues[i] = value;
        // For gains, 1 dB is delivered as about 1.122 while sourceValues keeps the 1. The write
        // relies on the room reserved at initialize.
        deliveredValues.data[deliveredValues.length++] =
            settings.unit == LineValueUnit::Decibels ? decibelsToGain(value) : value;
    }

    if (receiver != nullptr)
        receiver->receiveLineValues(*this, deliveredValues);
}

void LineSpreadGenerator::processClockEvent(MillisecondTime time, ClockIndex clockIndex, bool, double)
{
    // The time must be set before the spread, because the receiving bank reads it from this
    // generator.
    updateTime(time);
    if (clockIndex == spreadClock)
        spreadOverLines();
    else if (clockIndex == rateClock && settings.rateLoadbangPath != nullptr)
        rateSourceSampleRate = getSampleRate();
}

void LineSpreadGenerator::handleBangMessage(MessageTag tag, MessageTag objectId)
{
    if (tag != startupBangTag)
        return;
    // A startup bang does the same work as the two clocks, chosen by the object id instead of a
    // clock index; an unknown id does nothing.
    if (objectId == loadbangId)
        spreadOverLines();
    else if (settings.rateLoadbangPath != nullptr && objectId == rateLoadbangId)
        rateSourceSampleRate = getSampleRate();
}

const char* LineSpreadGenerator::resolveOwnTag(MessageTag tag) const
{
    if (tag == loadbangId)
        return settings.loadbangPath;
    if (settings.rateLoadbangPath != nullptr && tag == rateLoadbangId)
        return settings.rateLoadbangPath;
    if (tag == startupBangTag)
        return "startupbang";
    return nullptr;
}

} // namespace Runtime
