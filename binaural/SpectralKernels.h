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

// The moves around the transforms, which take and give spectra as {real, imaginary} per bin:
// splitBins: row[b] := interleaved[2b], row[bins + b] := interleaved[2b + 1]; joinBins the reverse;
// narrowScaled: out[j] := float(in[j]) x scale; widenScaled: out[j] := double(in[j]) x scale.
// The arrays of one call never overlap.
using SplitFunction = void (*)(const float* interleaved, std::size_t bins, float* row);
using JoinFunction = void (*)(const float* row, std::size_t bins, float* interleaved);
using NarrowFunction = void (*)(const double* in, float scale, float* out, std::size_t n);
using WidenFunction = void (*)(const float* in, double scale, double* out, std::size_t n);

struct Kernels
{
    AccumulateFunction accumulate;
    SplitFunction splitBins;
    JoinFunction joinBins;
    NarrowFunction narrowScaled;
    WidenFunction widenScaled;
};

const Kernels& kernelsFor(Runtime::vectorpath::Path path) noexcept;

inline AccumulateFunction accumulateFor(Runtime::vectorpath::Path path) noexcept
{
    return kernelsFor(path).accumulate;
}

namespace detail
{
// Each path's, in the order of Runtime::vectorpath::Path.
extern const Kernels pathKernels[Runtime::vectorpath::numPaths];
} // namespace detail

// The active path's.
inline const Kernels& kernels() noexcept
{
    return detail::pathKernels[static_cast<int>(Runtime::vectorpath::active())];
}

inline AccumulateFunction accumulate() noexcept
{
    return kernels().accumulate;
}

} // namespace binauralkernels
