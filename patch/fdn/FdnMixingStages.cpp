#include "patch/fdn/FdnMixingStages.h"

#include "engine/Platform.h"
#include "patch/core/PatchArithmetic.h"

#include <cmath>
#include <cstring>

namespace Runtime
{

namespace
{
constexpr MessageTag startupBangTag = hashString("startupbang");
constexpr const char* lineGainsLoadMessagePath = "FDN/p_obj-30/loadmess_obj-1";

// 1 / sqrt(v), 0 for a value that is not positive.
double inverseRootOrZero(double v) noexcept
{
    const double root = v > 0.0 ? std::sqrt(v) : 0.0;
    return root != 0.0 ? 1.0 / root : 0.0;
}

void copySignal(const double* source, double* destination, Index n) noexcept
{
    if (n > 0 && source != destination)
        std::memmove(destination, source, static_cast<size_t>(n) * sizeof(double));
}
} // namespace

FdnSumDifferenceStage::FdnSumDifferenceStage(const char* path)
    : GeneratedChildPatcher(numLines, numLines), loadMessagePath(path), loadMessageId(hashString(path))
{
}

void FdnSumDifferenceStage::initializeObjects(PatcherStateInterface&)
{
    startupValue = 8.0;
    for (double& m : multipliers)
        m = 0.0;
}

void FdnSumDifferenceStage::runStartupMessage() noexcept
{
    const double scale = inverseRootOrZero(startupValue);
    for (double& m : multipliers)
        m = scale;
}

void FdnSumDifferenceStage::processClockEvent(MillisecondTime time, ClockIndex clockIndex, bool, double)
{
    updateTime(time);
    if (clockIndex == fdnLoadMessageClock)
        runStartupMessage();
}

void FdnSumDifferenceStage::handleBangMessage(MessageTag tag, MessageTag objectId)
{
    if (tag == startupBangTag && objectId == loadMessageId)
        runStartupMessage();
}

const char* FdnSumDifferenceStage::resolveOwnTag(MessageTag tag) const
{
    if (tag == loadMessageId)
        return loadMessagePath;
    if (tag == startupBangTag)
        return "startupbang";
    return nullptr;
}

namespace
{
// The transform of one sample (double) or two consecutive ones (DoublePair) of the eight lines.
template <typename Value>
inline void sumsAndDifferences(const Value x[8], const double s[8], Value y[8]) noexcept
{
    const Value p1 = x[0] + x[1], m1 = x[0] - x[1], p2 = x[2] + x[3], m2 = x[2] - x[3];
    const Value p3 = x[4] + x[5], m3 = x[4] - x[5], p4 = x[6] + x[7], m4 = x[6] - x[7];

    const Value q1 = p1 + p2, q2 = p1 - p2, q3 = m1 + m2, q4 = m1 - m2;
    const Value r1 = p3 + p4, r2 = p3 - p4, r3 = m3 + m4, r4 = m3 - m4;

    // Rows of the transform are assigned to the outputs in this order.
    y[6] = s[6] * (q1 + r1);
    y[1] = s[1] * (q1 - r1);
    y[5] = s[5] * (q2 + r2);
    y[4] = s[4] * (q2 - r2);
    y[2] = s[2] * (q3 + r3);
    y[3] = s[3] * (q3 - r3);
    y[7] = s[7] * (q4 + r4);
    y[0] = s[0] * (q4 - r4);
}
} // namespace

void FdnSumDifferenceStage::processBlock(const double* const* x, double* const* y, Index n)
{
    // Two samples at a time, each with its own arithmetic, then the last one alone.
    Index i = 0;
    for (; i + 1 < n; i += 2)
    {
        DoublePair in[numLines], out[numLines];
        for (int k = 0; k < numLines; ++k)
            in[k] = loadPair(x[k] + i);
        sumsAndDifferences(in, multipliers, out);
        for (int k = 0; k < numLines; ++k)
            storePair(y[k] + i, out[k]);
    }
    for (; i < n; ++i)
    {
        double in[numLines], out[numLines];
        for (int k = 0; k < numLines; ++k)
            in[k] = x[k][i];
        sumsAndDifferences(in, multipliers, out);
        for (int k = 0; k < numLines; ++k)
            y[k][i] = out[k];
    }
}

FdnLineGains::FdnLineGains() : GeneratedChildPatcher(numLines, numLines) {}

void FdnLineGains::initializeObjects(PatcherStateInterface&)
{
    startupValue = 8.0;
    for (double& g : gains)
        g = 0.0;
}

void FdnLineGains::runStartupMessage() noexcept
{
    const double scale = inverseRootOrZero(startupValue);
    for (double& g : gains)
        g = scale;
}

void FdnLineGains::processClockEvent(MillisecondTime time, ClockIndex clockIndex, bool, double)
{
    updateTime(time);
    if (clockIndex == fdnLoadMessageClock)
        runStartupMessage();
}

void FdnLineGains::handleBangMessage(MessageTag tag, MessageTag objectId)
{
    if (tag == startupBangTag && objectId == hashString(lineGainsLoadMessagePath))
        runStartupMessage();
}

const char* FdnLineGains::resolveOwnTag(MessageTag tag) const
{
    if (tag == hashString(lineGainsLoadMessagePath))
        return lineGainsLoadMessagePath;
    if (tag == startupBangTag)
        return "startupbang";
    return nullptr;
}

void FdnLineGains::processBlock(const double* const* inputs, double* const* outputs, Index n)
{
    for (int k = 0; k < numLines; ++k)
    {
        const double gain = gains[k];
        const double* in = inputs[k];
        double* out = outputs[k];
        for (Index i = 0; i < n; ++i)
            out[i] = gain * in[i];
    }
}

void FdnLineGains::addScaledBlock(const double* const* inputs, double* const* sums, Index n)
{
    beginBlock(n);
    for (int k = 0; k < numLines; ++k)
    {
        const double gain = gains[k];
        const double* in = inputs[k];
        double* sum = sums[k];
        for (Index i = 0; i < n; ++i)
            sum[i] = sum[i] + gain * in[i];
    }
    endBlock(n);
}

FdnLineRouter::FdnLineRouter() : GeneratedChildPatcher(8, 8) {}

void FdnLineRouter::passBlock(Index n)
{
    beginBlock(n);
    endBlock(n);
}

void FdnTapRouter::passBlock(Index n)
{
    beginBlock(n);
    endBlock(n);
}

void FdnLineRouter::processBlock(const double* const* inputs, double* const* outputs, Index n)
{
    for (int k = 0; k < 8; ++k)
        copySignal(inputs[k], outputs[k], n);
}

FdnTapRouter::FdnTapRouter() : GeneratedChildPatcher(8, 8) {}

void FdnTapRouter::processBlock(const double* const* inputs, double* const* outputs, Index n)
{
    for (int k = 0; k < 8; ++k)
        copySignal(inputs[k], outputs[k], n);
}

FdnOutputMix::FdnOutputMix() : GeneratedChildPatcher(8, 4) {}

namespace
{
// One sample (double) or two consecutive ones (DoublePair) of the mix.
template <typename Value>
inline void mixOutputs(const Value x[8], Value o[4]) noexcept
{
    const Value sum = ((((((x[1] + x[0]) + x[4]) + x[5]) + x[3]) + x[2]) + x[6]) + x[7];
    const Value m = FdnOutputMix::mixFactor * sum;
    o[0] = (x[1] + m) + x[7];
    o[1] = (x[0] + x[4]) + m;
    o[3] = (x[5] + m) + x[2];
    o[2] = x[3] + m;
}
} // namespace

void FdnOutputMix::processBlock(const double* const* x, double* const* o, Index n)
{
    Index i = 0;
    for (; i + 1 < n; i += 2)
    {
        DoublePair in[8], out[4];
        for (int k = 0; k < 8; ++k)
            in[k] = loadPair(x[k] + i);
        mixOutputs(in, out);
        for (int k = 0; k < 4; ++k)
            storePair(o[k] + i, out[k]);
    }
    for (; i < n; ++i)
    {
        double in[8], out[4];
        for (int k = 0; k < 8; ++k)
            in[k] = x[k][i];
        mixOutputs(in, out);
        for (int k = 0; k < 4; ++k)
            o[k][i] = out[k];
    }
}

} // namespace Runtime
