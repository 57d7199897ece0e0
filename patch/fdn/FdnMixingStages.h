#pragma once

#include "patch/core/GeneratedChildPatcher.h"

namespace Runtime
{

// out[i] = (a[i] + b[i]) + c[i]; out may be one of the inputs.
inline void addSignals3(const double* a, const double* b, const double* c, double* out, int64_t n) noexcept
{
    for (int64_t i = 0; i < n; ++i)
        out[i] = (a[i] + b[i]) + c[i];
}

// Clock id of the load-time message objects of the mixing stages.
constexpr ClockIndex fdnLoadMessageClock = 892732297;

// 8-point Walsh-Hadamard butterfly with one multiplier per output: the input
// mix "p_obj-60" and the loop mix "p_obj-53". Its load-time message [8] sets
// every multiplier to 1/sqrt(8), which makes the mix orthogonal; silent before.
// Threads: load-time events and blocks on the audio thread; prepare while no block runs.
class FdnSumDifferenceStage final : public GeneratedChildPatcher
{
public:
    static constexpr int numLines = 8;

    explicit FdnSumDifferenceStage(const char* loadMessagePath);

    void processClockEvent(MillisecondTime time, ClockIndex clockIndex, bool hasValue, double value) override;

    void runStartupMessage() noexcept;
    double getMultiplier(int output) const noexcept { return multipliers[output]; }

    // processWired of the lines x = a + (b + c), each sum formed as the transform reads it; where the
    // block does not fit the signals, the sums go into `sums` first. The outputs may be c (as in
    // VectorKernels' mixSumsAndDifferencesOfSums) and overlap nothing else.
    void processWiredSums(const double* const* a, const double* const* b, const double* const* c,
                          double* const* sums, double* const* outputs, Index n);

protected:
    void initializeObjects(PatcherStateInterface& state) override;
    void processBlock(const double* const* inputs, double* const* outputs, Index n) override;
    void handleBangMessage(MessageTag tag, MessageTag objectId) override;
    const char* resolveOwnTag(MessageTag tag) const override;

private:
    const char* const loadMessagePath;
    const MessageTag loadMessageId;
    double startupValue = 8.0;
    double multipliers[numLines] = {};
};

// One gain per line on the output tap, "p_obj-30"; its load-time message [8]
// sets every gain to 1/sqrt(8).
// Threads: as FdnSumDifferenceStage.
class FdnLineGains final : public GeneratedChildPatcher
{
public:
    static constexpr int numLines = 8;

    FdnLineGains();

    void processClockEvent(MillisecondTime time, ClockIndex clockIndex, bool hasValue, double value) override;

    void runStartupMessage() noexcept;
    double getGain(int line) const noexcept { return gains[line]; }

    // A block whose scaled lines are added straight into `sums` (sums[k] + gain k x inputs[k],
    // what adding this stage's outputs gives) instead of going to outputs.
    void addScaledBlock(const double* const* inputs, double* const* sums, Index n);

protected:
    void initializeObjects(PatcherStateInterface& state) override;
    void processBlock(const double* const* inputs, double* const* outputs, Index n) override;
    void handleBangMessage(MessageTag tag, MessageTag objectId) override;
    const char* resolveOwnTag(MessageTag tag) const override;

private:
    double startupValue = 8.0;
    double gains[numLines] = {};
};

// The loop return "p_obj-39": its eight signal-in channels copied to its outputs.
class FdnLineRouter final : public GeneratedChildPatcher
{
public:
    FdnLineRouter();

    // A block whose outputs are its inputs themselves: the caller reads on where process would
    // have copied to.
    void passBlock(Index n);

    Index getNumInputChannels() const override { return 0; }
    ParameterIndex getNumSignalInParameters() const override { return 8; }

protected:
    void processBlock(const double* const* inputs, double* const* outputs, Index n) override;
};

// The loop tap "p_obj-62": its eight inputs copied to its signal-out channels.
class FdnTapRouter final : public GeneratedChildPatcher
{
public:
    FdnTapRouter();

    // As FdnLineRouter::passBlock.
    void passBlock(Index n);

    Index getNumOutputChannels() const override { return 0; }
    ParameterIndex getNumSignalOutParameters() const override { return 8; }

protected:
    void processBlock(const double* const* inputs, double* const* outputs, Index n) override;
};

// Eight lines to four outputs "p_obj-29": each output takes one or two lines
// plus -0.1 times the sum of all eight.
class FdnOutputMix final : public GeneratedChildPatcher
{
public:
    static constexpr double mixFactor = -0.1;

    FdnOutputMix();

    // gains.addScaledBlock(inputs, sums, n), then processWired(sums, outputs, n): where the block fits
    // both, each line's sum is formed as the mix reads it and `sums` is left alone. The outputs
    // overlap no input.
    void processWiredScaledSums(FdnLineGains& gains, const double* const* inputs, double* const* sums,
                                double* const* outputs, Index n);

protected:
    void processBlock(const double* const* inputs, double* const* outputs, Index n) override;
};

} // namespace Runtime
