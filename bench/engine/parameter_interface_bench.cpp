// What the thread-safe parameter interfaces cost: a set from a thread that is
// not the audio thread, and the audio thread pulling 1,000 queued sets in one
// block. Each has its reference beside it so the ratio comes from one run.

#include "tests/engine/ThreadTestSupport.h"

#include <benchmark/benchmark.h>

using namespace ThreadTest;

namespace
{

constexpr Index blockSize = 512;

struct BenchRig
{
    Engine engine;
    ThreeParameterPatcher* patcher = new ThreeParameterPatcher();
    Block block { static_cast<size_t>(blockSize) };
    std::unique_ptr<ParameterEventInterface> processor;

    BenchRig()
    {
        engine.setPatcher(UniquePatcher(patcher));
        engine.prepareToProcess(48000.0, blockSize, false);
        processor = engine.createParameterInterface(ParameterInterfaceType::AsyncMultiProducer, nullptr);
        run();
    }

    void run() { engine.process(block.inputs, 2, block.outputs, 2, blockSize, nullptr, nullptr); }
};

// One set: constrain, shadow write, queue push. Blocks run now and then so the
// queue stays short, outside the timing.
void BM_SetParameterValue(benchmark::State& state)
{
    BenchRig rig;
    int count = 0;
    for (auto _ : state)
    {
        rig.processor->setParameterValue(0, (count & 7) * 0.25, 0.0);
        if (++count == 1000)
        {
            state.PauseTiming();
            rig.run();
            count = 0;
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_SetParameterValue);

// Reference: an engine block with nothing queued.
void BM_BlockWithNothingQueued(benchmark::State& state)
{
    BenchRig rig;
    for (auto _ : state)
    {
        rig.run();
        benchmark::DoNotOptimize(rig.block.outLeft.data());
    }
}
BENCHMARK(BM_BlockWithNothingQueued);

// A block that pulls 1,000 queued sets (each delivered, reported back and
// coalesced). The sets themselves are queued outside the timing.
void BM_BlockPullingAThousandSets(benchmark::State& state)
{
    BenchRig rig;
    for (auto _ : state)
    {
        state.PauseTiming();
        for (int i = 0; i < 1000; ++i)
            rig.processor->setParameterValue(i % 3, (i & 7) * 0.25, 0.0);
        state.ResumeTiming();
        rig.run();
        benchmark::DoNotOptimize(rig.block.outLeft.data());
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_BlockPullingAThousandSets);

} // namespace
