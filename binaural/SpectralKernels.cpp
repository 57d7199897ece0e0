#include "binaural/SpectralKernels.h"

namespace binauralkernels
{

// One per vector path, each built for its instruction set (SpectralKernels<Path>.cpp).
namespace baseline
{
void accumulatePieces(const float* const*, const float* const*, const float* const*, int, float*, float*, std::size_t,
                      bool) noexcept;
}
namespace avx2
{
void accumulatePieces(const float* const*, const float* const*, const float* const*, int, float*, float*, std::size_t,
                      bool) noexcept;
}
namespace avx512
{
void accumulatePieces(const float* const*, const float* const*, const float* const*, int, float*, float*, std::size_t,
                      bool) noexcept;
}

namespace detail
{
const AccumulateFunction accumulateFunctions[Runtime::vectorpath::numPaths] = { &baseline::accumulatePieces,
                                                                                &avx2::accumulatePieces,
                                                                                &avx512::accumulatePieces };
} // namespace detail

AccumulateFunction accumulateFor(Runtime::vectorpath::Path path) noexcept
{
    // A path the processor lacks never runs: its instructions would fault.
    const auto taken = Runtime::vectorpath::isSupported(path) ? path : Runtime::vectorpath::Path::baseline;
    return detail::accumulateFunctions[static_cast<int>(taken)];
}

} // namespace binauralkernels
