#pragma once

#if defined(__SSE__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 1)
#include <xmmintrin.h>
#define QMV_FDN_HAS_MXCSR 1
#endif

namespace Runtime
{

// Flushes subnormal results and operands to zero while it lives. A reverb tail
// decays into the subnormal range, where arithmetic can be a hundred times slower;
// the network's output never needs those values.
class FdnDenormalGuard
{
public:
#if defined(QMV_FDN_HAS_MXCSR)
    FdnDenormalGuard() noexcept : saved(_mm_getcsr())
    {
        _mm_setcsr(saved | flushToZero | denormalsAreZero);
    }
    ~FdnDenormalGuard()
    {
        _mm_setcsr(saved);
    }

private:
    static constexpr unsigned int flushToZero = 0x8000;
    static constexpr unsigned int denormalsAreZero = 0x0040;
    unsigned int saved;
#elif defined(__aarch64__)
    FdnDenormalGuard() noexcept
    {
        __asm__ __volatile__("mrs %0, fpcr" : "=r"(saved));
        const unsigned long flushed = saved | flushToZero;
        __asm__ __volatile__("msr fpcr, %0" : : "r"(flushed));
    }
    ~FdnDenormalGuard()
    {
        __asm__ __volatile__("msr fpcr, %0" : : "r"(saved));
    }

private:
    static constexpr unsigned long flushToZero = 1ul << 24;
    unsigned long saved;
#endif

public:
    FdnDenormalGuard(const FdnDenormalGuard&) = delete;
    FdnDenormalGuard& operator=(const FdnDenormalGuard&) = delete;
};

} // namespace Runtime
