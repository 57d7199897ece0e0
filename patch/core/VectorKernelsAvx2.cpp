// The patch's kernels on the avx2 path (compile options in patch/CMakeLists.txt).
#include "patch/core/VectorKernels.h"

#include <cstdint>
#include <cstring>
#include <immintrin.h>

namespace Runtime::vectorkernels::avx2
{
constexpr int doubleLanes = 4;
#define QMV_LANE_WIDTH 4
#define QMV_PAIRS_AT_ONCE 4
#include "patch/core/VectorKernels.inl"
#undef QMV_LANE_WIDTH
#undef QMV_PAIRS_AT_ONCE
} // namespace Runtime::vectorkernels::avx2
