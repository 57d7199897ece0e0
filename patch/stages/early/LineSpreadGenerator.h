#pragma once

#include "patch/core/GeneratedChildPatcher.h"

namespace Runtime
{

class LineSpreadGenerator;

// Takes the list of eight per-line values a generator delivers. Called on the
// thread that drives the patch, from the generator's clock, bang or range input.
class LineValueReceiver
{
public:
    virtual ~LineValueReceiver() = default;
    virtual void receiveLineValues(LineSpreadGenerator& generator, const list& values) = 0;
};

// What the bank needs the spread values in.
enum class LineValueUnit
{
    Hertz,       // cut-offs, delivered as they are
    Decibels,    // gains, delivered as linear factors 10^(dB / 20)
    Milliseconds // delay times, delivered in ms: the bank converts them for its own rate
};

struct LineSpreadSettings
{
    const char* loadbangPath;
    // The second loadbang of the delay generator (the one that carries the rate); null elsewhere.
    const char* rateLoadbangPath;
    double outLow;
    double outHigh;
    double exponent;
    LineValueUnit unit;

    // "early/filters/p_obj-19": eight cut-offs of 10000 Hz.
    static LineSpreadSettings filterCutoffs() noexcept;
    // "early/gains/p_obj-19": eight gains of 1 dB.
    static LineSpreadSettings lineGains() noexcept;
    // "early/delay/p_obj-27": 25 to 40 ms along a curve of exponent 1.41.
    static LineSpreadSettings delayTimes() noexcept;
};

// Spreads eight values from outLow (line 1) to outHigh (line 8) along the curve
// t^exponent, t = (line - 1) / 7, and hands them to its bank in the bank's unit.
// Control only: no signals, no parameters, nothing saved.
// Threads: as every child patcher; the range input, clocks and bangs run on the
// audio thread between blocks. Nothing here allocates after initialize.
class LineSpreadGenerator final : public GeneratedChildPatcher
{
public:
    static constexpr int numLines = 8;
    static constexpr ClockIndex spreadClock = -871642103;
    static constexpr ClockIndex rateClock = -1735137014;

    explicit LineSpreadGenerator(const LineSpreadSettings& settings);

    void setReceiver(LineValueReceiver* newReceiver) noexcept { receiver = newReceiver; }

    // Range input [outLow, outHigh, exponent]: stores the items present (from the
    // last to the first; later items are ignored), then spreads.
    void setRangeFromList(const list& range) noexcept;

    void spreadOverLines() noexcept;

    // Value of line `lineIndex` (0 to 7) before any unit conversion.
    static double spreadValue(double low, double high, double curveExponent, int lineIndex) noexcept;

    LineValueUnit getUnit() const noexcept { return settings.unit; }
    // The last eight values before conversion (Hz, dB or ms).
    const double* getSourceValues() const noexcept { return sourceValues; }
    // The rate the delay generator's second loadbang last passed on (0 until then).
    double getRateSourceSampleRate() const noexcept { return rateSourceSampleRate; }

    void processClockEvent(MillisecondTime time, ClockIndex clockIndex, bool hasValue, double value) override;

    // Written directly by the caller before spreadOverLines, or through the range input.
    double outLow;
    double outHigh;
    double exponent;

protected:
    void initializeObjects(PatcherStateInterface& state) override;
    void handleBangMessage(MessageTag tag, MessageTag objectId) override;
    const char* resolveOwnTag(MessageTag tag) const override;

private:
    const LineSpreadSettings settings;
    const MessageTag loadbangId;
    const MessageTag rateLoadbangId;
    LineValueReceiver* receiver = nullptr;

    double sourceValues[numLines] = {};
    list deliveredValues;
    double rateSourceSampleRate = 0.0;
};

} // namespace Runtime
