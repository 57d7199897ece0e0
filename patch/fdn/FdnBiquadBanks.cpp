/*
 * Runs two kinds of eight-line biquad bank on the vector kernels: one coefficient list shared by
 * all lines, or one list per line. An arriving list is merged into the scalar BiquadCoefficients
 * first and then handed to the lanes, which the block kernels work on. Histories live in the lanes
 * too and are cleared in prepare, on a line's first setup or when something changed. The shared
 * bank can also run its filter and the following sum-difference stage in a single kernel call.
 */
#include "patch/fdn/FdnBiquadBanks.h"

#include "patch/core/PatchArithmetic.h"
#include "patch/core/VectorKernels.h"

namespace Runtime
{

namespace
{
// Items 4 down to 0 of `items`, starting at `first`, each only when present.
void assignCoefficientItems(BiquadCoefficients& target, const list& items, uint64_t first) noexcept
{
    // The comparison keeps the unsigned subtraction from wrapping when the list is shorter than
    // first. With 4 items and first 1, available is 3, so values 2, 1 and 0 are written and values
    // 3 and 4 stay.
    const uint64_t available = items.length > first ? items.length - first : 0;
    for (uint64_t item = 5; item-- > 0;)
        if (available > item)
            target.values[item] = items.data[first + item];
}

void clearHistoriesWhenNeeded(vectorkernels::EightBiquadLanes& lanes, bool* setupDone, int count,
                              bool changed) noexcept
{
    for (int k = 0; k < count; ++k)
    {
        // setupDone makes the first prepare clear a line even when nothing is reported as changed;
        // later calls leave a running history alone.
        if (changed || !setupDone[k])
        {
            lanes.setHistory(k, {});
            setupDone[k] = true;
        }
    }
}

BiquadState lineState(const vectorkernels::EightBiquadLanes& lanes, int line) noexcept
{
    const vectorkernels::BiquadHistory h = lanes.history(line);
    return { h.x1, h.x2, h.y1, h.y2 };
}
} // namespace

FdnBiquadBank::FdnBiquadBank() : GeneratedChildPatcher(numLines, numLines) {}

void FdnBiquadBank::initializeObjects(PatcherStateInterface&)
{
    coefficients = BiquadCoefficients();
    lanes = {};
    for (int k = 0; k < numLines; ++k)
        setupDone[k] = false;
}

void FdnBiquadBank::setCoefficientsFromList(const list& items) noexcept
{
    assignCoefficientItems(coefficients, items, 0);
    // The merged set is passed on, not the incoming list, so a short list still gives the lanes
    // five valid coefficients.
    for (int k = 0; k < numLines; ++k)
        lanes.setCoefficients(k, coefficients.values);
}

BiquadState FdnBiquadBank::getLineState(int line) const noexcept
{
    return lineState(lanes, line);
}

void FdnBiquadBank::prepareObjects(bool, bool changed, bool force)
{
    clearHistoriesWhenNeeded(lanes, setupDone, numLines, changed || force);
}

void FdnBiquadBank::processBlock(const double* const* inputs, double* const* outputs, Index n)
{
    // The eight recursions side by side on the widest vectors the processor has.
    vectorkernels::kernels().runEightBiquadLines(lanes, inputs, outputs, n);
}

void FdnBiquadBank::processWiredMixed(FdnSumDifferenceStage& mix, const double* const* inputs, double* const* filtered,
                                      double* const* outputs, Index n)
{
    // The combined kernel handles both stages at once, so n has to suit both. Otherwise the stages
    // run one after the other, with filtered carrying the lines between them.
    if (!fitsBlock(n) || !mix.fitsBlock(n))
    {
        processWired(inputs, filtered, n);
        mix.processWired(filtered, outputs, n);
        return;
    }
    double multipliers[numLines];
    // Read once here, so the multipliers stay fixed for the whole block.
    for (int k = 0; k < numLines; ++k)
        multipliers[k] = mix.getMultiplier(k);
    beginBlock(n);
    vectorkernels::kernels().runEightBiquadLinesMixed(lanes, inputs, outputs, multipliers, filtered, n);
    endBlock(n);
    // The mix stage's own processWired did not run on this branch, so it is told separately that n
    // samples have passed.
    mix.keepTime(n);
}

FdnListBiquadBank::FdnListBiquadBank() : GeneratedChildPatcher(numLines, numLines) {}

void FdnListBiquadBank::initializeObjects(PatcherStateInterface&)
{
    for (int k = 0; k < numLines; ++k)
    {
        lineKeys[k] = static_cast<double>(k + 1);
        coefficients[k] = BiquadCoefficients();
        setupDone[k] = false;
    }
    lanes = {};
}

void FdnListBiquadBank::setLineCoefficientsFromList(const list& items) noexcept
{
    // The selector alone, or a selector that is not exactly a key, changes nothing.
    if (items.length < 2)
        return;
    const double selector = items.data[0];
    for (int k = numLines; k-- > 0;)
    {
        if (selector == lineKeys[k])
        {
            assignCoefficientItems(coefficients[k], items, 1);
            lanes.setCoefficients(k, coefficients[k].values);
            return;
        }
    }
}

BiquadState FdnListBiquadBank::getLineState(int line) const noexcept
{
    return lineState(lanes, line);
}

void FdnListBiquadBank::prepareObjects(bool, bool changed, bool force)
{
    clearHistoriesWhenNeeded(lanes, setupDone, numLines, changed || force);
}

void FdnListBiquadBank::processBlock(const double* const* inputs, double* const* outputs, Index n)
{
    vectorkernels::kernels().runEightBiquadLines(lanes, inputs, outputs, n);
}

} // namespace Runtime
