// What the engine itself costs per block, and how scheduling scales with the
// number of events in a block. Each benchmark has its reference beside it so
// the ratio comes from one run.

#include "tests/engine/EngineTestSupport.h"

#include "engine/Engine.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

using namespace EngineTest;

namespace
{

constexpr Index blockSize = 512;
constexpr double sampleRate = 48000.0;
constexpr double blockSeconds = blockSize / sampleRate;

// Counter that reads as the time per block in percent of the block's
// real-time duration (512 frames at 48 kHz: 10.67 ms). The library prints an
// inverted rate with an "s" after it; the number is the percentage.
benchmark::Counter percentOfRealTime(benchmark::State& state)
{
    return benchmark::Counter(static_cast<double>(state.iterations()) * blockSeconds / 100.0,
                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Reference: the same pass-through patcher called directly, without the engine.
void BM_PassThroughAlone(benchmark::State& state)
{
    Engine engine; // only links the patcher; never processes
    auto* patcher = new ClockedPassThroughPatcher(0);
    engine.setPatcher(UniquePatcher(patcher));
    engine.prepareToProcess(sampleRate, blockSize, false);
    StereoBlock block(blockSize);
    for (auto _ : state)
    {
        patcher->process(block.inputs, 2, block.outputs, 2, blockSize);
        benchmark::DoNotOptimize(block.outLeft.data());
        benchmark::ClobberMemory();
    }
    state.counters["percent_of_realtime"] = percentOfRealTime(state);
}
BENCHMARK(BM_PassThroughAlone);

// The whole engine block: 16 clock events per block, each reporting a
// parameter change (coalesced), one registered interface, MIDI in and out lists.
void BM_EngineBlockWith16Clocks(benchmark::State& state)
{
    Engine engine;
    RecordingInterface receiver(1 << 16);
    receiver.recordCoalesceCalls = false;
    auto* patcher = new ClockedPassThroughPatcher(16);
    engine.setPatcher(UniquePatcher(patcher));
    engine.prepareToProcess(sampleRate, blockSize, false);
    engine.addRegisteredInterface(&receiver);
    StereoBlock block(blockSize);
    MidiEventList midiOut;
    midiOut.reserve(16);

    int sinceDrain = 0;
    for (auto _ : state)
    {
        engine.process(block.inputs, 2, block.outputs, 2, blockSize, nullptr, &midiOut);
        benchmark::DoNotOptimize(block.outLeft.data());
        if (++sinceDrain == 4096)
        {
            state.PauseTiming();
            receiver.drainOutgoing();
            sinceDrain = 0;
            state.ResumeTiming();
        }
    }
    state.counters["percent_of_realtime"] = percentOfRealTime(state);
    state.counters["clocks_per_block"] =
        static_cast<double>(patcher->clockFirings) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
}
BENCHMARK(BM_EngineBlockWith16Clocks);

// Scheduling N parameter changes into the next block and delivering them.
void runScheduling(benchmark::State& state, bool randomOrder)
{
    const auto count = static_cast<size_t>(state.range(0));
    Engine engine;
    auto* patcher = new ClockedPassThroughPatcher(0);
    engine.setPatcher(UniquePatcher(patcher));
    engine.prepareToProcess(sampleRate, blockSize, false);
    StereoBlock block(blockSize);
    const double blockMs = blockSeconds * 1000.0;

    std::vector<double> offsets(count);
    for (size_t i = 0; i < count; ++i)
        offsets[i] = blockMs * static_cast<double>(i) / static_cast<double>(count);
    if (randomOrder)
        std::shuffle(offsets.begin(), offsets.end(), std::mt19937(42));

    for (auto _ : state)
    {
        for (double offset : offsets)
            engine.scheduleParameterChange(0, offset, offset);
        engine.process(block.inputs, 2, block.outputs, 2, blockSize, nullptr, nullptr);
        benchmark::DoNotOptimize(block.outLeft.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}

void BM_ScheduleInTimeOrder(benchmark::State& state)
{
    runScheduling(state, false);
}

void BM_ScheduleInRandomOrder(benchmark::State& state)
{
    runScheduling(state, true);
}

// Reference: the same events appended to a vector and stably sorted once.
void BM_ReferenceStableSort(benchmark::State& state)
{
    const auto count = static_cast<size_t>(state.range(0));
    std::vector<double> offsets(count);
    for (size_t i = 0; i < count; ++i)
        offsets[i] = static_cast<double>(i);
    std::shuffle(offsets.begin(), offsets.end(), std::mt19937(42));
    EventList events;
    events.reserve(count);
    for (auto _ : state)
    {
        events.clear();
        for (double offset : offsets)
            events.push_back(ParameterEvent { 0, offset, offset, nullptr, nullptr });
        std::stable_sort(events.begin(), events.end(), [](const EventVariant& a, const EventVariant& b) {
            return getEventTime(a) < getEventTime(b);
        });
        benchmark::DoNotOptimize(events.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}

BENCHMARK(BM_ScheduleInTimeOrder)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_ScheduleInRandomOrder)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_ReferenceStableSort)->Arg(100)->Arg(1000)->Arg(10000);

} // namespace
