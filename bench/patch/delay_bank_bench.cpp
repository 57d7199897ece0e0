// Eight settled delay lines as the early and FDN delay banks run them (48 kHz, the FDN's delays of
// CONTOUR 1, fractional), one block through the lines' block path against the per-sample form
// written beside it (for each sample one interpolated read and one write), in the same run.
// DelayBankPrefetchedOverNot: the reverb's loop bank at 192 kHz in blocks of 32 as it runs now,
// every line's slots asked for before the first line runs, against the lines run without it, each
// block after a sweep through 2 MiB (the binaural stage's share of a block), the sweep not timed.
// InputDelayBlockOverPerSample: the bypasses' input delay (441 samples), a block written into the
// ring and read back, against the per-sample store and read it replaced.
// DelayBankActivePathOverBaseline: the block path with its reads on the active vector path against
// the same on the baseline path (two-double registers, the previous form).
#include "patch/core/InputDelay.h"
#include "patch/core/VectorPath.h"
#include "patch/stages/PatchDelayLine.h"
#include "support/Timing.h"

#include <benchmark/benchmark.h>

#include <chrono>

#include <cmath>
#include <memory>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int numLines = 8;

struct Bank
{
    std::vector<std::unique_ptr<Runtime::PatchDelayLine>> lines;
    double delays[numLines];

    explicit Bank(double crossfadeMs, double rate = sampleRate)
    {
        for (int k = 0; k < numLines; ++k)
        {
            auto line = std::make_unique<Runtime::PatchDelayLine>();
            line->initialize("delaytilde_09_del_bufferobj", k, Runtime::DelaySizing::times(0.5), crossfadeMs);
            line->initializeObjects(rate);
            line->allocateDataRef(nullptr);
            line->prepare(rate, nullptr);
            // 8 .. 100 ms spread with the power 1.41, in samples.
            delays[k] = (8.0 + 92.0 * std::pow(k / 7.0, 1.41)) * 0.001 * rate;
            lines.push_back(std::move(line));
        }
    }
};

struct Signals
{
    explicit Signals(int block) : in(numLines, std::vector<double>(static_cast<size_t>(block))), out(in)
    {
        for (int k = 0; k < numLines; ++k)
            for (int i = 0; i < block; ++i)
                in[static_cast<size_t>(k)][static_cast<size_t>(i)] = std::sin(0.01 * (i + 1) * (k + 1));
    }
    std::vector<std::vector<double>> in, out;
};

void blockPath(Bank& bank, Signals& s, int n)
{
    for (int k = 0; k < numLines; ++k)
        bank.lines[static_cast<size_t>(k)]->processBlock(s.in[static_cast<size_t>(k)].data(),
                                                         s.out[static_cast<size_t>(k)].data(), n, bank.delays[k]);
    benchmark::DoNotOptimize(s.out[0].data());
}

void perSample(Bank& bank, Signals& s, int n)
{
    for (int k = 0; k < numLines; ++k)
    {
        Runtime::PatchDelayLine& line = *bank.lines[static_cast<size_t>(k)];
        const double* in = s.in[static_cast<size_t>(k)].data();
        double* out = s.out[static_cast<size_t>(k)].data();
        for (int i = 0; i < n; ++i)
        {
            out[i] = line.readDelayLinear(bank.delays[k]);
            line.writeDelay(in[i]);
        }
    }
    benchmark::DoNotOptimize(s.out[0].data());
}

void DelayBankBlockOverPerSample(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    Bank blockBank(250.0), sampleBank(250.0);
    Signals blockSignals(n), sampleSignals(n);
    // Settle both on their delays (the first request is taken without a fade).
    blockPath(blockBank, blockSignals, n);
    blockPath(sampleBank, sampleSignals, n);
    const auto times = qmvbench::timeAlternately(
        state, [&] { blockPath(blockBank, blockSignals, n); }, [&] { perSample(sampleBank, sampleSignals, n); });
    state.counters["blockOverPerSample"] = times.ratio();
    state.counters["blockRealTimeFraction"] = times.first / (n / sampleRate);
    state.counters["perSampleRealTimeFraction"] = times.second / (n / sampleRate);
}
BENCHMARK(DelayBankBlockOverPerSample)->Arg(512)->Arg(64)->Arg(32)->Arg(8)->Arg(4)->Arg(1);

void DelayBankActivePathOverBaseline(benchmark::State& state)
{
    namespace vectorpath = Runtime::vectorpath;
    const int n = static_cast<int>(state.range(0));
    const vectorpath::Path widest = vectorpath::active();
    Bank wideBank(250.0), baselineBank(250.0);
    Signals wideSignals(n), baselineSignals(n);
    blockPath(wideBank, wideSignals, n);
    blockPath(baselineBank, baselineSignals, n);
    const auto times = qmvbench::timeAlternately(
        state,
        [&] {
            vectorpath::choose(widest);
            blockPath(wideBank, wideSignals, n);
        },
        [&] {
            vectorpath::choose(vectorpath::Path::baseline);
            blockPath(baselineBank, baselineSignals, n);
        });
    vectorpath::choose(widest);
    state.counters["activeOverBaseline"] = times.ratio();
    state.SetLabel(vectorpath::nameOf(widest));
}
BENCHMARK(DelayBankActivePathOverBaseline)->Arg(512)->Arg(32);

// The loop bank as FdnDelayBank runs it, with or without asking for the slots first.
void runLoopBank(Bank& bank, Signals& s, int n, bool prefetch)
{
    if (prefetch)
        for (int k = 0; k < numLines; ++k)
            bank.lines[static_cast<size_t>(k)]->prefetchBlock(bank.delays[k], n);
    blockPath(bank, s, n);
}

void DelayBankPrefetchedOverNot(benchmark::State& state)
{
    constexpr double rate = 192000.0;
    constexpr int n = 32;
    Bank prefetched(250.0, rate), plain(250.0, rate);
    Signals prefetchedSignals(n), plainSignals(n);
    std::vector<double> sweep(2 * 1024 * 1024 / sizeof(double), 1.0);
    double sum = 0.0;
    const auto pushOut = [&] {
        for (size_t i = 0; i < sweep.size(); i += 8)
            sum += sweep[i];
        benchmark::DoNotOptimize(sum);
    };
    using Clock = std::chrono::steady_clock;
    std::vector<double> first, second;
    for (auto _ : state)
    {
        pushOut();
        const auto a = Clock::now();
        runLoopBank(prefetched, prefetchedSignals, n, true);
        const auto b = Clock::now();
        pushOut();
        const auto c = Clock::now();
        runLoopBank(plain, plainSignals, n, false);
        const auto d = Clock::now();
        first.push_back(std::chrono::duration<double>(b - a).count());
        second.push_back(std::chrono::duration<double>(d - c).count());
    }
    const double prefetchedTime = qmvbench::median(first), plainTime = qmvbench::median(second);
    state.counters["prefetchedOverNot"] = plainTime > 0.0 ? prefetchedTime / plainTime : 0.0;
}
BENCHMARK(DelayBankPrefetchedOverNot);

// The input delay as it ran before: per sample one store and one masked read.
struct PreviousInputDelay
{
    std::vector<double> lines[2] = { std::vector<double>(1024), std::vector<double>(1024) };
    uint64_t writeIndex = 0;

    void process(const double* in1, const double* in2, double* out1, double* out2, int64_t n, uint64_t d)
    {
        const uint64_t mask = 1023;
        const double* inputs[2] = { in1, in2 };
        double* outputs[2] = { out1, out2 };
        for (int c = 0; c < 2; ++c)
        {
            uint64_t w = writeIndex;
            for (int64_t i = 0; i < n; ++i)
            {
                lines[c][w] = inputs[c][i];
                outputs[c][i] = lines[c][(w - d) & mask];
                w = (w + 1) & mask;
            }
        }
        writeIndex = (writeIndex + static_cast<uint64_t>(n)) & mask;
    }
};

void InputDelayBlockOverPerSample(benchmark::State& state)
{
    const auto n = static_cast<int64_t>(state.range(0));
    constexpr int64_t latency = 441;
    Runtime::InputDelay blockDelay;
    blockDelay.prepare(latency);
    PreviousInputDelay previous;
    Signals blockSignals(static_cast<int>(n)), previousSignals(static_cast<int>(n));
    const auto times = qmvbench::timeAlternately(
        state,
        [&] {
            blockDelay.process(blockSignals.in[0].data(), blockSignals.in[1].data(), blockSignals.out[0].data(),
                               blockSignals.out[1].data(), n, latency);
            benchmark::DoNotOptimize(blockSignals.out[0].data());
        },
        [&] {
            previous.process(previousSignals.in[0].data(), previousSignals.in[1].data(), previousSignals.out[0].data(),
                             previousSignals.out[1].data(), n, latency);
            benchmark::DoNotOptimize(previousSignals.out[0].data());
        });
    state.counters["blockOverPerSample"] = times.ratio();
}
BENCHMARK(InputDelayBlockOverPerSample)->Arg(512)->Arg(32);

} // namespace
