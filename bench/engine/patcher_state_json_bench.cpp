// State -> JSON text -> state for a state of the top patcher's size, beside the
// time the JSON library alone needs to parse and dump the same text.
#include "engine/PatcherStateJson.h"

#include "tests/engine/PatcherStateFixtures.h"

#include <benchmark/benchmark.h>

#include <string>

namespace
{

const Runtime::PatcherState& topPatcherState()
{
    static const auto state = []
    {
        auto filled = std::make_unique<Runtime::PatcherState>();
        PatcherStateFixtures::fillTopPatcherLikeState(*filled, 0, 1, 1);
        return filled;
    }();
    return *state;
}

void stateToTextToState(benchmark::State& loop)
{
    const auto& state = topPatcherState();
    for (auto _ : loop)
    {
        const std::string text = Runtime::patcherStateToJsonText(state);
        auto restored = Runtime::patcherStateFromJsonText(text);
        benchmark::DoNotOptimize(restored.get());
    }
    loop.SetBytesProcessed(int64_t(loop.iterations()) * int64_t(Runtime::patcherStateToJsonText(state).size()));
}
BENCHMARK(stateToTextToState);

// Reference: the library parsing and dumping the text that the state writes.
void libraryParseAndDump(benchmark::State& loop)
{
    const std::string text = Runtime::patcherStateToJsonText(topPatcherState());
    for (auto _ : loop)
    {
        const auto parsed = nlohmann::json::parse(text);
        const std::string dumped = parsed.dump();
        benchmark::DoNotOptimize(dumped.data());
    }
    loop.SetBytesProcessed(int64_t(loop.iterations()) * int64_t(text.size()));
}
BENCHMARK(libraryParseAndDump);

// The two halves of our path, to see where the time goes.
void stateToText(benchmark::State& loop)
{
    const auto& state = topPatcherState();
    for (auto _ : loop)
    {
        const std::string text = Runtime::patcherStateToJsonText(state);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(stateToText);

void textToState(benchmark::State& loop)
{
    const std::string text = Runtime::patcherStateToJsonText(topPatcherState());
    for (auto _ : loop)
    {
        auto restored = Runtime::patcherStateFromJsonText(text);
        benchmark::DoNotOptimize(restored.get());
    }
}
BENCHMARK(textToState);

} // namespace
