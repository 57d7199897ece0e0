// The reverb's per-line biquad bank (eight lines, each its own list) through its block path, the
// lines in pairs side by side, against the previous form written beside it: the eight recursions
// one line after the other inside each sample, in scalar arithmetic. Same output; 48 kHz.
// "bankOverPrevious" is bank time / previous-form time in the same run.
#include "engine/PatcherState.h"
#include "patch/core/PatchRoutines.h"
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

void FdnBiquadBankOverPrevious(benchmark::State& state)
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
    PreviousBank previous;

    const auto times = qmvbench::timeAlternately(
        state, [&] { signals.process(bank, n); },
        [&] {
            previous.run(signals.inputs.data(), signals.outputs.data(), n);
            benchmark::DoNotOptimize(signals.outputs[0]);
        });
    state.counters["bankOverPrevious"] = times.ratio();
}
BENCHMARK(FdnBiquadBankOverPrevious)->Arg(512)->Arg(32);

} // namespace
