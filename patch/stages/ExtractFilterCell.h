#pragma once

#include "patch/core/GeneratedChildPatcher.h"
#include "patch/stages/BiquadFilter.h"
#include "patch/stages/LinearRamp.h"
#include "patch/stages/ValueSignal.h"

#include <cstdint>

namespace Runtime
{

// One dynamic equaliser band: a detector filter feeds a compressor-style gain
// computer whose gain (plus a fixed static gain) drives a shelving or peaking
// band filter. Input 1 is the band's signal, input 2 the detector's; output 1
// is the filtered band, output 2 its linear gain (left unconnected, it costs
// nothing: the gain is then computed only where the band filter reads it).
// Settings (9 items): [bandType, Hz, Q, threshold dB, attack ms, release ms,
// ratio, static gain dB, reduction scale]; the four middle ones ramp over 10 ms.
// Threads: as every child patcher; the list inlet runs on the audio thread
// between blocks, after the caller has run updateTime.
class ExtractFilterCell final : public GeneratedChildPatcher
{
public:
    static constexpr int64_t detectorModeTable[3] = { 0, 1, 2 }; // low-, high-, band-pass
    static constexpr int64_t bandModeTable[3] = { 5, 6, 4 };     // low shelf, high shelf, peak

    ExtractFilterCell();

    // Absent items, and items that are not finite numbers, keep their values.
    void setParamsFromList(const double* items, uint64_t count) noexcept;

    // Band type lists: each item is rounded half away from zero and looked up;
    // the first hit becomes the mode, an index outside the table changes nothing.
    void selectDetectorMode(const double* items, uint64_t count) noexcept;
    void selectBandMode(const double* items, uint64_t count) noexcept;

    // A band's signals for processSideBySide: its inputs and outputs (gain null when unconnected)
    // and a signal of the block's length it may work in (its detector signal, then its gain).
    struct BandSignals
    {
        const double* band = nullptr;
        const double* detector = nullptr;
        double* output = nullptr;
        double* gain = nullptr;
        double* work = nullptr;
    };

    // first.process({band, detector}, {output, gain}) and then the same of second, with the two
    // bands' filters run side by side; the same output. The bands share their patch's scratch,
    // so each works in its own `work` signal here.
    static void processSideBySide(ExtractFilterCell& first, const BandSignals& firstSignals,
                                  ExtractFilterCell& second, const BandSignals& secondSignals, Index n);

    // The envelopes' rest of a block that processSideBySide left to run later: from `from` on, in
    // the two bands' work signals (what it reads there is its detector signal; no value of the
    // outputs depends on it, only the envelopes the next block starts from).
    struct PendingEnvelopes
    {
        ExtractFilterCell* first = nullptr;
        ExtractFilterCell* second = nullptr;
        double* firstWork = nullptr;
        double* secondWork = nullptr;
        Index count = 0;
    };

    // processSideBySide, which may leave its envelopes' rest in `leftOver` (count 0 when it leaves
    // none; the work signals must then stay as they are until followPending runs), and which runs
    // `alongside` (left by an earlier block of other bands) side by side with its own envelopes'
    // rest, or alone at the end. Neither may be the other.
    static void processSideBySide(ExtractFilterCell& first, const BandSignals& firstSignals,
                                  ExtractFilterCell& second, const BandSignals& secondSignals, Index n,
                                  PendingEnvelopes* leftOver, const PendingEnvelopes* alongside);
    // The rest left: one, or two side by side.
    static void followPending(const PendingEnvelopes& pending, const PendingEnvelopes* alongside = nullptr) noexcept;

    // Object initialisation: the envelope starts again from 0 and the static gain
    // holds its stored value from the next block on.
    void resetEnvelope() noexcept;

    // exp(-0.5 / (ms x 0.001 x rate)); a time of 0 gives 1 (a division by 0 is 0).
    static double envelopeCoefficient(double milliseconds, double sampleRate) noexcept;

    int64_t getDetectorMode() const noexcept { return detectorFilter.getMode(); }
    int64_t getBandMode() const noexcept { return bandFilter.getMode(); }
    double getBandFrequency() const noexcept { return bandFilter.getFrequency(); }
    double getBandQ() const noexcept { return bandFilter.getQ(); }
    double getStaticGainDb() const noexcept { return staticGainDb.getValue(); }
    double getReductionScale() const noexcept { return reductionScale; }
    double getDetectorEnvelope() const noexcept { return detectorEnvelope; }
    const BiquadFilter& getBandFilter() const noexcept { return bandFilter; }

protected:
    void initializeObjects(PatcherStateInterface& state) override;
    void prepareObjects(bool firstCall, bool changed, bool force) override;
    void processBlock(const double* const* inputs, double* const* outputs, Index n) override;

private:
    enum Scratch
    {
        detected,
        threshold,
        attack,
        release,
        ratio,
        staticGain,
        linearGain,
        numScratch
    };

    // The gain computer over one block: the linear band gain on every sample, or
    // (everySample false) only on the band filter's check samples, the first at firstCheck.
    void computeGainReduction(const double* detector, double* gain, Index n, Index firstCheck,
                              bool everySample) noexcept;
    // The gain computer's ramps and static gain hold still through the block.
    bool gainComputerSteady() const noexcept;
    // Its terms for the values the ramps hold.
    void refreshSteadyTerms() noexcept;
    // The second pass of a steady block: levels to linear gains where they are read.
    void steadyLevelsToGains(double* gain, Index n, Index firstCheck, bool everySample) const noexcept;
    // The first pass of two steady blocks side by side: each signal's detector values become its
    // levels, each band with its own arithmetic.
    static void followEnvelopesSideBySide(ExtractFilterCell& first, double* firstSignal, ExtractFilterCell& second,
                                          double* secondSignal, Index n) noexcept;
    // The band filter's first check sample in a block of n (n when none falls in
    // it) and the distance between its checks.
    Index firstBandCheck(Index n) const noexcept;
    Index bandCheckSpacing() const noexcept;
    void refreshTerms(double thresholdValue, double attackValue, double releaseValue, double ratioValue,
                      double rate) noexcept;
    inline double followEnvelope(double detector, double& envelope) const noexcept;
    static inline double gainFromLevel(double levelValue, double thresholdDbValue, double ratioFactor, double scale,
                                       double staticDb) noexcept;
    // The band filter from its first check in the block (the samples before it already ran).
    void runBandFilter(const double* input, const double* gain, double* output, Index firstCheck, Index n) noexcept;
    double eventSample() const noexcept;

    LinearRamp thresholdDb { 0.0 };
    LinearRamp attackMs { 10.0 };
    LinearRamp releaseMs { 100.0 };
    LinearRamp compressionRatio { 1.0 };
    ValueSignal staticGainDb;
    double reductionScale = -1.0;
    double detectorEnvelope = 0.0;

    BiquadFilter detectorFilter;
    BiquadFilter bandFilter;

    // Samples processed so far: the clock the ramps count in.
    double sampleCounter = 0.0;

    // The transcendental terms of the last ramp values, recomputed only on change.
    double cachedThreshold = 0.0;
    double cachedThresholdGain = 1.0;
    double cachedAttack = 0.0;
    double cachedAttackCoefficient = 1.0;
    double cachedRelease = 0.0;
    double cachedReleaseCoefficient = 1.0;
    double cachedRatio = 0.0;
    double cachedRatioFactor = 1.0;
    double cachedRate = 0.0;
    bool cacheValid = false;
};

} // namespace Runtime
