#pragma once

#include "patch/core/VectorPath.h"

#include <cstdint>

// The patch's hot loops, built once per vector path (VectorPath.h) from VectorKernels.inl. Each
// kernel gives the same doubles on every path: every value is computed with the same operations in
// the same order as the plain loop it replaces, only more of them at once.
namespace Runtime::vectorkernels
{

// A biquad's last two inputs and outputs.
struct BiquadHistory
{
    double x1 = 0.0;
    double x2 = 0.0;
    double y1 = 0.0;
    double y2 = 0.0;
};

// Up to eight pairs of biquads run side by side (see BiquadFilter::processPairs): per pair two
// filters on two signals, optionally between two mid/side matrices.
struct FilterPairLanes
{
    static constexpr int maxPairs = 8;
    static constexpr int maxLanes = 2 * maxPairs;

    // Lane 2p holds pair p's first filter, lane 2p + 1 its second: coefficients
    // [a0, a1, a2, b1, b2] and history {x1, x2, y1, y2}.
    double a0[maxLanes], a1[maxLanes], a2[maxLanes], b1[maxLanes], b2[maxLanes];
    double x1[maxLanes], x2[maxLanes], y1[maxLanes], y2[maxLanes];
    // Pair p's signals: it runs steps start[p] .. end[p] - 1, at step t their sample t - start[p]
    // (nothing at other steps: no read, no write, its history as it was). With matrixAround[p] its input
    // (first, second) becomes ((first + second) g, (first - second) g) before the filters and its
    // output the same after them, g = matrixGain.
    const double* inputA[maxPairs];
    const double* inputB[maxPairs];
    double* outputA[maxPairs];
    double* outputB[maxPairs];
    int64_t start[maxPairs];
    int64_t end[maxPairs];
    bool matrixAround[maxPairs];
    double matrixGain;
};

// Eight biquads, lane k line k: coefficients [a0, a1, a2, b1, b2] and history {x1, x2, y1, y2}.
// Kept in this layout between blocks, so a block loads whole registers of them.
struct EightBiquadLanes
{
    static constexpr int lines = 8;

    double a0[lines] = {}, a1[lines] = {}, a2[lines] = {}, b1[lines] = {}, b2[lines] = {};
    double x1[lines] = {}, x2[lines] = {}, y1[lines] = {}, y2[lines] = {};

    void setCoefficients(int line, const double* c) noexcept
    {
        a0[line] = c[0];
        a1[line] = c[1];
        a2[line] = c[2];
        b1[line] = c[3];
        b2[line] = c[4];
    }
    BiquadHistory history(int line) const noexcept { return { x1[line], x2[line], y1[line], y2[line] }; }
    void setHistory(int line, const BiquadHistory& h) noexcept
    {
        x1[line] = h.x1;
        x2[line] = h.x2;
        y1[line] = h.y1;
        y2[line] = h.y2;
    }
};

struct Kernels
{
    // Eight independent biquads with fixed coefficients, line k from inputs[k] into outputs[k] over n
    // samples: y = ((a0 x + a1 x1) + a2 x2) - (b1 y1 + b2 y2). The histories are updated. An output
    // may be its own line's input.
    void (*runEightBiquadLines)(EightBiquadLanes& lines, const double* const* inputs, double* const* outputs,
                                int64_t n) noexcept;
    // The same with the eight lines' outputs through mixSumsAndDifferences (with `multipliers`) into
    // `outputs`, each sample's lines as runEightBiquadLines gives them. `filtered` (eight signals of
    // n samples) may hold the lines on the way. No output may be an input.
    void (*runEightBiquadLinesMixed)(EightBiquadLanes& lines, const double* const* inputs, double* const* outputs,
                                     const double* multipliers, double* const* filtered, int64_t n) noexcept;

    // How many filter pairs the pair kernels take at once.
    int pairsPerLoop;
    // The steps by which runFilterPairBlocks needs a pair that reads an earlier one's outputs, or
    // writes its inputs, to start after it (a power of two); runFilterPairSteps needs one.
    int blockSteps;

    // Steps [from, from + steps) of `count` (at most pairsPerLoop) pairs of `lanes`, firstPair ..
    // firstPair + count - 1, all of which run at every one of these steps: at each step each pair
    // filters one sample, y = ((a1 x1 + a0 x) + a2 x2) - (b2 y2 + b1 y1) in each of its lanes. The
    // history is updated. In blocks of blockSteps steps (the rest one at a time), or a step at a
    // time.
    void (*runFilterPairBlocks)(FilterPairLanes& lanes, int firstPair, int count, int64_t from, int64_t steps) noexcept;
    void (*runFilterPairSteps)(FilterPairLanes& lanes, int firstPair, int count, int64_t from, int64_t steps) noexcept;
    // runFilterPairBlocks over steps where not all pairs need run, every pair's start and end a whole
    // number of blocks after `from` (steps too): each pair as at its own steps only, the others'
    // blocks leaving its signals and history alone. A pair that follows an earlier one starts at
    // least blockSteps after it.
    void (*runFilterPairWholeBlocks)(FilterPairLanes& lanes, int firstPair, int count, int64_t from,
                                     int64_t steps) noexcept;

    // The same for pairs that need not all run: each pair only at its own steps, one pair after the
    // other over the range (what the steps give where a pair that follows an earlier one starts at
    // least a step after it).
    void (*stepFilterPairs)(FilterPairLanes& lanes, int firstPair, int count, int64_t from, int64_t steps) noexcept;

    // A delay line's settled read over n consecutive slots (n + 1 read), out[i] = gain (slots[i] +
    // (slots[i + 1] - slots[i]) fraction); the second also writes written[i] = in[i]. No two of the
    // arrays overlap.
    void (*readDelayRun)(const double* slots, double* out, int64_t n, double fraction, double gain) noexcept;
    void (*readDelayRunWriting)(const double* slots, double* out, const double* in, double* written, int64_t n,
                                double fraction, double gain) noexcept;

    // The reverb's mixing, each sample with its own arithmetic. The eight-point sum and difference
    // transform of FdnSumDifferenceStage, outputs scaled by `multipliers`; FdnOutputMix's eight lines
    // into four outputs with its mix factor; out = gain in, and sum = sum + gain in, line by line.
    // Outputs do not overlap inputs (an output may be its own line's input in the last two).
    void (*mixSumsAndDifferences)(const double* const* x, double* const* y, const double* multipliers,
                                  int64_t n) noexcept;
    // mixSumsAndDifferences of x = a + (b + c), summed in that order. y may be c, line by line (every
    // line's samples are read before any line's same samples are written); it overlaps nothing else.
    void (*mixSumsAndDifferencesOfSums)(const double* const* a, const double* const* b, const double* const* c,
                                        double* const* y, const double* multipliers, int64_t n) noexcept;
    void (*mixLinesToOutputs)(const double* const* x, double* const* o, double factor, int64_t n) noexcept;
    // mixLinesToOutputs of the lines x = sums + gains inputs (sums[k] + gains[k] inputs[k]); the
    // outputs overlap no input.
    void (*mixScaledSumsToOutputs)(const double* const* sums, const double* const* inputs, const double* gains,
                                   double* const* o, double factor, int64_t n) noexcept;
    void (*scaleLines)(const double* const* inputs, double* const* outputs, const double* gains, int lines,
                       int64_t n) noexcept;
    void (*addScaledLines)(const double* const* inputs, double* const* sums, const double* gains, int lines,
                           int64_t n) noexcept;
};

// A path the processor lacks gives the baseline's kernels.
const Kernels& kernelsFor(vectorpath::Path path) noexcept;

namespace detail
{
// Each path's kernels, in the order of vectorpath::Path.
extern const Kernels* const tables[vectorpath::numPaths];
} // namespace detail

// The active path's.
inline const Kernels& kernels() noexcept
{
    return *detail::tables[static_cast<int>(vectorpath::active())];
}

} // namespace Runtime::vectorkernels
