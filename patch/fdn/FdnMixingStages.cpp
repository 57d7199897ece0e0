/*
 * Holds the per-block work of five small stages that mix, scale or pass on eight signal lines,
 * leaving most of the arithmetic to the shared vector kernels. The sum-difference and gain stages
 * start with zero factors and stay silent until a load-time clock event or a startup bang gives
 * them their scale. After that, blocks only read the factors. Two combined entry points fuse a
 * summing step with the mix that follows it, and fall back to separate passes when the block does
 * not fit.
 */
#include "patch/fdn/FdnMixingStages.h"

#include "patch/core/VectorKernels.h"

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
    // A NaN fails the comparison too and yields 0, so no infinite or NaN factor reaches the
    // signal; 8 gives 1 / 2.828 = 0.3536.
    const double root = v > 0.0 ? std::sqrt(v) : 0.0;
    return root != 0.0 ? 1.0 / root : 0.0;
}

void copySignal(const double* source, double* destination, Index n) noexcept
{
    // The test on n also keeps a negative count from turning into a huge size_t.
    if (n > 0 && source != destination)
        std::memmove(destination, source, static_cast<size_t>(n) * sizeof(double));
}
} // namespace

// Only the pointer to the path is kept, so the string must outlive the stage; the literals passed
// by the network do.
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
    // Time moves forward for every clock id, even one that triggers nothing here.
    updateTime(time);
    if (clockIndex == fdnLoadMessageClock)
        runStartupMessage();
}

void FdnSumDifferenceStage::handleBangMessage(MessageTag tag, MessageTag objectId)
{
    // Both tags must match. The bang and the clock lead to the same assignment, so receiving both
    // does no harm.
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
    vectorkernels::kernels().mixSumsAndDifferences(x, y, multipliers, n);
}

void FdnSumDifferenceStage::processWiredSums(const double* const* a, const double* const* b, const double* const* c,
                                             double* const* sums, double* const* outputs, Index n)
{
    if (!fitsBlock(n))
    {
        // The grouping a + (b + c) affects rounding: with a = 1, b = 1e16, c = -1e16 it gives 1,
        // while (a + b) + c gives 0. All eight sums are finished before any output is written,
        // which lets the outputs be c.
        for (int k = 0; k < numLines; ++k)
            for (Index i = 0; i < n; ++i)
                sums[k][i] = a[k][i] + (b[k][i] + c[k][i]);
        processWired(sums, outputs, n);
        return;
    }
    // An empty block still opens and closes, only the kernel is skipped.
    beginBlock(n);
    if (n > 0)
        vectorkernels::kernels().mixSumsAndDifferencesOfSums(a, b, c, outputs, multipliers, n);
    endBlock(n);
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
    vectorkernels::kernels().scaleLines(inputs, outputs, gains, numLines, n);
}

void FdnLineGains::addScaledBlock(const double* const* inputs, double* const* sums, Index n)
{
    // Bypasses processBlock, so the block has to be opened and closed here.
    beginBlock(n);
    vectorkernels::kernels().addScaledLines(inputs, sums, gains, numLines, n);
    endBlock(n);
}

FdnLineRouter::FdnLineRouter() : GeneratedChildPatcher(8, 8) {}

void FdnLineRouter::passBlock(Index n)
{
    // Runs just the block bookkeeping; no sample is touched.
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
    // Lines are copied in order, so outputs[k] may equal inputs[k], but an output that is a later
    // line's input would overwrite it before it is read.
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

void FdnOutputMix::processWiredScaledSums(FdnLineGains& gains, const double* const* inputs, double* const* sums,
                                          double* const* outputs, Index n)
{
    // One kernel call does the work of both stages, so both must accept the block length;
    // otherwise the scaled lines are added into sums first and mixed from there.
    if (!fitsBlock(n) || !gains.fitsBlock(n))
    {
        gains.addScaledBlock(inputs, sums, n);
        processWired(sums, outputs, n);
        return;
    }
    double lineGains[FdnLineGains::numLines];
    for (int k = 0; k < FdnLineGains::numLines; ++k)
        lineGains[k] = gains.getGain(k);
    // The gain stage opens no block of its own on this path, so it is given the n samples here.
    gains.keepTime(n);
    beginBlock(n);
    vectorkernels::kernels().mixScaledSumsToOutputs(sums, inputs, lineGains, outputs, mixFactor, n);
    endBlock(n);
}

void FdnOutputMix::processBlock(const double* const* x, double* const* o, Index n)
{
    vectorkernels::kernels().mixLinesToOutputs(x, o, mixFactor, n);
}

} // namespace Runtime
