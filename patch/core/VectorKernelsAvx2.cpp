// The patch's kernels on the avx2 path (compile options in patch/CMakeLists.txt).
#include "patch/core/VectorKernels.h"

#include <cstdint>
#include <cstring>

namespace Runtime::vectorkernels::avx2
{
constexpr int doubleLanes = 4;
#define QMV_LANE_WIDTH 4
#include "patch/core/VectorKernels.inl"
#undef QMV_LANE_WIDTH
} // namespace Runtime::vectorkernels::avx2
