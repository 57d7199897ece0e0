#pragma once

#include "patch/core/GeneratedChildPatcher.h"

namespace Runtime
{

// The "ST" and "MS" children of the mid/side stages: out1 = (in1 + in2) x 0.707,
// out2 = (in1 - in2) x 0.707. The factor is the double nearest 0.707, so a
// round trip gives 0.999698 times the input. Same threads as every child patcher.
class MidSideMatrix final : public GeneratedChildPatcher
{
public:
    static constexpr double matrixGain = 0.707;

    MidSideMatrix() : GeneratedChildPatcher(2, 2, 1, ScratchUse::perBlock) {}

protected:
    void processBlock(const double* const* inputs, double* const* outputs, Index n) override;
};

} // namespace Runtime
