#include "patch/stages/StereoLimiter.h"

#include "patch/core/PatchArithmetic.h"

#include <cmath>

namespace Runtime
{

StereoLimiter::StereoLimiter() : GeneratedChildPatcher(2, 4, numScratch, ScratchUse::perBlock) {}

void StereoLimiter::initializeObjects(PatcherStateInterface&)
{
    preGain = postGain = lookahead = ceiling = smoothingCoefficient = releaseFactor = link = 0.0;
    slowSmoothingFactor = powerOrZero(smoothingCoefficient, 0.125);
    lookaheadMs = smoothingMs = releaseMs = 0.0;
    hasLookahead = hasSmoothing = hasRelease = false;

    static const char* const bufferNames[2] = { "gen_05_delay_1_bufferobj", "gen_06_delay_1_bufferobj" };
    for (int k = 0; k < 2; ++k)
    {
        ChannelState& state = channels[k];
        state.previousInput = state.previousOutput = 0.0;
        state.gainTarget = state.fastGain = state.slowGain = state.holdCount = 0.0;
        state.line.initialize(bufferNames[k], k, DelaySizing::dividedBy(10.0).reaching(longestLookaheadMs), 0.0);
    }
}

void StereoLimiter::initializeObjects()
{
    for (ChannelState& state : channels)
    {
        state.line.initializeObjects(getSampleRate());
        state.gainTarget = state.fastGain = state.slowGain = 0.0;
    }
}

void StereoLimiter::allocateDataRefs()
{
    for (ChannelState& state : channels)
        state.line.allocateDataRef(getEngine());
}

DataRef* StereoLimiter::getDataRef(Index index)
{
    return (index == 0 || index == 1) ? &channels[index].line.getDataRef() : nullptr;
}

double StereoLimiter::decayCoefficient(double milliseconds, double sampleRate) noexcept
{
    double samples = milliseconds * sampleRate * 0.001;
    if (samples == 0.0)
        samples = sampleRate;
    return std::exp(divideOrZero(-sixtyDecibelsLog, samples));
}

double StereoLimiter::dcBlockerPoleFor(double sampleRate) noexcept
{
    if (!(sampleRate > 0.0))
        return dcBlockerCoefficient;
    return std::pow(dcBlockerCoefficient, dcBlockerReferenceRate / sampleRate);
}

void StereoLimiter::deriveTimedSettings() noexcept
{
    const double rate = getSampleRate();
    dcBlockerPole = dcBlockerPoleFor(rate);
    // Whole samples: a fractional delay would be read by interpolation and dull
    // the top end at rates where 3 ms is not a whole number of samples.
    if (hasLookahead)
        lookahead = roundHalfAway(lookaheadMs * rate * 0.001);
    if (hasSmoothing)
    {
        smoothingCoefficient = decayCoefficient(smoothingMs, rate);
        slowSmoothingFactor = powerOrZero(smoothingCoefficient, 0.125);
    }
    if (hasRelease)
        releaseFactor = divideOrZero(1.0, decayCoefficient(releaseMs, rate));
}

int64_t StereoLimiter::signalDelaySamples() const noexcept
{
    const auto longest = static_cast<double>(maxSignalDelaySamples());
    if (!(lookahead >= 1.0))
        return 1;
    return static_cast<int64_t>(lookahead < longest ? lookahead : longest);
}

int64_t StereoLimiter::maxSignalDelaySamples() const noexcept
{
    return static_cast<int64_t>(channels[0].line.getMaxDelay());
}

void StereoLimiter::setParamsFromList(const list& values) noexcept
{
    const uint64_t count = values.length;
    const double* items = values.data;
    // An item that is not a finite number keeps its setting: it could otherwise
    // leave a smoother at NaN for good and the output silent.
    auto present = [&](uint64_t index) { return count > index && std::isfinite(items[index]); };
    if (present(6))
        link = items[6];
    if (present(5))
    {
        releaseMs = items[5];
        hasRelease = true;
    }
    if (present(4))
    {
        smoothingMs = items[4];
        hasSmoothing = true;
    }
    if (present(3))
        ceiling = decibelsToGain(items[3]);
    if (present(2))
    {
        lookaheadMs = items[2];
        hasLookahead = true;
    }
    if (present(1))
        postGain = decibelsToGain(items[1]);
    if (present(0))
        preGain = decibelsToGain(items[0]);
    deriveTimedSettings();
}

void StereoLimiter::setControlsFromList(const list& values) noexcept
{
    setParamsFromList(values);
}

void StereoLimiter::prepareObjects(bool firstCall, bool changed, bool force)
{
    if (firstCall || changed)
        deriveTimedSettings();
    if (!(firstCall || changed || force))
        return;
    for (ChannelState& state : channels)
    {
        state.previousInput = 0.0;
        state.previousOutput = 0.0;
        state.line.prepare(getSampleRate(), getEngine(), getMaxBlockSize());
    }
}

void StereoLimiter::handleDataViewUpdate(Index dataRefIndex, MillisecondTime time)
{
    updateTime(time);
    for (ChannelState& state : channels)
        state.line.handleDataViewUpdate(dataRefIndex);
}

void StereoLimiter::blockDc(const double* const* inputs, double* const* blocked, double* const* detectors,
                            Index n) noexcept
{
    // Both channels' blockers in the two lanes of one register, each with its own arithmetic; the
    // detectors come along in the time the recursion leaves.
    const DoublePair gain = { preGain, preGain };
    const DoublePair pole = { dcBlockerPole, dcBlockerPole };
    const double amount = link;
    DoublePair previousInput = { channels[0].previousInput, channels[1].previousInput };
    DoublePair previousOutput = { channels[0].previousOutput, channels[1].previousOutput };
    const double* in1 = inputs[0];
    const double* in2 = inputs[1];
    double* out1 = blocked[0];
    double* out2 = blocked[1];
    double* detector1 = detectors[0];
    double* detector2 = detectors[1];
    for (Index i = 0; i < n; ++i)
    {
        const DoublePair x = DoublePair { in1[i], in2[i] } * gain;
        const DoublePair y = x - previousInput + pole * previousOutput;
        previousInput = x;
        previousOutput = y;
        out1[i] = y[0];
        out2[i] = y[1];
        const double abs1 = std::fabs(y[0]);
        const double abs2 = std::fabs(y[1]);
        const double louder = abs1 > abs2 ? abs1 : abs2;
        detector1[i] = abs1 + amount * (louder - abs1);
        detector2[i] = abs2 + amount * (louder - abs2);
    }
    for (int k = 0; k < 2; ++k)
    {
        channels[k].previousInput = previousInput[k];
        channels[k].previousOutput = previousOutput[k];
    }
}

// The gain computer and smoothers of both channels in one loop: each channel's arithmetic is its
// own, and the two recursions overlap in the CPU. The look-ahead lines have already given each
// sample's delayed input (read before write, so the shortest look-ahead is one sample).
void StereoLimiter::computeGains(const double* const* detectors, const double* const* delayed, double* const* outputs,
                                 Index n) noexcept
{
    const double slowFactor = slowSmoothingFactor;
    const double coefficient = smoothingCoefficient;
    const double limit = ceiling;
    const double hold = lookahead;
    const double release = releaseFactor;
    const double outputGain = postGain;

    struct Recursion
    {
        double c, d, e, h;
        const double* detector;
        const double* delayed;
        double* limited;
        double* gainOut;
    };
    Recursion channel[2];
    for (int k = 0; k < 2; ++k)
        channel[k] = { channels[k].gainTarget, channels[k].fastGain, channels[k].slowGain, channels[k].holdCount,
                       detectors[k],           delayed[k],           outputs[k],           outputs[k + 2] };

    for (Index i = 0; i < n; ++i)
    {
        for (Recursion& r : channel)
        {
            double c = r.c;
            r.gainOut[i] = c;
            const double d = (r.d - c) * coefficient + c;
            const double e = (r.e - d) * slowFactor + d;

            const double y = r.delayed[i] * (e < d ? e : d);
            double clamped;
            if (!std::isfinite(y))
                clamped = 0.0;
            else if (y > limit)
                clamped = limit;
            else
                clamped = y > -limit ? y : -limit;
            r.limited[i] = clamped * outputGain;

            // Over the ceiling the gain drops at once to ceiling / level (the level is
            // then never 0); otherwise it holds, and after the hold it grows.
            const double l = r.detector[i];
            // Not over, the hold count is h + 1; over, the grown gain is not used.
            const bool over = l * c > limit;
            const double counted = r.h + 1.0;
            const double held = counted > hold ? (c > 0.001 ? c : 0.001) * release : c;
            const double g = over ? limit / l : held;
            r.h = over ? 0.0 : counted;
            r.c = g < 1.0 ? g : 1.0;
            r.d = d;
            r.e = e;
        }
    }

    for (int k = 0; k < 2; ++k)
    {
        channels[k].gainTarget = channel[k].c;
        channels[k].fastGain = channel[k].d;
        channels[k].slowGain = channel[k].e;
        channels[k].holdCount = channel[k].h;
    }
}

void StereoLimiter::processBlock(const double* const* inputs, double* const* outputs, Index n)
{
    // The look-ahead lines' slots are asked for first: they arrive while the detectors run.
    channels[0].line.prefetchBlock(lookahead, n);
    channels[1].line.prefetchBlock(lookahead, n);
    double* dc1 = getScratchSignal(blocked1);
    double* dc2 = getScratchSignal(blocked2);
    double* const blocked[2] = { dc1, dc2 };
    double* const levels[2] = { getScratchSignal(level1), getScratchSignal(level2) };
    const double* delayed[2] = { getScratchSignal(delayed1), getScratchSignal(delayed2) };
    blockDc(inputs, blocked, levels, n);

    // The look-ahead is a whole number of samples and holds for the block.
    channels[0].line.processBlockLinear(dc1, getScratchSignal(delayed1), n, lookahead);
    channels[1].line.processBlockLinear(dc2, getScratchSignal(delayed2), n, lookahead);

    const double* detectors[2] = { levels[0], levels[1] };
    computeGains(detectors, delayed, outputs, n);
}

} // namespace Runtime
