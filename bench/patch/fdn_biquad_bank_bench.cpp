// The reverb's per-line biquad bank (eight lines, each its own list) through its block path, all eight
// lines side by side on the active vector path, against two previous forms written beside it, each a
// ratio of times in the same run (same output; 48 kHz):
// - "bankOverPrevious": the eight recursions one line after the other inside each sample, in scalar
//   arithmetic;
// - "bankOverPairs": four lines at a time as two pairs of two-double registers, two passes per block.
#include "engine/PatcherState.h"
#include "patch/core/PatchRoutines.h"
#include "patch/core/VectorPath.h"
#include "patch/fdn/FdnBiquadBanks.h"
#include "support/ChildPatcher.h"
#include "support/QuietEngine.h"
#include "support/Signals.h"
#include "support/Timing.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int numLines = 8;

const double lineLists[numLines][5] = {
    { 0.2, 0.3, 0.1, -0.6, 0.2 },    { 0.5, -0.1, 0.05, -0.3, 0.1 },  { 1.0, 0.0, 0.0, -0.5, 0.0 },
    { 0.9, -1.7, 0.8, -1.75, 0.77 }, { 0.05, 0.1, 0.05, -1.2, 0.45 }, { 0.7, -1.3, 0.6, -1.5, 0.6 },
    { 0.3, 0.0, -0.3, -0.1, 0.4 },   { 0.8, 0.1, 0.05, -0.2, 0.1 },
};

// The previous form: per sample, the eight recursions one after the other.
struct PreviousBank
{
    Runtime::BiquadState states[numLines];

    void run(const double* const* inputs, double* const* outputs, int64_t n)
    {
        double a0[numLines], a1[numLines], a2[numLines], b1[numLines], b2[numLines];
        double x1[numLines], x2[numLines], y1[numLines], y2[numLines];
        for (int k = 0; k < numLines; ++k)
        {
            a0[k] = lineLists[k][0];
            a1[k] = lineLists[k][1];
            a2[k] = lineLists[k][2];
            b1[k] = lineLists[k][3];
            b2[k] = lineLists[k][4];
            x1[k] = states[k].x1;
            x2[k] = states[k].x2;
            y1[k] = states[k].y1;
            y2[k] = states[k].y2;
        }
        for (int64_t i = 0; i < n; ++i)
        {
            for (int k = 0; k < numLines; ++k)
            {
                const double x = inputs[k][i];
                const double y = ((a0[k] * x + a1[k] * x1[k]) + a2[k] * x2[k]) - (b1[k] * y1[k] + b2[k] * y2[k]);
                x2[k] = x1[k];
                x1[k] = x;
                y2[k] = y1[k];
                y1[k] = y;
                outputs[k][i] = y;
            }
        }
        for (int k = 0; k < numLines; ++k)
            states[k] = { x1[k], x2[k], y1[k], y2[k] };
    }
};

// The pairwise form: two passes of four lines, each pass two two-double registers side by side.
struct PairwiseBank
{
    using Pair = double __attribute__((vector_size(2 * sizeof(double))));
    Runtime::BiquadState states[numLines];

    void run(const double* const* inputs, double* const* outputs, int64_t n)
    {
        for (int line = 0; line < numLines; line += 4)
        {
            Pair a0[2], a1[2], a2[2], b1[2], b2[2], x1[2], x2[2], y1[2], y2[2];
            for (int h = 0; h < 2; ++h)
            {
                const int p = line + 2 * h, q = p + 1;
                a0[h] = Pair { lineLists[p][0], lineLists[q][0] };
                a1[h] = Pair { lineLists[p][1], lineLists[q][1] };
                a2[h] = Pair { lineLists[p][2], lineLists[q][2] };
                b1[h] = Pair { lineLists[p][3], lineLists[q][3] };
                b2[h] = Pair { lineLists[p][4], lineLists[q][4] };
                x1[h] = Pair { states[p].x1, states[q].x1 };
                x2[h] = Pair { states[p].x2, states[q].x2 };
                y1[h] = Pair { states[p].y1, states[q].y1 };
                y2[h] = Pair { states[p].y2, states[q].y2 };
            }
            for (int64_t i = 0; i < n; ++i)
                for (int h = 0; h < 2; ++h)
                {
                    const int p = line + 2 * h, q = p + 1;
                    const Pair x { inputs[p][i], inputs[q][i] };
                    const Pair y = ((a0[h] * x + a1[h] * x1[h]) + a2[h] * x2[h]) - (b1[h] * y1[h] + b2[h] * y2[h]);
                    x2[h] = x1[h];
                    x1[h] = x;
                    y2[h] = y1[h];
                    y1[h] = y;
                    outputs[p][i] = y[0];
                    outputs[q][i] = y[1];
                }
            for (int h = 0; h < 2; ++h)
            {
                const int p = line + 2 * h, q = p + 1;
                states[p] = { x1[h][0], x2[h][0], y1[h][0], y2[h][0] };
                states[q] = { x1[h][1], x2[h][1], y1[h][1], y2[h][1] };
            }
        }
    }
};

// The bank through its block path against a previous form, in the same run, as `counter`.
template <typename Previous>
void timeBankAgainst(benchmark::State& state, const char* counter)
{
    const auto n = static_cast<int64_t>(state.range(0));
    qmvbench::LineSignals signals(n);

    qmvbench::QuietEngine engine;
    Runtime::FdnListBiquadBank bank;
    qmvbench::prepareChild(bank, engine, sampleRate, n);
    for (int k = 0; k < numLines; ++k)
    {
        const double* c = lineLists[k];
        bank.setLineCoefficientsFromList(Runtime::makeList({ k + 1.0, c[0], c[1], c[2], c[3], c[4] }));
    }
    Previous previous;

    const auto times = qmvbench::timeAlternately(
        state, [&] { signals.process(bank, n); },
        [&] {
            previous.run(signals.inputs.data(), signals.outputs.data(), n);
            benchmark::DoNotOptimize(signals.outputs[0]);
        });
    state.counters[counter] = times.ratio();
    state.SetLabel(Runtime::vectorpath::nameOf(Runtime::vectorpath::active()));
}

void FdnBiquadBankOverPrevious(benchmark::State& state)
{
    timeBankAgainst<PreviousBank>(state, "bankOverPrevious");
}
BENCHMARK(FdnBiquadBankOverPrevious)->Arg(512)->Arg(32);

void FdnBiquadBankOverPairs(benchmark::State& state)
{
    timeBankAgainst<PairwiseBank>(state, "bankOverPairs");
}
BENCHMARK(FdnBiquadBankOverPairs)->Arg(512)->Arg(32);

} // namespace
