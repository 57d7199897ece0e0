#pragma once

#include "patch/core/GeneratedChildPatcher.h"
#include "patch/stages/PatchDelayLine.h"
#include "patch/stages/early/LineSpreadGenerator.h"

namespace Runtime
{

// "early/delay": eight delay lines, the odd ones fed by input 1 and the even
// ones by input 2, each read through a 50 ms crossfade. The delay times come
// from the generator "p_obj-27" in milliseconds and are kept so, converted to
// samples for the rate in force: a rate change moves no reflection.
// Threads: as every child patcher. initializeObjects and allocateDataRefs run
// when the top patcher sets up its memory, while no block runs.
class EarlyDelayBank final : public GeneratedChildPatcher, public LineValueReceiver
{
public:
    static constexpr int numLines = LineSpreadGenerator::numLines;
    static constexpr double sizingFactor = 0.5;
    // The longest delay each line is asked for, with a margin of 2 ms: the generator's start
    // range (25 to 40 ms, exponent 1.41) asks more of every line than the CONTOUR ranges (5 to
    // 30 ms and 3 to 35 ms, which spread lower on every line), so line k holds
    // 25 + 15 (k / 7)^1.41 ms (25.0, 26.0, 27.6, 29.5, 31.8, 34.3, 37.1, 40.0) and a block.
    static constexpr double longestDelayMs[numLines] = { 27.0, 28.0, 30.0, 32.0, 34.0, 37.0, 40.0, 42.0 };
    static constexpr double crossfadeTimeMs = 50.0;

    EarlyDelayBank();

    // The top patcher's object initialisation and memory allocation.
    void initializeObjects();
    void allocateDataRefs();

    // Delay list in ms: items from the last present down to item 0; a short
    // list leaves the other lines as they were, items past the eighth are ignored.
    void setDelayTimesMs(const list& milliseconds) noexcept;

    double getDelayTimeMs(int line) const noexcept { return delayTimesMs[line]; }
    double getRequestedDelay(int line) const noexcept { return requestedDelays[line]; }
    const PatchDelayLine& getLine(int line) const noexcept { return lines[line]; }
    LineSpreadGenerator& getGenerator() const noexcept { return *generator; }

    void receiveLineValues(LineSpreadGenerator& from, const list& values) override;

    Index getNumDataRefs() const override { return numLines; }
    DataRef* getDataRef(Index index) override;

protected:
    void initializeObjects(PatcherStateInterface& state) override;
    void prepareObjects(bool firstCall, bool changed, bool force) override;
    void processBlock(const double* const* inputs, double* const* outputs, Index n) override;
    void handleDataViewUpdate(Index dataRefIndex, MillisecondTime time) override;

private:
    void convertDelayTimes() noexcept;

    PatchDelayLine lines[numLines];
    double delayTimesMs[numLines] = {};
    double requestedDelays[numLines] = {};
    LineSpreadGenerator* generator = nullptr;
};

} // namespace Runtime
