// Two program-controlled filters as a mid/side filter stage runs them (48 kHz, checks every
// 512 samples, a peak and a low shelf), side by side through BiquadFilter::processPair against
// the previous form written beside it: the two filters' process one after the other. Both give
// the same output; "pairOverSequential" is pair time / sequential time in the same run.
#include "patch/stages/BiquadFilter.h"
#include "support/Signals.h"
#include "support/Timing.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;

struct Filters
{
    Runtime::BiquadFilter a, b;

    Filters()
    {
        a.setModeValue(4);
        a.setFrequency(2500.0);
        a.setQ(0.7);
        a.setGainDecibels(-4.0);
        b.setModeValue(5);
        b.setFrequency(180.0);
        b.setQ(0.5);
        b.setGainDecibels(3.0);
        a.reset(sampleRate, 512.0);
        b.reset(sampleRate, 512.0);
    }
};

void BiquadPairOverSequential(benchmark::State& state)
{
    const auto n = static_cast<int64_t>(state.range(0));
    qmvbench::PortSignals signals = qmvbench::stereoTones(2, n);
    const double *inA = signals.inputs[0], *inB = signals.inputs[1];
    double *outA = signals.outputs[0], *outB = signals.outputs[1];
    Filters pair, sequential;
    const auto times = qmvbench::timeAlternately(
        state,
        [&] {
            Runtime::BiquadFilter::processPair(pair.a, inA, outA, pair.b, inB, outB, n);
            benchmark::DoNotOptimize(outB);
        },
        [&] {
            sequential.a.process(inA, outA, n);
            sequential.b.process(inB, outB, n);
            benchmark::DoNotOptimize(outB);
        });
    state.counters["pairOverSequential"] = times.ratio();
}
BENCHMARK(BiquadPairOverSequential)->Arg(512)->Arg(32);

} // namespace
