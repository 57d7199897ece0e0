#pragma once

#include <cstddef>
#include <cstdint>

namespace Runtime
{

// A fixed group of N values with one spare element behind them, the fixed-size
// sibling of listbase: an index past the end reads 0 and a write through it is lost.
template <typename T, size_t N>
struct array
{
    T values[N] {};
    mutable T spare {};

    static constexpr size_t size() noexcept { return N; }

    T& operator[](size_t index) noexcept
    {
        if (index < N)
            return values[index];
        spare = T();
        return spare;
    }

    const T& operator[](size_t index) const noexcept
    {
        if (index < N)
            return values[index];
        spare = T();
        return spare;
    }

    const T* begin() const noexcept { return values; }
    const T* end() const noexcept { return values + N; }
};

using CoefficientArray = array<double, 5>;
using SizeArray = array<uint64_t, 2>;

inline CoefficientArray makeCoefficientArray(double c0, double c1, double c2, double c3, double c4) noexcept
{
    CoefficientArray result;
    result.values[0] = c0;
    result.values[1] = c1;
    result.values[2] = c2;
    result.values[3] = c3;
    result.values[4] = c4;
    return result;
}

// {size truncated to an unsigned integer, capacity}; sizes from 2^63 up go through
// the signed range first, as the conversion always did.
inline SizeArray makeSizeArray(double size, uint64_t capacity) noexcept
{
    constexpr double twoPow63 = 9223372036854775808.0;
    uint64_t truncated = 0;
    if (size >= twoPow63)
    {
        const double reduced = size - twoPow63;
        truncated = (reduced < twoPow63 ? static_cast<uint64_t>(reduced) : 0) + (uint64_t(1) << 63);
    }
    else if (size > 0.0)
    {
        truncated = static_cast<uint64_t>(size);
    }

    SizeArray result;
    result.values[0] = truncated;
    result.values[1] = capacity;
    return result;
}

} // namespace Runtime
