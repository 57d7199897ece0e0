#pragma once

#include "patch/core/GeneratedChildPatcher.h"
#include "patch/core/VectorKernels.h"
#include "patch/fdn/FdnMixingStages.h"
#include "patch/stages/BiquadFilter.h"

namespace Runtime
{

// Eight biquads, one per line, sharing one coefficient list: the network's input
// filter "p_obj-37" and its direct-path filter "p_obj-31". Silent until the
// first list arrives (all coefficients start at 0).
// Threads: lists arrive from event handling on the audio thread between blocks;
// process on the audio thread; prepare while no block runs.
class FdnBiquadBank final : public GeneratedChildPatcher
{
public:
    static constexpr int numLines = 8;

    FdnBiquadBank();

    // [a0, a1, a2, b1, b2]; items are taken from the fifth down to the first,
    // a missing item keeps its coefficient, extra items are ignored.
    void setCoefficientsFromList(const list& coefficients) noexcept;

    const BiquadCoefficients& getCoefficients() const noexcept { return coefficients; }
    BiquadState getLineState(int line) const noexcept;

    // processWired(inputs, filtered, n), then mix.processWired(filtered, outputs, n): where the block
    // fits both, the transform is taken of each sample's lines as they are made (`filtered` may hold
    // them on the way). No output may be an input.
    void processWiredMixed(FdnSumDifferenceStage& mix, const double* const* inputs, double* const* filtered,
                           double* const* outputs, Index n);


protected:
    void initializeObjects(PatcherStateInterface& state) override;
    void prepareObjects(bool firstCall, bool changed, bool force) override;
    void processBlock(const double* const* inputs, double* const* outputs, Index n) override;

private:
    BiquadCoefficients coefficients;
    // Every line's copy of the list and its history, in the layout the block loop takes.
    vectorkernels::EightBiquadLanes lanes;
    bool setupDone[numLines] = {};
};

// Eight biquads with a coefficient list each: the loop filter "p_obj-33".
// A list [k, a0, a1, a2, b1, b2] sets line k (k exactly 1.0 to 8.0).
// Threads: as FdnBiquadBank.
class FdnListBiquadBank final : public GeneratedChildPatcher
{
public:
    static constexpr int numLines = 8;

    FdnListBiquadBank();

    void setLineCoefficientsFromList(const list& selectorAndCoefficients) noexcept;

    const BiquadCoefficients& getLineCoefficients(int line) const noexcept { return coefficients[line]; }
    BiquadState getLineState(int line) const noexcept;

protected:
    void initializeObjects(PatcherStateInterface& state) override;
    void prepareObjects(bool firstCall, bool changed, bool force) override;
    void processBlock(const double* const* inputs, double* const* outputs, Index n) override;

private:
    double lineKeys[numLines] = {};
    BiquadCoefficients coefficients[numLines];
    // The lists and histories in the layout the block loop takes.
    vectorkernels::EightBiquadLanes lanes;
    bool setupDone[numLines] = {};
};

} // namespace Runtime
