// The early reflections' filter bank (eight one-poles, each its own cutoff, 48 kHz) through its
// block path, the lines in pairs side by side, against the previous form written beside it: each
// line's one-pole over the whole block, one line after the other. Same output.
// "bankOverPrevious" is bank time / previous-form time in the same run.
#include "patch/core/PatchRoutines.h"
#include "patch/stages/early/EarlyLineBanks.h"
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
constexpr int numLines = Runtime::EarlyFilterBank::numLines;

void EarlyFilterBankOverPrevious(benchmark::State& state)
{
    const auto n = static_cast<int64_t>(state.range(0));
    qmvbench::LineSignals signals(n);
    const double* const* inputs = signals.inputs.data();
    double* const* outputs = signals.outputs.data();

    qmvbench::QuietEngine engine;
    Runtime::EarlyFilterBank bank;
    qmvbench::prepareChild(bank, engine, sampleRate, n);
    Runtime::list cutoffs;
    double a[numLines], y[numLines] = {};
    for (int k = 0; k < numLines; ++k)
    {
        cutoffs.push(5000.0 - 500.0 * k);
        a[k] = Runtime::EarlyFilterBank::onePoleCoefficient(5000.0 - 500.0 * k, sampleRate);
    }
    bank.setLineValues(cutoffs);

    const auto times = qmvbench::timeAlternately(
        state, [&] { signals.process(bank, n); },
        [&] {
            for (int k = 0; k < numLines; ++k)
            {
                const double b = 1.0 - a[k];
                double held = y[k];
                for (int64_t i = 0; i < n; ++i)
                {
                    held = a[k] * inputs[k][i] + b * held;
                    outputs[k][i] = held;
                }
                y[k] = held;
            }
            benchmark::DoNotOptimize(outputs[0]);
        });
    state.counters["bankOverPrevious"] = times.ratio();
}
BENCHMARK(EarlyFilterBankOverPrevious)->Arg(512)->Arg(32);

} // namespace
