// One block of the whole top patcher at 48 kHz, 512 samples, after start-up,
// as a fraction of real time; and a block with a settings change in it.
#include "engine/PatcherState.h"
#include "patch/core/TopPatcher.h"
#include "support/QuietEngine.h"
#include "support/Timing.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace
{

struct Rig
{
    qmvbench::ClockKeepingEngine engine;
    Runtime::PatcherState state;
    std::unique_ptr<Runtime::TopPatcher> top = std::make_unique<Runtime::TopPatcher>();
    std::vector<double> inL = std::vector<double>(512), inR = std::vector<double>(512);
    std::vector<double> outL = std::vector<double>(512), outR = std::vector<double>(512);

    Rig()
    {
        top->setEngineAndPatcher(&engine, nullptr);
        top->initialize(state);
        top->prepareToProcess(48000.0, 512, false);
        engine.deliverClocks();
        for (int index = 0; index < 3; ++index)
            top->processParameterBangEvent(index, 0.0);
        for (size_t i = 0; i < 512; ++i)
        {
            inL[i] = std::sin(0.01 * static_cast<double>(i));
            inR[i] = std::sin(0.017 * static_cast<double>(i));
        }
        for (int i = 0; i < 100; ++i)
            block();
    }

    void block()
    {
        const double* inputs[2] = { inL.data(), inR.data() };
        double* outputs[2] = { outL.data(), outR.data() };
        top->process(inputs, 2, outputs, 2, 512);
        engine.now += 512.0 * 1000.0 / 48000.0;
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

} // namespace
