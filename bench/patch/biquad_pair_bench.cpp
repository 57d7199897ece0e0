// Two program-controlled filters as a mid/side filter stage runs them (48 kHz, checks every
// 512 samples, a peak and a low shelf), side by side through BiquadFilter::processPair against
// the previous form written beside it: the two filters' process one after the other. Both give
// the same output; "pairOverSequential" is pair time / sequential time in the same run.
#include "patch/stages/BiquadFilter.h"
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
    std::vector<double> inA(static_cast<size_t>(n)), inB(inA), outA(inA), outB(inA);
    for (int64_t i = 0; i < n; ++i)
    {
        inA[static_cast<size_t>(i)] = std::sin(0.013 * static_cast<double>(i + 1));
        inB[static_cast<size_t>(i)] = std::cos(0.029 * static_cast<double>(i + 1));
    }
    Filters pair, sequential;
    const auto times = qmvbench::timeAlternately(
        state,
        [&] {
            Runtime::BiquadFilter::processPair(pair.a, inA.data(), outA.data(), pair.b, inB.data(), outB.data(), n);
            benchmark::DoNotOptimize(outB.data());
        },
        [&] {
            sequential.a.process(inA.data(), outA.data(), n);
            sequential.b.process(inB.data(), outB.data(), n);
            benchmark::DoNotOptimize(outB.data());
        });
    state.counters["pairOverSequential"] = times.ratio();
}
BENCHMARK(BiquadPairOverSequential)->Arg(512)->Arg(32);

} // namespace
