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

const Kernels& kernelsFor(vectorpath::Path path) noexcept
{
    // A path the processor lacks never runs: its instructions would fault.
    switch (vectorpath::isSupported(path) ? path : vectorpath::Path::baseline)
    {
        case vectorpath::Path::avx512:
            return avx512::table;
        case vectorpath::Path::avx2:
            return avx2::table;
        case vectorpath::Path::baseline:
            break;
    }
    return baseline::table;
}

} // namespace Runtime::vectorkernels
