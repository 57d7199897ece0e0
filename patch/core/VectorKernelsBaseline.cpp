// The patch's kernels on the baseline path (compile options in patch/CMakeLists.txt).
#include "patch/core/VectorKernels.h"

#include <cstdint>
#include <cstring>

namespace Runtime::vectorkernels::baseline
{
constexpr int doubleLanes = 2;
#define QMV_LANE_WIDTH 2
#define QMV_PAIRS_AT_ONCE 2
#include "patch/core/VectorKernels.inl"
#undef QMV_LANE_WIDTH
#undef QMV_PAIRS_AT_ONCE
} // namespace Runtime::vectorkernels::baseline
