// The patch's sums and mixes two samples to a register, against the per-sample forms they
// replaced, written beside them; the same output (checked before timing). Blocks of 512 and 32;
// each counter is the time of the new form over the previous one in the same run:
// - FdnSumDifferenceOverPrevious: the reverb's 8-point sum/difference transform;
// - FdnOutputMixOverPrevious: its four outputs from the eight lines;
// - SteadyCrossfadeOverPrevious: a settled fade or bypass (one position for the block, its
//   weights taken once) against the position signal rendered and read sample by sample;
// - FdnMixingActivePathOverBaseline: the transform, the output mix and the loop's line gains on the
//   active vector path against the same on the baseline path (two samples to a register, the
//   previous form).
#include "patch/core/TopPatcher.h"
#include "patch/core/VectorPath.h"
#include "patch/fdn/FdnMixingStages.h"
#include "support/ChildPatcher.h"
#include "support/QuietEngine.h"
#include "support/Signals.h"
#include "support/Timing.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;

// Eight noise inputs and two equal sets of outputs, one for each form, with the pointer arrays
// that process calls expect. The pointers refer to this object's own vectors, so pass it by
// reference: a copy would still point into the source object.
struct Lines
{
    // previous is copied from out only to get the same number of signals, which relies on out
    // being declared first; both are filled below.
    Lines(int64_t n, int numOutputs) : in(8), out(static_cast<size_t>(numOutputs)), previous(out)
    {
        // Seeds 20 to 27 give each line its own noise, so a form that mixed up two lines would
        // show in the comparison.
        for (int k = 0; k < 8; ++k)
            in[static_cast<size_t>(k)] = qmvbench::noise(static_cast<size_t>(n), 20 + static_cast<unsigned>(k));
        // The signals get their full length before their addresses are taken; resizing one
        // afterwards could move its storage and leave the pointer dangling.
        for (auto* group : { &out, &previous })
            for (auto& signal : *group)
                signal.assign(static_cast<size_t>(n), 0.0);
        for (auto& signal : in)
            inputs.push_back(signal.data());
        for (auto& signal : out)
            outputs.push_back(signal.data());
        for (auto& signal : previous)
            previousOutputs.push_back(signal.data());
    }

    std::vector<std::vector<double>> in, out, previous;
    std::vector<const double*> inputs;
    std::vector<double*> outputs, previousOutputs;
};

// The transform as it ran before: one sample at a time.
void previousSumDifference(const double* s, const double* const* x, double* const* y, int64_t n)
{
    for (int64_t i = 0; i < n; ++i)
    {
        const double x1 = x[0][i], x2 = x[1][i], x3 = x[2][i], x4 = x[3][i];
        const double x5 = x[4][i], x6 = x[5][i], x7 = x[6][i], x8 = x[7][i];
        // Sums and differences in three rounds: pairs, then fours, then all eight. That takes 24
        // additions or subtractions, where eight separate sums of eight terms would take 56.
        const double p1 = x1 + x2, m1 = x1 - x2, p2 = x3 + x4, m2 = x3 - x4;
        const double p3 = x5 + x6, m3 = x5 - x6, p4 = x7 + x8, m4 = x7 - x8;
        const double q1 = p1 + p2, q2 = p1 - p2, q3 = m1 + m2, q4 = m1 - m2;
        const double r1 = p3 + p4, r2 = p3 - p4, r3 = m3 + m4, r4 = m3 - m4;
        // The results leave in a fixed shuffled order, each scaled by the multiplier of its own
        // output index. Eight inputs of 1 give q1 = r1 = 4 and zero in the other sums, so only
        // output 6 is nonzero, at 8 * s[6].
        y[6][i] = s[6] * (q1 + r1);
        y[1][i] = s[1] * (q1 - r1);
        y[5][i] = s[5] * (q2 + r2);
        y[4][i] = s[4] * (q2 - r2);
        y[2][i] = s[2] * (q3 + r3);
        y[3][i] = s[3] * (q3 - r3);
        y[7][i] = s[7] * (q4 + r4);
        y[0][i] = s[0] * (q4 - r4);
    }
}

void previousOutputMix(const double* const* x, double* const* o, int64_t n)
{
    for (int64_t i = 0; i < n; ++i)
    {
        const double x1 = x[0][i], x2 = x[1][i], x3 = x[2][i], x4 = x[3][i];
        const double x5 = x[4][i], x6 = x[5][i], x7 = x[6][i], x8 = x[7][i];
        // The order of the additions matters: floating-point sums round differently when
        // regrouped, and the result is compared for exact equality.
        const double sum = ((((((x2 + x1) + x5) + x6) + x4) + x3) + x7) + x8;
        const double m = Runtime::FdnOutputMix::mixFactor * sum;
        // Each output adds the scaled sum of all lines to lines of its own: two for outputs 0, 1
        // and 3, one for output 2. x7 is heard through the sum alone.
        o[0][i] = (x2 + m) + x8;
        o[1][i] = (x1 + x5) + m;
        o[3][i] = (x6 + m) + x3;
        o[2][i] = x4 + m;
    }
}

// Shared by the transform and the output mix. The callable passed as previous must read the same
// inputs and fill lines.previousOutputs, or the equality check fails.
template <typename Stage, typename Previous>
void timeAgainstPrevious(benchmark::State& state, Stage& stage, Lines& lines, int64_t n, Previous&& previous)
{
    const auto runStage = [&] {
        // The output count comes from the buffers, so the same code serves the transform with
        // eight outputs and the mix with four.
        stage.process(lines.inputs.data(), 8, lines.outputs.data(), static_cast<Runtime::Index>(lines.out.size()), n);
        benchmark::DoNotOptimize(lines.outputs[0]);
    };
    const auto runPrevious = [&] {
        previous();
        benchmark::DoNotOptimize(lines.previousOutputs[0]);
    };
    // Each form runs once before any timing, so the check has real results to compare and not the
    // zeros both sets start with.
    runStage();
    runPrevious();
    // Exact comparison, with no tolerance: a difference in the last bit of one sample, or a NaN,
    // stops the benchmark.
    if (lines.out != lines.previous)
    {
        state.SkipWithError("the two forms differ");
        return;
    }
    state.counters["newOverPrevious"] = qmvbench::timeAlternately(state, runStage, runPrevious).ratio();
}

void FdnSumDifferenceOverPrevious(benchmark::State& state)
{
    const auto n = static_cast<int64_t>(state.range(0));
    qmvbench::QuietEngine engine;
    Runtime::FdnSumDifferenceStage stage("FDN/p_obj-60/loadmess_obj-1");
    qmvbench::prepareChild(stage, engine, sampleRate, n);
    // Run before the multipliers are read below, so the reference scales with the values the stage
    // has after startup.
    stage.runStartupMessage();
    // Copied out once, which keeps getter calls out of the timed reference loop.
    double multipliers[8];
    for (int k = 0; k < 8; ++k)
        multipliers[k] = stage.getMultiplier(k);
    Lines lines(n, 8);
    timeAgainstPrevious(state, stage, lines, n, [&] {
        previousSumDifference(multipliers, lines.inputs.data(), lines.previousOutputs.data(), n);
    });
}
BENCHMARK(FdnSumDifferenceOverPrevious)->Arg(512)->Arg(32);

void FdnOutputMixOverPrevious(benchmark::State& state)
{
    const auto n = static_cast<int64_t>(state.range(0));
    qmvbench::QuietEngine engine;
    Runtime::FdnOutputMix stage;
    qmvbench::prepareChild(stage, engine, sampleRate, n);
    // Four outputs here, matching the four that previousOutputMix writes.
    Lines lines(n, 4);
    timeAgainstPrevious(state, stage, lines, n,
                        [&] { previousOutputMix(lines.inputs.data(), lines.previousOutputs.data(), n); });
}
BENCHMARK(FdnOutputMixOverPrevious)->Arg(512)->Arg(32);

void SteadyCrossfadeOverPrevious(benchmark::State& state)
{
    const auto n = static_cast<int64_t>(state.range(0));
    const std::vector<double> a = qmvbench::noise(static_cast<size_t>(n), 3),
                              b = qmvbench::noise(static_cast<size_t>(n), 4);
    std::vector<double> steady(static_cast<size_t>(n)), previous(static_cast<size_t>(n)),
        position(static_cast<size_t>(n));
    // One constant feeds both forms, as a single position for the block and as the value repeated
    // in the position signal.
    constexpr double settled = 0.0;
    const auto runSteady = [&] {
        Runtime::TopPatcher::crossfadeAt(settled, a.data(), b.data(), steady.data(), n);
        benchmark::DoNotOptimize(steady.data());
    };
    // Filling the position signal is deliberately inside the timed work, since its cost is part of
    // what the single position saves.
    const auto runPrevious = [&] {
        // The idle ramp rendered into its signal, then read back per sample.
        for (double& x : position)
            x = settled;
        Runtime::TopPatcher::crossfade(position.data(), a.data(), b.data(), previous.data(), n);
        benchmark::DoNotOptimize(previous.data());
    };
    runSteady();
    runPrevious();
    if (steady != previous)
    {
        state.SkipWithError("the two forms differ");
        return;
    }
    state.counters["newOverPrevious"] = qmvbench::timeAlternately(state, runSteady, runPrevious).ratio();
}
BENCHMARK(SteadyCrossfadeOverPrevious)->Arg(512)->Arg(32);

// Times three stages as one unit, switching the vector path between runs. The path is chosen
// outside the stages, so the same prepared objects serve both sides.
void FdnMixingActivePathOverBaseline(benchmark::State& state)
{
    namespace vectorpath = Runtime::vectorpath;
    const auto n = static_cast<int64_t>(state.range(0));
    // Remembered before anything is switched, because the baseline runs below replace the active
    // choice.
    const vectorpath::Path widest = vectorpath::active();
    qmvbench::QuietEngine engine;
    Runtime::FdnSumDifferenceStage transform("FDN/p_obj-60/loadmess_obj-1");
    Runtime::FdnOutputMix mix;
    Runtime::FdnLineGains gains;
    qmvbench::prepareChild(transform, engine, sampleRate, n);
    qmvbench::prepareChild(mix, engine, sampleRate, n);
    qmvbench::prepareChild(gains, engine, sampleRate, n);
    // The transform and the line gains take their startup values here; the output mix has no such
    // call.
    transform.runStartupMessage();
    gains.runStartupMessage();
    Lines lines(n, 8);
    const auto runAll = [&] {
        // All three stages are given the same noise lines as input and share one set of output
        // buffers, so this measures their combined cost and not the reverb's signal flow.
        transform.process(lines.inputs.data(), 8, lines.outputs.data(), 8, n);
        gains.addScaledBlock(lines.inputs.data(), lines.outputs.data(), n);
        mix.process(lines.inputs.data(), 8, lines.outputs.data(), 4, n);
        benchmark::DoNotOptimize(lines.outputs[0]);
    };
    const auto times = qmvbench::timeAlternately(
        state,
        [&] {
            // The choice is made inside each timed call because the two sides alternate; made once
            // outside, both would run on the same path.
            vectorpath::choose(widest);
            runAll();
        },
        [&] {
            vectorpath::choose(vectorpath::Path::baseline);
            runAll();
        });
    // The last timed call may have left the baseline selected, which would carry over into
    // whatever runs next in this process.
    vectorpath::choose(widest);
    state.counters["activeOverBaseline"] = times.ratio();
    // The label records which path was measured, as the ratio means little without it. Where the
    // active path is the baseline itself, expect a ratio near 1.
    state.SetLabel(vectorpath::nameOf(widest));
}
BENCHMARK(FdnMixingActivePathOverBaseline)->Arg(512)->Arg(32);

} // namespace
