#pragma once

#include "patch/core/PatchArray.h"
#include "patch/core/VectorKernels.h"

#include <cstdint>

namespace Runtime
{

enum class FilterMode : int64_t
{
    LowPass = 0,
    HighPass = 1,
    BandPass = 2,
    Notch = 3,
    Peak = 4,
    LowShelf = 5,
    HighShelf = 6,
    ResonantBandPass = 7,
    AllPass = 8,
    ScaledLowPass = 9,
    ScaledHighPass = 10,
    ScaledBandPass = 11,
    ScaledNotch = 12,
    ScaledResonantBandPass = 13,
    ScaledAllPass = 14,
    Unity = 15
};

// [a0, a1, a2, b1, b2] for y = a0 x + a1 x1 + a2 x2 - (b1 y1 + b2 y2), already
// normalised by the leading denominator term.
using BiquadCoefficients = CoefficientArray;

// The 16-mode coefficient kernel. Inputs are expected clamped (see BiquadFilter);
// the mode is truncated to an integer, and a mode outside 0..15 gives all zeros.
// frequencyFactor is 2 pi / sample rate.
BiquadCoefficients computeFilterCoefficients(double frequency, double q, double gain, double mode,
                                             double frequencyFactor) noexcept;

// Two inputs and two outputs of history and the recursion over them.
struct BiquadState
{
    double x1 = 0.0;
    double x2 = 0.0;
    double y1 = 0.0;
    double y2 = 0.0;

    void clear() noexcept { x1 = x2 = y1 = y2 = 0.0; }

    // Runs the recursion with fixed coefficients; input and output may be the same array.
    void run(const double* input, double* output, int64_t n, const BiquadCoefficients& c) noexcept;

    // run() of two independent filters in one loop, each with exactly its own arithmetic: the two
    // recursions overlap in the CPU instead of one waiting for the other. Each input may be its own
    // output; neither output may be the other filter's input.
    static void runPair(BiquadState& a, const double* inputA, double* outputA, const BiquadCoefficients& ca,
                        BiquadState& b, const double* inputB, double* outputB, const BiquadCoefficients& cb,
                        int64_t n) noexcept;
};

class BiquadFilter;

// Two filters run in two neighbouring lanes (a in the first), with the signals they read
// and write and how many samples they run (see BiquadFilter::processPairs). A pair that follows
// the earlier ones of a run may read what they write and write what they read; one that does not
// touches nothing they touch. With matrixAround the pair's input and output each pass
// the mid/side matrix {(first + second) x 0.707, (first - second) x 0.707}: a mid/side stage's
// "ST", its two filters and its "MS" in one step.
struct FilterPairRun
{
    BiquadFilter* a = nullptr;
    BiquadFilter* b = nullptr;
    const double* inputA = nullptr;
    const double* inputB = nullptr;
    double* outputA = nullptr;
    double* outputB = nullptr;
    bool matrixAround = false;
    int64_t length = 0;
    bool followsEarlier = true;
};

// One program-controlled filter: settings, a coefficient check every
// coefficientInterval samples counted across blocks, and the recursion.
// Audio thread only; settings are written between blocks by the owner's inlets.
class BiquadFilter
{
public:
    static constexpr double qFloor = 1e-9;

    // Setting writers used by the owners' list inlets. A value that is not finite
    // is ignored, so it can never reach the coefficients or the recursion state.
    void setModeValue(double modeValue) noexcept;
    void setFrequency(double hertz) noexcept;
    void setGain(double linearGain) noexcept;
    void setGainDecibels(double decibels) noexcept;
    void setQ(double newQ) noexcept;

    void setToDefaults() noexcept;

    // Clears coefficient and recursion state; the next processed sample computes a
    // fresh list. The owners pass their patch block (controlBlockSamples) as checkInterval.
    void reset(double sampleRate, double checkInterval) noexcept;

    // Coefficient check and recursion for one block, the settings read once.
    // input and output may be the same array.
    void process(const double* input, double* output, int64_t n) noexcept;

    // a.process(inputA, outputA, n) and b.process(inputB, outputB, n) with the two recursions run
    // side by side; the same output. Each input may be its own output; an output that is the other
    // filter's input runs the two one after the other.
    static void processPair(BiquadFilter& a, const double* inputA, double* outputA, BiquadFilter& b,
                            const double* inputB, double* outputB, int64_t n) noexcept;

    // pairs[0], then pairs[1] and so on, each as its filters' own process runs its `length` samples,
    // with the pairs' recursions overlapping in the processor on the widest vectors it has
    // (patch/core/VectorKernels.h): a pair that follows the earlier ones runs a few samples behind
    // them. A pair's outputs must not be its own other input.
    static constexpr int maxPairs = 8;
    static void processPairs(const FilterPairRun* pairs, int count) noexcept;

    // The check step of one sample with the given inputs, for owners whose
    // settings change from sample to sample. Returns the list in force.
    const BiquadCoefficients& stepCoefficients(double frequency, double q, double gain) noexcept;

    // The per-block update writing the list in force at each sample into five
    // coefficient signals, and the recursion reading them back.
    void updateCoefficientSignals(double* const coefficientSignals[5], int64_t n) noexcept;
    void processBiquad(const double* input, const double* const coefficientSignals[5], double* output,
                       int64_t n) noexcept;

    int64_t getMode() const noexcept { return mode; }
    double getFrequency() const noexcept { return frequency; }
    double getGain() const noexcept { return gain; }
    double getQ() const noexcept { return q; }
    double getSampleRate() const noexcept { return sampleRate; }
    double getCoefficientInterval() const noexcept { return coefficientInterval; }
    double getCoefficientCountdown() const noexcept { return coefficientCountdown; }
    const BiquadCoefficients& getCoefficients() const noexcept { return current; }
    const BiquadState& getState() const noexcept { return state; }

private:
    void clampedInputs(double& f, double& qClamped, double& g) const noexcept;
    // A check with these inputs would keep the list in force (it only restarts the countdown).
    bool checksQuietly(double f, double qClamped, double g) const noexcept;
    // The same with the settings in force, compared only when a setter or a reset came since the
    // last comparison.
    bool checksQuietly() noexcept;
    // The countdown over `samples` samples whose checks are all quiet.
    void countQuietly(int64_t samples) noexcept;
    void checkAt(double f, double qClamped, double g) noexcept;
    int64_t samplesBeforeNextCheck() const noexcept;
    static void runPairBatch(const FilterPairRun* pairs, int count, const vectorkernels::Kernels& kernels) noexcept;

    int64_t mode = static_cast<int64_t>(FilterMode::Unity);
    double frequency = 1000.0;
    double gain = 1.0;
    double q = 1.0;

    double sampleRate = 44100.0;
    double frequencyFactor = 6.283185307179586 / 44100.0;
    BiquadCoefficients current;
    double lastFrequency = 0.0;
    double lastQ = 0.0;
    double lastGain = 0.0;
    int64_t lastMode = 0;
    bool recomputeCoefficients = false;
    bool settingsMayDiffer = true;
    double coefficientCountdown = 0.0;
    double coefficientInterval = 0.0;

    BiquadState state;
};

} // namespace Runtime
