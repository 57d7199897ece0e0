#include "patch/fdn/FdnBiquadBanks.h"

#include "patch/core/PatchArithmetic.h"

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

// Two lines' values in one register: each lane's arithmetic is exactly its line's own.
using LinePair = DoublePair;

struct PairRecursion
{
    LinePair a0, a1, a2, b1, b2;
    LinePair x1, x2, y1, y2;

    PairRecursion(const BiquadCoefficients& first, const BiquadCoefficients& second, const BiquadState& firstState,
                  const BiquadState& secondState) noexcept
        : a0 { first.values[0], second.values[0] }, a1 { first.values[1], second.values[1] }, a2 { first.values[2],
                                                                                                   second.values[2] },
          b1 { first.values[3], second.values[3] }, b2 { first.values[4], second.values[4] }, x1 { firstState.x1,
                                                                                                   secondState.x1 },
          x2 { firstState.x2, secondState.x2 }, y1 { firstState.y1, secondState.y1 }, y2 { firstState.y2,
                                                                                           secondState.y2 }
    {
    }

    LinePair step(LinePair x) noexcept
    {
        const LinePair y = ((a0 * x + a1 * x1) + a2 * x2) - (b1 * y1 + b2 * y2);
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }

    void store(BiquadState& firstState, BiquadState& secondState) const noexcept
    {
        firstState = { x1[0], x2[0], y1[0], y2[0] };
        secondState = { x1[1], x2[1], y1[1], y2[1] };
    }
};

// The eight recursions as four lines at a time, two pairs side by side: each line's arithmetic is
// exactly its own recursion, but the lines no longer wait on each other's results, and each
// group's history stays in registers.
void runLines(BiquadState* states, const BiquadCoefficients* const* coefficients, const double* const* inputs,
              double* const* outputs, Index n) noexcept
{
    for (int line = 0; line < FdnBiquadBank::numLines; line += 4)
    {
        PairRecursion first(*coefficients[line], *coefficients[line + 1], states[line], states[line + 1]);
        PairRecursion second(*coefficients[line + 2], *coefficients[line + 3], states[line + 2], states[line + 3]);
        const double* in0 = inputs[line];
        const double* in1 = inputs[line + 1];
        const double* in2 = inputs[line + 2];
        const double* in3 = inputs[line + 3];
        double* out0 = outputs[line];
        double* out1 = outputs[line + 1];
        double* out2 = outputs[line + 2];
        double* out3 = outputs[line + 3];
        for (Index i = 0; i < n; ++i)
        {
            const LinePair y01 = first.step(LinePair { in0[i], in1[i] });
            const LinePair y23 = second.step(LinePair { in2[i], in3[i] });
            out0[i] = y01[0];
            out1[i] = y01[1];
            out2[i] = y23[0];
            out3[i] = y23[1];
        }
        first.store(states[line], states[line + 1]);
        second.store(states[line + 2], states[line + 3]);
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
