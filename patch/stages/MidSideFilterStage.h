#pragma once

#include "patch/core/GeneratedChildPatcher.h"
#include "patch/core/MidSideMatrix.h"
#include "patch/stages/BiquadFilter.h"

#include <cstdint>

namespace Runtime
{

// Picks one of two signals by a path value: [1, 2) the first, [2, 3) the second,
// anything else (a value that is not a number included) silence.
inline const double* selectPath(double selector, const double* first, const double* second,
                                const double* silence) noexcept
{
    if (selector >= 1.0 && selector < 2.0)
        return first;
    if (selector >= 2.0 && selector < 3.0)
        return second;
    return silence;
}

inline bool isFirstPath(double selector) noexcept
{
    return selector >= 1.0 && selector < 2.0;
}

inline bool isSecondPath(double selector) noexcept
{
    return selector >= 2.0 && selector < 3.0;
}

// The work of the "ST" and "MS" matrices in one pass: first = (a + b) x 0.707,
// second = (a - b) x 0.707, the same arithmetic as MidSideMatrix. Outputs may
// not overlap the inputs.
inline void splitMidSide(const double* a, const double* b, double* first, double* second, int64_t n) noexcept
{
    for (int64_t i = 0; i < n; ++i)
    {
        const double x = a[i];
        const double y = b[i];
        first[i] = (x + y) * MidSideMatrix::matrixGain;
        second[i] = (x - y) * MidSideMatrix::matrixGain;
    }
}

// Equalises a stereo pair with two program-controlled biquads, either on
// left/right (path 1) or on mid/side (path 2, through the "ST" and "MS"
// matrices); any other path silences it. Set only by the stage lists
// [path, modeA, HzA, dBA, QA, modeB, HzB, dBB, QB] of the SPHERE and CONTOUR tables.
// The matrices' arithmetic runs inline (it has no state); "MS" and "ST" stay as
// the stage's children for its preset and tag structure.
// Threads: as every child patcher; the list inlets run on the audio thread
// between blocks, after the caller has run updateTime.
class MidSideFilterStage : public GeneratedChildPatcher
{
public:
    MidSideFilterStage();

    // The 16-mode kernel the stage's filters use.
    static BiquadCoefficients computeFilterCoefficients(double frequency, double q, double gain, double mode,
                                                        double frequencyFactor) noexcept
    {
        return Runtime::computeFilterCoefficients(frequency, q, gain, mode, frequencyFactor);
    }

    // Start-up only brings the stage's time up to the engine's.
    void startup();

    // Item 0 (0 for an empty list) becomes the path of both filters.
    void setModeFromList(const list& values) noexcept;

    // Items 1-4 set filter A, items 5-8 filter B; absent items keep their settings.
    void setFiltersFromList(const list& values) noexcept;

    // One stage's part in a run of stages side by side: its signals, and whether it reads or
    // writes what an earlier stage of the run writes or reads.
    struct StageSignals
    {
        MidSideFilterStage* stage = nullptr;
        const double* inputs[2] = {};
        double* outputs[2] = {};
        bool followsEarlier = true;
    };
    static constexpr int maxStagesTogether = BiquadFilter::maxPairs;

    // stages[0].process(...), then stages[1].process(...) and so on, each on its signals for n
    // samples, with the stages' filters run side by side (BiquadFilter::processPairs); the same
    // output. A stage that follows the earlier ones may read their outputs and write their inputs.
    // If a stage is on another path than left/right or mid/side for both filters, the stages run
    // one after the other.
    static void processTogether(const StageSignals* stages, int count, Index n);

    double getPathSelector() const noexcept { return inputSelectA; }
    const BiquadFilter& getFilterA() const noexcept { return filterA; }
    const BiquadFilter& getFilterB() const noexcept { return filterB; }

protected:
    void initializeObjects(PatcherStateInterface& state) override;
    void prepareObjects(bool firstCall, bool changed, bool force) override;
    void processBlock(const double* const* inputs, double* const* outputs, Index n) override;

    // The filter list without its path item: [modeA, HzA, dBA, QA, modeB, HzB, dBB, QB].
    virtual void setFilterPairFromList(const double* items, uint64_t count) noexcept;

    // Up to four items [mode, Hz, dB, Q] of one filter, the last first.
    static void applyFilterSettings(BiquadFilter& filter, const double* part, uint64_t count) noexcept;

    static constexpr uint64_t pairSplit = 4;

    // Both filters and both outputs on path 1 (left/right) or both on path 2 (mid/side).
    bool onOnePath() const noexcept;
    // The stage's filter pair on these signals for n samples, through the matrices on path 2.
    FilterPairRun pairRun(const double* const* inputs, double* const* outputs, Index n) noexcept;

    BiquadFilter filterA;
    BiquadFilter filterB;

private:
    enum Scratch
    {
        mid,
        side,
        filteredA,
        filteredB,
        rebuiltLeft,
        rebuiltRight,
        numScratch
    };

    double outputSelectA = 1.0;
    double outputSelectB = 1.0;
    double inputSelectA = 1.0;
    double inputSelectB = 1.0;
};

} // namespace Runtime
