/*
 * Gathers the separately built kernel sets into one table of function pointers and picks a row by
 * vector path. Callers fetch a row once and call through it, so the choice of instruction set
 * stays out of the loops.
 */
#include "binaural/SpectralKernels.h"

namespace binauralkernels
{

// One per vector path, each built for its instruction set (SpectralKernels<Path>.cpp).
namespace baseline
{
// Parameter types must match the definitions in each path's build; a differing list would declare
// another overload and fail to link.
void accumulatePieces(const float* const*, const float* const*, const float* const*, int, float*, float*, std::size_t,
                      bool) noexcept;
void splitBins(const float*, std::size_t, float*) noexcept;
void joinBins(const float*, std::size_t, float*) noexcept;
void narrowScaled(const double*, float, float*, std::size_t) noexcept;
void widenScaled(const float*, double, double*, std::size_t) noexcept;
}
namespace avx2
{
void accumulatePieces(const float* const*, const float* const*, const float* const*, int, float*, float*, std::size_t,
                      bool) noexcept;
void splitBins(const float*, std::size_t, float*) noexcept;
void joinBins(const float*, std::size_t, float*) noexcept;
void narrowScaled(const double*, float, float*, std::size_t) noexcept;
void widenScaled(const float*, double, double*, std::size_t) noexcept;
}
namespace avx512
{
void accumulatePieces(const float* const*, const float* const*, const float* const*, int, float*, float*, std::size_t,
                      bool) noexcept;
void splitBins(const float*, std::size_t, float*) noexcept;
void joinBins(const float*, std::size_t, float*) noexcept;
void narrowScaled(const double*, float, float*, std::size_t) noexcept;
void widenScaled(const float*, double, double*, std::size_t) noexcept;
}

namespace detail
{
// Rows follow the Path enum, which indexes them, and entries follow the member order of Kernels.
// splitBins and joinBins have the same type, so swapping them would still compile and scramble the
// spectra.
const Kernels pathKernels[Runtime::vectorpath::numPaths] = {
    { &baseline::accumulatePieces, &baseline::splitBins, &baseline::joinBins, &baseline::narrowScaled,
      &baseline::widenScaled },
    { &avx2::accumulatePieces, &avx2::splitBins, &avx2::joinBins, &avx2::narrowScaled, &avx2::widenScaled },
    { &avx512::accumulatePieces, &avx512::splitBins, &avx512::joinBins, &avx512::narrowScaled,
      &avx512::widenScaled },
};
} // namespace detail

// An unsupported path falls straight to baseline, not to the next best: avx512 asked of a
// processor with only avx2 gives the baseline row. The reference is to static storage and stays
// valid.
const Kernels& kernelsFor(Runtime::vectorpath::Path path) noexcept
{
    // A path the processor lacks never runs: its instructions would fault.
    const auto taken = Runtime::vectorpath::isSupported(path) ? path : Runtime::vectorpath::Path::baseline;
    return detail::pathKernels[static_cast<int>(taken)];
}

} // namespace binauralkernels
