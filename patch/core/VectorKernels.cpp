#include "patch/core/VectorKernels.h"

namespace Runtime::vectorkernels
{

// One table per vector path, each built for its instruction set (VectorKernels<Path>.cpp).
namespace baseline
{
extern const Kernels table;
}
namespace avx2
{
extern const Kernels table;
}
namespace avx512
{
extern const Kernels table;
}

namespace detail
{
const Kernels* const tables[vectorpath::numPaths] = { &baseline::table, &avx2::table, &avx512::table };
} // namespace detail

const Kernels& kernelsFor(vectorpath::Path path) noexcept
{
    // A path the processor lacks never runs: its instructions would fault.
    return *detail::tables[static_cast<int>(vectorpath::isSupported(path) ? path : vectorpath::Path::baseline)];
}

} // namespace Runtime::vectorkernels
