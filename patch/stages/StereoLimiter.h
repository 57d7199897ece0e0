#pragma once

#include "patch/core/GeneratedChildPatcher.h"
#include "patch/stages/PatchDelayLine.h"

#include <cstdint>

namespace Runtime
{

// The look-ahead peak limiter at the end of the output: input gain, DC blocker,
// rectified detector with optional stereo link, an instantaneous gain computer
// with hold and exponential release, two cascaded smoothers, the look-ahead
// delay, a hard clamp at the ceiling and an output gain. Outputs 1-2 are the
// limited pair, outputs 3-4 each channel's gain before smoothing.
// Settings: [inputGain dB, outputGain dB, lookahead ms, ceiling dB, smoothing ms,
// release ms, link]. The times are kept in ms and follow a change of rate; the
// look-ahead (and hold) is the nearest whole number of samples, so the limited
// signal is the blocked input purely delayed.
// Threads: as every child patcher; the list inlets run on the audio thread
// between blocks, after the caller has run updateTime.
class StereoLimiter final : public GeneratedChildPatcher
{
public:
    // The DC blocker's pole at 44.1 kHz; other rates take the pole with the same
    // corner frequency (about 2 Hz), so the bass does not thin out at high rates.
    // The look-ahead is 3 ms in every SPHERE list; the lines hold 5 ms or more.
    static constexpr double longestLookaheadMs = 5.0;
    static constexpr double dcBlockerCoefficient = 0.9997;
    static constexpr double dcBlockerReferenceRate = 44100.0;
    // ln(1000): the coefficients decay (or grow) by 60 dB over the given time.
    static constexpr double sixtyDecibelsLog = 6.9077552789821;

    StereoLimiter();

    // Both inlets of the settings table take the same list through one implementation.
    // Absent items, and items that are not finite numbers, keep their settings.
    void setParamsFromList(const list& values) noexcept;
    void setControlsFromList(const list& values) noexcept;

    // The top patcher's object initialisation and data-reference allocation.
    void initializeObjects();
    void allocateDataRefs();

    // Settings as derived for the current rate.
    double getPreGain() const noexcept { return preGain; }
    double getPostGain() const noexcept { return postGain; }
    double getLookahead() const noexcept { return lookahead; }
    double getCeiling() const noexcept { return ceiling; }
    double getSmoothingCoefficient() const noexcept { return smoothingCoefficient; }
    double getReleaseFactor() const noexcept { return releaseFactor; }
    double getLink() const noexcept { return link; }
    double getDcBlockerPole() const noexcept { return dcBlockerPole; }
    double getGainTarget(int channel) const noexcept { return channels[channel & 1].gainTarget; }

    // Samples by which the limited pair lags the input: the look-ahead, at least one (the line
    // is read before it is written) and at most what the line holds.
    int64_t signalDelaySamples() const noexcept;
    // The longest look-ahead the lines hold at the prepared rate.
    int64_t maxSignalDelaySamples() const noexcept;

    // exp(-ln(1000) / n) for n = ms x rate x 0.001 samples, a whole second when n is 0.
    static double decayCoefficient(double milliseconds, double sampleRate) noexcept;
    // dcBlockerCoefficient at the reference rate, the pole of equal corner frequency elsewhere.
    static double dcBlockerPoleFor(double sampleRate) noexcept;

    Index getNumDataRefs() const override { return 2; }
    DataRef* getDataRef(Index index) override;
    const char* resolveTag(MessageTag) const override { return nullptr; }

protected:
    void initializeObjects(PatcherStateInterface& state) override;
    void prepareObjects(bool firstCall, bool changed, bool force) override;
    void processBlock(const double* const* inputs, double* const* outputs, Index n) override;
    void handleDataViewUpdate(Index dataRefIndex, MillisecondTime time) override;

private:
    struct ChannelState
    {
        double previousInput = 0.0;
        double previousOutput = 0.0;
        double gainTarget = 0.0;
        double fastGain = 0.0;
        double slowGain = 0.0;
        double holdCount = 0.0;
        PatchDelayLine line;
    };

    enum Scratch
    {
        blocked1,
        blocked2,
        level1,
        level2,
        delayed1,
        delayed2,
        numScratch
    };

    void deriveTimedSettings() noexcept;
    // Both channels' DC blockers over the block, then their magnitudes.
    // The DC blockers and the detectors (each channel's rectified level, linked) in one loop.
    void blockDc(const double* const* inputs, double* const* blocked, double* const* detectors, Index n) noexcept;
    void computeGains(const double* const* detectors, const double* const* delayed, double* const* outputs,
                      Index n) noexcept;

    double preGain = 0.0;
    double postGain = 0.0;
    double lookahead = 0.0;
    double ceiling = 0.0;
    double smoothingCoefficient = 0.0;
    // The slow smoother's coefficient, the eighth root of the fast one's: worked out when that
    // changes, not in every block.
    double slowSmoothingFactor = 0.0;
    double releaseFactor = 0.0;
    double link = 0.0;
    double dcBlockerPole = dcBlockerCoefficient;

    // The last times received, re-derived whenever the rate changes.
    double lookaheadMs = 0.0;
    double smoothingMs = 0.0;
    double releaseMs = 0.0;
    bool hasLookahead = false;
    bool hasSmoothing = false;
    bool hasRelease = false;

    ChannelState channels[2];
};

} // namespace Runtime
