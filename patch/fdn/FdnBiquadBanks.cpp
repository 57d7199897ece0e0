#include "patch/fdn/FdnBiquadBanks.h"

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

// The eight recursions side by side, sample by sample: each line's arithmetic is
// exactly its own recursion, but the lines no longer wait on each other's results.
void runLines(BiquadState* states, const BiquadCoefficients* const* coefficients, const double* const* inputs,
              double* const* outputs, Index n) noexcept
{
    constexpr int lines = FdnBiquadBank::numLines;
    double a0[lines], a1[lines], a2[lines], b1[lines], b2[lines];
    double x1[lines], x2[lines], y1[lines], y2[lines];
    for (int k = 0; k < lines; ++k)
    {
        a0[k] = coefficients[k]->values[0];
        a1[k] = coefficients[k]->values[1];
        a2[k] = coefficients[k]->values[2];
        b1[k] = coefficients[k]->values[3];
        b2[k] = coefficients[k]->values[4];
        x1[k] = states[k].x1;
        x2[k] = states[k].x2;
        y1[k] = states[k].y1;
        y2[k] = states[k].y2;
    }
    for (Index i = 0; i < n; ++i)
    {
        for (int k = 0; k < lines; ++k)
        {
            const double x = inputs[k][i];
            const double y = ((a0[k] * x + a1[k] * x1[k]) + a2[k] * x2[k]) - (b1[k] * y1[k] + b2[k] * y2[k]);
            x2[k] = x1[k];
            x1[k] = x;
            y2[k] = y1[k];
            y1[k] = y;
            outputs[k][i] = y;
        }
    }
    for (int k = 0; k < lines; ++k)
    {
        states[k].x1 = x1[k];
        states[k].x2 = x2[k];
        states[k].y1 = y1[k];
        states[k].y2 = y2[k];
    }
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
