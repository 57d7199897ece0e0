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
    const uint64_t available = items.length > first ? items.length - first : 0;
    for (uint64_t item = 5; item-- > 0;)
        if (available > item)
            target.values[item] = items.data[first + item];
}

// The eight recursions side by side on the widest vectors the processor has (each line's arithmetic
// exactly its own recursion).
void runLines(BiquadState* states, const BiquadCoefficients* const* coefficients, const double* const* inputs,
              double* const* outputs, Index n) noexcept
{
    const double* lineCoefficients[FdnBiquadBank::numLines];
    vectorkernels::BiquadHistory histories[FdnBiquadBank::numLines];
    for (int k = 0; k < FdnBiquadBank::numLines; ++k)
    {
        lineCoefficients[k] = coefficients[k]->values;
        histories[k] = { states[k].x1, states[k].x2, states[k].y1, states[k].y2 };
    }
    vectorkernels::kernels().runEightBiquadLines(lineCoefficients, histories, inputs, outputs, n);
    for (int k = 0; k < FdnBiquadBank::numLines; ++k)
        states[k] = { histories[k].x1, histories[k].x2, histories[k].y1, histories[k].y2 };
}

void clearStatesWhenNeeded(BiquadState* states, bool* setupDone, int count, bool changed) noexcept
{
    for (int k = 0; k < count; ++k)
    {
        if (changed || !setupDone[k])
        {
            states[k].clear();
            setupDone[k] = true;
        }
    }
}
} // namespace

FdnBiquadBank::FdnBiquadBank() : GeneratedChildPatcher(numLines, numLines) {}

void FdnBiquadBank::initializeObjects(PatcherStateInterface&)
{
    coefficients = BiquadCoefficients();
    for (int k = 0; k < numLines; ++k)
    {
        states[k].clear();
        setupDone[k] = false;
    }
}

void FdnBiquadBank::setCoefficientsFromList(const list& items) noexcept
{
    assignCoefficientItems(coefficients, items, 0);
}

void FdnBiquadBank::prepareObjects(bool, bool changed, bool force)
{
    clearStatesWhenNeeded(states, setupDone, numLines, changed || force);
}

void FdnBiquadBank::processBlock(const double* const* inputs, double* const* outputs, Index n)
{
    const BiquadCoefficients* shared[numLines];
    for (auto& c : shared)
        c = &coefficients;
    runLines(states, shared, inputs, outputs, n);
}

FdnListBiquadBank::FdnListBiquadBank() : GeneratedChildPatcher(numLines, numLines) {}

void FdnListBiquadBank::initializeObjects(PatcherStateInterface&)
{
    for (int k = 0; k < numLines; ++k)
    {
        lineKeys[k] = static_cast<double>(k + 1);
        coefficients[k] = BiquadCoefficients();
        states[k].clear();
        setupDone[k] = false;
    }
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
            return;
        }
    }
}

void FdnListBiquadBank::prepareObjects(bool, bool changed, bool force)
{
    clearStatesWhenNeeded(states, setupDone, numLines, changed || force);
}

void FdnListBiquadBank::processBlock(const double* const* inputs, double* const* outputs, Index n)
{
    const BiquadCoefficients* perLine[numLines];
    for (int k = 0; k < numLines; ++k)
        perLine[k] = &coefficients[k];
    runLines(states, perLine, inputs, outputs, n);
}

} // namespace Runtime
