#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

namespace qmvbench
{

struct AlternatingTimes
{
    double first = 0.0;  // median seconds per run
    double second = 0.0; // median seconds per run

    double ratio() const { return second > 0.0 ? first / second : 0.0; }
};

inline double median(std::vector<double>& values)
{
    if (values.empty())
        return 0.0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// The nearest-rank percentile: the smallest value that at least `percent` of the values do not
// exceed (percentile(v, 50) is the median of an odd count). Reorders the values.
inline double percentile(std::vector<double>& values, double percent)
{
    if (values.empty())
        return 0.0;
    const double rank = std::ceil(percent / 100.0 * static_cast<double>(values.size()));
    const auto index = static_cast<std::size_t>(std::clamp(rank, 1.0, static_cast<double>(values.size()))) - 1;
    const auto nth = values.begin() + static_cast<std::ptrdiff_t>(index);
    std::nth_element(values.begin(), nth, values.end());
    return *nth;
}

// Runs both workloads once per iteration, one right after the other, and gives
// the median time of each: the ratio is taken under the same conditions, and a
// run the scheduler interrupted (the machine is shared) does not count.
template <typename First, typename Second>
AlternatingTimes timeAlternately(benchmark::State& state, First&& first, Second&& second)
{
    using Clock = std::chrono::steady_clock;
    std::vector<double> firstSeconds, secondSeconds;
    firstSeconds.reserve(static_cast<size_t>(state.max_iterations));
    secondSeconds.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state)
    {
        const auto start = Clock::now();
        first();
        benchmark::ClobberMemory();
        const auto middle = Clock::now();
        second();
        benchmark::ClobberMemory();
        const auto end = Clock::now();
        firstSeconds.push_back(std::chrono::duration<double>(middle - start).count());
        secondSeconds.push_back(std::chrono::duration<double>(end - middle).count());
    }
    return { median(firstSeconds), median(secondSeconds) };
}

// For a benchmark of a new form of some work against the previous form written beside it:
// forms.runNew(block) and forms.runPrevious(block) process input block `block`, and
// forms.sameOutput() compares what they gave. Runs both over the same 200 blocks and skips the
// benchmark if they ever differ; then times them in alternation, each on blocks of its own (the
// second of two runs on the same input would find it, and any branch on it, already learnt), and
// sets the counter to new time / previous time.
template <typename Forms>
void timeNewOverPrevious(benchmark::State& state, Forms& forms, const char* counter)
{
    for (int64_t block = 0; block < 200; ++block)
    {
        forms.runNew(block);
        forms.runPrevious(block);
        if (!forms.sameOutput())
        {
            state.SkipWithError("the two forms differ");
            return;
        }
    }
    int64_t newBlock = 200, previousBlock = 232;
    const auto times = timeAlternately(
        state, [&] { forms.runNew(newBlock++); }, [&] { forms.runPrevious(previousBlock++); });
    state.counters[counter] = times.ratio();
}

// Seconds of processing per second of audio, for a benchmark that runs one
// block of `blockSeconds` per iteration.
inline benchmark::Counter realTimeFraction(benchmark::State& state, double blockSeconds)
{
    return benchmark::Counter(static_cast<double>(state.iterations()) * blockSeconds,
                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Runs one block of `blockSeconds` per iteration and reports the fraction of real time.
template <typename Work>
void timeBlocks(benchmark::State& state, double blockSeconds, Work&& runBlock)
{
    for (auto _ : state)
    {
        runBlock();
        benchmark::ClobberMemory();
    }
    state.counters["realtime_fraction"] = realTimeFraction(state, blockSeconds);
}

} // namespace qmvbench
