// The spectral kernels on the avx2 path (compile options in binaural/CMakeLists.txt).
#include <cstddef>
#include <cstring>

namespace binauralkernels::avx2
{
constexpr int floatLanes = 8;
#include "binaural/SpectralKernels.inl"
} // namespace binauralkernels::avx2
