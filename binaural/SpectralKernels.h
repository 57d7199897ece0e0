#pragma once

#include "patch/core/VectorPath.h"

#include <cstddef>

// The binaural renderer's spectral multiply-add, built for each vector path (patch/core/VectorPath.h).
// Spectra are split: a row of 2 x bins floats holds the real parts, then the imaginary ones.
namespace binauralkernels
{

// For every bin b, in piece order p = 0 .. pieces - 1:
//   left  += leftResponses[p] x inputs[p],  right += rightResponses[p] x inputs[p]
// (complex products, each sum (re) = re + (hr xr - hi xi), (im) = im + (hr xi + hi xr)), starting
// from the ears' spectra as they are, or from zeros when `overwrite`. Every path gives the same
// floats. The ears must not overlap the inputs or the responses.
using AccumulateFunction = void (*)(const float* const* inputs, const float* const* leftResponses,
                                    const float* const* rightResponses, int pieces, float* left, float* right,
                                    std::size_t bins, bool overwrite);

AccumulateFunction accumulateFor(Runtime::vectorpath::Path path) noexcept;

namespace detail
{
// Each path's, in the order of Runtime::vectorpath::Path.
extern const AccumulateFunction accumulateFunctions[Runtime::vectorpath::numPaths];
} // namespace detail

// The active path's.
inline AccumulateFunction accumulate() noexcept
{
    return detail::accumulateFunctions[static_cast<int>(Runtime::vectorpath::active())];
}

} // namespace binauralkernels
