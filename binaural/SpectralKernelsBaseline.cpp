// The spectral kernels on the baseline path (compile options in binaural/CMakeLists.txt).
#include <cstddef>
#include <cstring>

namespace binauralkernels::baseline
{
constexpr int floatLanes = 4;
#include "binaural/SpectralKernels.inl"
} // namespace binauralkernels::baseline
