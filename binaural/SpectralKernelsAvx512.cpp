// The spectral kernels on the avx512 path (compile options in binaural/CMakeLists.txt).
#include <cstddef>
#include <cstring>

namespace binauralkernels::avx512
{
constexpr int floatLanes = 16;
#include "binaural/SpectralKernels.inl"
} // namespace binauralkernels::avx512
