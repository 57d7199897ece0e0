// Eight settled delay lines as the early and FDN delay banks run them (48 kHz, the FDN's delays of
// CONTOUR 1, fractional), one block through the lines' block path against the per-sample form
// written beside it (for each sample one interpolated read and one write), in the same run.
#include "patch/stages/PatchDelayLine.h"
#include "support/Timing.h"

#include <benchmark/benchmark.h>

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

    explicit Bank(double crossfadeMs)
    {
        for (int k = 0; k < numLines; ++k)
        {
            auto line = std::make_unique<Runtime::PatchDelayLine>();
            line->initialize("delaytilde_09_del_bufferobj", k, Runtime::DelaySizing::times(0.5), crossfadeMs);
            line->initializeObjects(sampleRate);
            line->allocateDataRef(nullptr);
            line->prepare(sampleRate, nullptr);
            // 8 .. 100 ms spread with the power 1.41, in samples.
            delays[k] = (8.0 + 92.0 * std::pow(k / 7.0, 1.41)) * 0.001 * sampleRate;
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

} // namespace
