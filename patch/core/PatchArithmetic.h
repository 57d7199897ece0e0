#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

// The arithmetic rules every patch object follows. Stages call these instead
// of writing their own, so a division by zero or an overflowing power behaves
// the same everywhere in the patch.
namespace Runtime
{

// Two doubles in one register, for two independent recursions run side by side: arithmetic on it
// is element-wise and each lane's result is exactly the scalar operation's.
using DoublePair = double __attribute__((vector_size(2 * sizeof(double))));

// Two consecutive samples of a signal (at any alignment) into one register and back, for loops
// whose samples do not depend on each other.
inline DoublePair loadPair(const double* from) noexcept
{
    DoublePair pair;
    std::memcpy(&pair, from, sizeof pair);
    return pair;
}

inline void storePair(double* to, DoublePair pair) noexcept
{
    std::memcpy(to, &pair, sizeof pair);
}

// Nearest whole number, halves away from zero; whole numbers come back unchanged
// and a value in (-0.5, 0) gives -0. Built on ceil like the patch's own rounding,
// with the "more than half below" test done exactly (x < c - 0.5 rather than
// c - x > 0.5), so a value just below a half never rounds up. NaN takes the
// negative branch.
inline double roundHalfAway(double x) noexcept
{
    if (x >= 0.0)
    {
        const double c = std::ceil(x);
        return (x < c - 0.5) ? c - 1.0 : c;
    }

    const double c = std::ceil(-x);
    const double r = (-x < c - 0.5) ? c - 1.0 : c;
    return -r;
}

// A division whose divisor is exactly 0 gives 0.
inline double divideOrZero(double numerator, double divisor) noexcept
{
    return divisor == 0.0 ? 0.0 : numerator / divisor;
}

// A power whose result is not a number, infinite or of magnitude 2^1023 or more gives 0.
inline double powerOrZero(double base, double exponent) noexcept
{
    const double result = std::pow(base, exponent);
    if (!std::isfinite(result) || std::fabs(result) >= 0x1p1023)
        return 0.0;
    return result;
}

// Decibels to a linear factor, 10^(dB * 0.05), under the power rule.
inline double decibelsToGain(double decibels) noexcept
{
    return powerOrZero(10.0, decibels * 0.05);
}

// Truncation toward zero that never hands a non-finite or out-of-range value to
// an integer cast: such values give the fallback instead.
inline int64_t truncateToInt64(double x, int64_t fallback = 0) noexcept
{
    if (!(x > -9.2e18 && x < 9.2e18))
        return fallback;
    return static_cast<int64_t>(x);
}

inline bool isFiniteNumber(double x) noexcept
{
    return std::isfinite(x);
}

// The patch's own block: round(rate x 512 / 48000) samples (512 at 48 kHz), at
// least 1. Coefficient checks, the reverb's loop and the feedback delays'
// cross-feed count in it from the last preparation on, so what they do never
// depends on how the host or the engine cuts the signal into blocks.
inline int64_t controlBlockSamples(double sampleRate) noexcept
{
    constexpr double largest = 4194304.0; // 2^22, far above any real rate's block
    const double samples = roundHalfAway(sampleRate * 512.0 / 48000.0);
    if (!(samples >= 1.0))
        return 1;
    return samples < largest ? static_cast<int64_t>(samples) : static_cast<int64_t>(largest);
}

} // namespace Runtime
