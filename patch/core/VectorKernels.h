#pragma once

#include "patch/core/VectorPath.h"

#include <cstdint>

// The patch's hot loops, built once per vector path (VectorPath.h) from VectorKernels.inl. Each
// kernel gives the same doubles on every path: every value is computed with the same operations in
// the same order as the plain loop it replaces, only more of them at once.
namespace Runtime::vectorkernels
{

// A biquad's last two inputs and outputs.
struct BiquadHistory
{
    double x1 = 0.0;
    double x2 = 0.0;
    double y1 = 0.0;
    double y2 = 0.0;
};

struct Kernels
{
    // Eight independent biquads with fixed coefficients, line k from inputs[k] into outputs[k] over n
    // samples: y = ((a0 x + a1 x1) + a2 x2) - (b1 y1 + b2 y2). coefficients[k] points at
    // [a0, a1, a2, b1, b2]; histories[k] is updated. An output may be its own line's input.
    void (*runEightBiquadLines)(const double* const* coefficients, BiquadHistory* histories,
                                const double* const* inputs, double* const* outputs, int64_t n) noexcept;
};

// A path the processor lacks gives the baseline's kernels.
const Kernels& kernelsFor(vectorpath::Path path) noexcept;

// The active path's.
inline const Kernels& kernels() noexcept
{
    return kernelsFor(vectorpath::active());
}

} // namespace Runtime::vectorkernels
