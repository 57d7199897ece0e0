#pragma once

#include "patch/core/PatchArithmetic.h"

namespace Runtime
{

// The range mapping of the network's control cells: a linear map of
// [inLow, inHigh] onto [outLow, outHigh] with a power-law bend, no clamping, so
// inputs outside the range extrapolate. A zero-width input range maps
// everything to outLow.
struct FdnScaling
{
    double inLow;
    double inHigh;
    double outLow;
    double outHigh;
    double exponent;

    double operator()(double x) const noexcept
    {
        const double width = inHigh - inLow;
        const double reciprocal = width == 0.0 ? 0.0 : 1.0 / width;
        double t = (x - inLow) * reciprocal;
        if (exponent != 1.0)
            t = t > 0.0 ? powerOrZero(t, exponent) : -powerOrZero(-t, exponent);
        return t * (outHigh - outLow) + outLow;
    }
};

} // namespace Runtime
