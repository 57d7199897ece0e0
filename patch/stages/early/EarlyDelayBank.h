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
    // No setting asks for more than 40 ms: the generator's start values reach it, the
    // CONTOUR lists 35 ms. The lines hold 42 ms or more (a power of two of samples).
    static constexpr double longestDelayMs = 42.0;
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
