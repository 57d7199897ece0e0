// State -> JSON text -> state for a state of the top patcher's size, beside the
// time the JSON library alone needs to parse and dump the same text.
#include "engine/PatcherStateJson.h"

#include "tests/engine/PatcherStateFixtures.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace
{

const Runtime::PatcherState& topPatcherState()
{
    static const auto state = [] {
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

// Both of the above, interleaved in one loop so that a busy machine slows
// both alike; "ratio" is our time over the library's (target: at most 2).
void roundTripAgainstLibrary(benchmark::State& loop)
{
    using Clock = std::chrono::steady_clock;
    const auto& state = topPatcherState();
    const std::string text = Runtime::patcherStateToJsonText(state);
    Clock::duration ours {}, library {};
    bool libraryFirst = false;
    auto timeOurs = [&] {
        const auto start = Clock::now();
        const std::string written = Runtime::patcherStateToJsonText(state);
        auto restored = Runtime::patcherStateFromJsonText(written);
        benchmark::DoNotOptimize(restored.get());
        restored.reset();
        ours += Clock::now() - start;
    };
    auto timeLibrary = [&] {
        const auto start = Clock::now();
        auto parsed = nlohmann::json::parse(text);
        const std::string dumped = parsed.dump();
        benchmark::DoNotOptimize(dumped.data());
        parsed = nullptr;
        library += Clock::now() - start;
    };
    // Alternating which goes first, so neither always finds the caches warmed by the other.
    for (auto _ : loop)
    {
        if (libraryFirst)
        {
            timeLibrary();
            timeOurs();
        }
        else
        {
            timeOurs();
            timeLibrary();
        }
        libraryFirst = !libraryFirst;
    }
    const auto perIteration = [&](Clock::duration total) {
        return std::chrono::duration<double, std::micro>(total).count() / static_cast<double>(loop.iterations());
    };
    loop.counters["ours_us"] = perIteration(ours);
    loop.counters["library_us"] = perIteration(library);
    loop.counters["ratio"] = perIteration(ours) / perIteration(library);
}
BENCHMARK(roundTripAgainstLibrary);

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
