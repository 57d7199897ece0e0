// One block of the whole top patcher at 48 kHz, 512 samples, after start-up,
// as a fraction of real time; and a block with a settings change in it. Where the build embeds the
// HRIR sets: the block with the set of the rate installed (so the binaural stage renders) at
// 48 kHz / 512, 48 kHz / 64 and 192 kHz / 64, against the same block without a set, in one run;
// and the spread of single blocks at small host buffers: the 99th and 99.9th percentile block
// against the median block of the same run (a host has one buffer period for every block), beside
// the same figures for constant work of the median block's length.
#include "binaural/BinauralRenderer.h"
#include "engine/PatcherState.h"
#include "patch/core/TopPatcher.h"
#if QMV_BENCH_EMBEDDED_SETS
#include "resources/EmbeddedResources.h"
#endif
#include "support/QuietEngine.h"
#include "support/Timing.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>
#include <vector>

namespace
{

struct Rig
{
    qmvbench::ClockKeepingEngine engine;
    Runtime::PatcherState state;
    std::unique_ptr<Runtime::TopPatcher> top = std::make_unique<Runtime::TopPatcher>();
    double rate;
    int blockSize;
    std::vector<double> inL, inR, outL, outR;

    // The binaural stage looks its set up through the lookup installed when it is prepared.
    explicit Rig(double sampleRate = 48000.0, int size = 512, HrirResourceLookup lookup = nullptr)
        : rate(sampleRate), blockSize(size), inL(static_cast<size_t>(size)), inR(inL), outL(inL), outR(inL)
    {
        setHrirResourceLookup(lookup);
        top->setEngineAndPatcher(&engine, nullptr);
        top->initialize(state);
        top->prepareToProcess(rate, blockSize, false);
        setHrirResourceLookup(nullptr);
        engine.deliverClocks();
        for (int index = 0; index < 3; ++index)
            top->processParameterBangEvent(index, 0.0);
        for (size_t i = 0; i < inL.size(); ++i)
        {
            inL[i] = std::sin(0.01 * static_cast<double>(i));
            inR[i] = std::sin(0.017 * static_cast<double>(i));
        }
        // Past the start-up settings change and its fades.
        for (int i = 0; i < static_cast<int>(rate / blockSize); ++i)
            block();
    }

    void block()
    {
        const double* inputs[2] = { inL.data(), inR.data() };
        double* outputs[2] = { outL.data(), outR.data() };
        top->process(inputs, 2, outputs, 2, blockSize);
        engine.now += blockSize * 1000.0 / rate;
        engine.deliverClocks();
    }
};

void BM_TopPatcherBlock(benchmark::State& state)
{
    Rig rig;
    for (auto _ : state)
    {
        rig.block();
        benchmark::DoNotOptimize(rig.outL.data());
    }
    state.counters["realtime_fraction"] = qmvbench::realTimeFraction(state, 512.0 / 48000.0);
}
BENCHMARK(BM_TopPatcherBlock);

void BM_TopPatcherBlockWithSettingsChange(benchmark::State& state)
{
    Rig rig;
    int step = 0;
    for (auto _ : state)
    {
        rig.top->setParameterValue(1 + (step & 1), static_cast<double>(step % 3), rig.engine.now);
        rig.top->routeSphereValue(static_cast<double>(step % 3));
        rig.top->routeContourValue(static_cast<double>((step + 1) % 3));
        rig.block();
        ++step;
        benchmark::DoNotOptimize(rig.outL.data());
    }
    state.counters["realtime_fraction"] = qmvbench::realTimeFraction(state, 512.0 / 48000.0);
}
BENCHMARK(BM_TopPatcherBlockWithSettingsChange);

#if QMV_BENCH_EMBEDDED_SETS
// Arguments: rate, block. The ratio is the block with the set over the block without one.
void BM_TopPatcherWithHrirSet(benchmark::State& state)
{
    const auto rate = static_cast<double>(state.range(0));
    const auto block = static_cast<int>(state.range(1));
    Rig withSet(rate, block, &findEmbeddedResource), withoutSet(rate, block);
    if (!withSet.top->getBinauralStage().hasHrirSet())
    {
        state.SkipWithError("no embedded HRIR set for this rate");
        return;
    }
    // Each step covers whole partitions of the renderer, so every step holds the same FFT work.
    const int blocksPerStep = std::max(1, static_cast<int>(rate / 48000.0 * 1024.0) / block);
    const auto times = qmvbench::timeAlternately(
        state,
        [&] {
            for (int i = 0; i < blocksPerStep; ++i)
                withSet.block();
            benchmark::DoNotOptimize(withSet.outL.data());
        },
        [&] {
            for (int i = 0; i < blocksPerStep; ++i)
                withoutSet.block();
            benchmark::DoNotOptimize(withoutSet.outL.data());
        });
    const double seconds = blocksPerStep * block / rate;
    state.counters["withSetOverWithout"] = times.ratio();
    state.counters["withSetRealTimeFraction"] = times.first / seconds;
    state.counters["withoutSetRealTimeFraction"] = times.second / seconds;
}
BENCHMARK(BM_TopPatcherWithHrirSet)->Args({ 48000, 512 })->Args({ 48000, 64 })->Args({ 192000, 64 });

// CPU time of this thread: time the scheduler gave to others does not count against a block.
double threadCpuSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A fixed piece of arithmetic made about as long as a median block: what the machine itself (other
// processes, interrupts, a virtual CPU's host) adds to the spread of equal work, timed the same way
// in the same run.
struct ConstantWork
{
    std::vector<double> values = std::vector<double>(1024, 1.0);
    int passes = 1;

    void run()
    {
        for (int p = 0; p < passes; ++p)
            for (double& x : values)
                x = x * 0.999 + 0.001;
        benchmark::DoNotOptimize(values.data());
    }

    double timedRun()
    {
        const double start = threadCpuSeconds();
        run();
        return threadCpuSeconds() - start;
    }
};

// Arguments: rate, block. Each block timed on its own, 30,000 of them after the rig's second of
// warm-up, each followed by the constant work; the counters are the 99th and 99.9th percentile
// block over the median block, the same for the constant work, and the median block as a fraction
// of its duration.
void BM_TopPatcherBlockSpread(benchmark::State& state)
{
    const auto rate = static_cast<double>(state.range(0));
    const auto block = static_cast<int>(state.range(1));
    Rig rig(rate, block, &findEmbeddedResource);
    if (!rig.top->getBinauralStage().hasHrirSet())
    {
        state.SkipWithError("no embedded HRIR set for this rate");
        return;
    }
    constexpr std::size_t blocksTimed = 30000;
    std::vector<double> blockSeconds, constantSeconds;
    blockSeconds.reserve(blocksTimed);
    constantSeconds.reserve(blocksTimed);
    // The constant work's length follows the median block, both timed as in the run itself.
    ConstantWork constant;
    for (int round = 0; round < 4; ++round)
    {
        blockSeconds.clear();
        constantSeconds.clear();
        for (std::size_t i = 0; i < 500; ++i)
        {
            const double start = threadCpuSeconds();
            rig.block();
            blockSeconds.push_back(threadCpuSeconds() - start);
            constantSeconds.push_back(constant.timedRun());
        }
        const double ratio = qmvbench::percentile(blockSeconds, 50.0) / qmvbench::percentile(constantSeconds, 50.0);
        constant.passes = std::max(1, static_cast<int>(std::lround(constant.passes * ratio)));
    }
    for (auto _ : state)
    {
        blockSeconds.clear();
        constantSeconds.clear();
        for (std::size_t i = 0; i < blocksTimed; ++i)
        {
            const double start = threadCpuSeconds();
            rig.block();
            blockSeconds.push_back(threadCpuSeconds() - start);
            benchmark::DoNotOptimize(rig.outL.data());
            constantSeconds.push_back(constant.timedRun());
        }
    }
    const auto spread = [](std::vector<double>& seconds, double percent) {
        const double median = qmvbench::percentile(seconds, 50.0);
        return median > 0.0 ? qmvbench::percentile(seconds, percent) / median : 0.0;
    };
    state.counters["p99OverMedian"] = spread(blockSeconds, 99.0);
    state.counters["p999OverMedian"] = spread(blockSeconds, 99.9);
    state.counters["constantP99OverMedian"] = spread(constantSeconds, 99.0);
    state.counters["constantP999OverMedian"] = spread(constantSeconds, 99.9);
    state.counters["medianLoad"] = qmvbench::percentile(blockSeconds, 50.0) * rate / block;
}
BENCHMARK(BM_TopPatcherBlockSpread)
    ->Args({ 48000, 512 })
    ->Args({ 192000, 32 })
    ->Args({ 96000, 32 })
    ->Args({ 48000, 32 })
    ->Args({ 48000, 64 })
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
#endif

} // namespace
