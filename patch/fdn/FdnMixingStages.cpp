#include "patch/fdn/FdnMixingStages.h"

#include "engine/Platform.h"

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

void FdnSumDifferenceStage::processBlock(const double* const* x, double* const* y, Index n)
{
    const double s1 = multipliers[0], s2 = multipliers[1], s3 = multipliers[2], s4 = multipliers[3];
    const double s5 = multipliers[4], s6 = multipliers[5], s7 = multipliers[6], s8 = multipliers[7];
    for (Index i = 0; i < n; ++i)
    {
        const double x1 = x[0][i], x2 = x[1][i], x3 = x[2][i], x4 = x[3][i];
        const double x5 = x[4][i], x6 = x[5][i], x7 = x[6][i], x8 = x[7][i];

        const double p1 = x1 + x2, m1 = x1 - x2, p2 = x3 + x4, m2 = x3 - x4;
        const double p3 = x5 + x6, m3 = x5 - x6, p4 = x7 + x8, m4 = x7 - x8;

        const double q1 = p1 + p2, q2 = p1 - p2, q3 = m1 + m2, q4 = m1 - m2;
        const double r1 = p3 + p4, r2 = p3 - p4, r3 = m3 + m4, r4 = m3 - m4;

        // Rows of the transform are assigned to the outputs in this order.
        y[6][i] = s7 * (q1 + r1);
        y[1][i] = s2 * (q1 - r1);
        y[5][i] = s6 * (q2 + r2);
        y[4][i] = s5 * (q2 - r2);
        y[2][i] = s3 * (q3 + r3);
        y[3][i] = s4 * (q3 - r3);
        y[7][i] = s8 * (q4 + r4);
        y[0][i] = s1 * (q4 - r4);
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

FdnLineRouter::FdnLineRouter() : GeneratedChildPatcher(8, 8) {}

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

void FdnOutputMix::processBlock(const double* const* x, double* const* o, Index n)
{
    for (Index i = 0; i < n; ++i)
    {
        const double x1 = x[0][i], x2 = x[1][i], x3 = x[2][i], x4 = x[3][i];
        const double x5 = x[4][i], x6 = x[5][i], x7 = x[6][i], x8 = x[7][i];
        const double sum = ((((((x2 + x1) + x5) + x6) + x4) + x3) + x7) + x8;
        const double m = mixFactor * sum;
        o[0][i] = (x2 + m) + x8;
        o[1][i] = (x1 + x5) + m;
        o[3][i] = (x6 + m) + x3;
        o[2][i] = x4 + m;
    }
}

} // namespace Runtime
