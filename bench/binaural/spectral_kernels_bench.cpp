// The binaural renderer's spectral multiply-add, each figure new form / previous form in one run:
// - the kernel (the bins outermost, each ear's sums in registers over the pieces, on the active
//   vector path and on the baseline path) against the previous form written here: one pass over the
//   bins per piece and ear, the sums in memory (the compiler's baseline vectors);
// - the binaural stage on the active path against the stage on the baseline path.
// Sizes of the embedded sets: 129 bins and 5 pieces at 48 kHz, 513 bins and 5 pieces at 192 kHz.
#include "binaural/BenchHrirSets.h"
#include "binaural/BinauralStage.h"
#include "binaural/SpectralKernels.h"
#include "engine/PatcherState.h"
#include "support/Signals.h"
#include "support/Timing.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace
{
namespace vectorpath = Runtime::vectorpath;

// The previous form: sum += x times h, bin by bin, one piece and one ear at a time.
void previousMultiplyAdd(const float* x, const float* h, float* sum, std::size_t bins) noexcept
{
    const float* __restrict xReal = x;
    const float* __restrict xImaginary = x + bins;
    const float* __restrict hReal = h;
    const float* __restrict hImaginary = h + bins;
    float* __restrict sumReal = sum;
    float* __restrict sumImaginary = sum + bins;
    for (std::size_t b = 0; b < bins; ++b)
    {
        sumReal[b] += hReal[b] * xReal[b] - hImaginary[b] * xImaginary[b];
        sumImaginary[b] += hReal[b] * xImaginary[b] + hImaginary[b] * xReal[b];
    }
}

// One speaker's pieces into its two ears, as the renderer's accumulate slice does (ears cleared).
struct SpeakerForms
{
    SpeakerForms(std::size_t binCount, int pieceCount, vectorpath::Path kernelPath)
        : bins(binCount), pieces(pieceCount), kernel(binauralkernels::accumulateFor(kernelPath))
    {
        std::mt19937 random(5);
        std::uniform_real_distribution<float> draw(-1.0f, 1.0f);
        for (auto* rows : { &inputs, &lefts, &rights })
        {
            rows->assign(static_cast<std::size_t>(pieces), std::vector<float>(2 * bins));
            for (auto& row : *rows)
                for (float& v : row)
                    v = draw(random);
        }
        for (int p = 0; p < pieces; ++p)
        {
            x.push_back(inputs[static_cast<std::size_t>(p)].data());
            l.push_back(lefts[static_cast<std::size_t>(p)].data());
            r.push_back(rights[static_cast<std::size_t>(p)].data());
        }
    }

    // The inputs move on by one piece per block, as the frequency-domain delay line does.
    void rotate(int64_t block)
    {
        const auto shift = static_cast<std::size_t>(block % pieces);
        for (int p = 0; p < pieces; ++p)
            x[static_cast<std::size_t>(p)] = inputs[(static_cast<std::size_t>(p) + shift) % inputs.size()].data();
    }

    void runNew(int64_t block)
    {
        rotate(block);
        kernel(x.data(), l.data(), r.data(), pieces, newLeft.data(), newRight.data(), bins, true);
        benchmark::DoNotOptimize(newLeft.data());
    }

    void runPrevious(int64_t block)
    {
        rotate(block);
        std::fill(previousLeft.begin(), previousLeft.end(), 0.0f);
        std::fill(previousRight.begin(), previousRight.end(), 0.0f);
        for (int p = 0; p < pieces; ++p)
        {
            previousMultiplyAdd(x[static_cast<std::size_t>(p)], l[static_cast<std::size_t>(p)], previousLeft.data(),
                                bins);
            previousMultiplyAdd(x[static_cast<std::size_t>(p)], r[static_cast<std::size_t>(p)], previousRight.data(),
                                bins);
        }
        benchmark::DoNotOptimize(previousLeft.data());
    }

    bool sameOutput() const
    {
        return std::memcmp(newLeft.data(), previousLeft.data(), newLeft.size() * sizeof(float)) == 0
               && std::memcmp(newRight.data(), previousRight.data(), newRight.size() * sizeof(float)) == 0;
    }

    std::size_t bins;
    int pieces;
    binauralkernels::AccumulateFunction kernel;
    std::vector<std::vector<float>> inputs, lefts, rights;
    std::vector<const float*> x, l, r;
    std::vector<float> newLeft = std::vector<float>(2 * bins), newRight = std::vector<float>(2 * bins);
    std::vector<float> previousLeft = std::vector<float>(2 * bins), previousRight = std::vector<float>(2 * bins);
};

void SpectralMultiplyAddOverPrevious(benchmark::State& state)
{
    SpeakerForms forms(static_cast<std::size_t>(state.range(0)), static_cast<int>(state.range(1)),
                       vectorpath::active());
    qmvbench::timeNewOverPrevious(state, forms, "kernelOverPrevious");
    state.SetLabel(vectorpath::nameOf(vectorpath::active()));
}
BENCHMARK(SpectralMultiplyAddOverPrevious)->Args({ 129, 5 })->Args({ 513, 5 });

void SpectralMultiplyAddBaselineOverPrevious(benchmark::State& state)
{
    SpeakerForms forms(static_cast<std::size_t>(state.range(0)), static_cast<int>(state.range(1)),
                       vectorpath::Path::baseline);
    qmvbench::timeNewOverPrevious(state, forms, "baselineKernelOverPrevious");
}
BENCHMARK(SpectralMultiplyAddBaselineOverPrevious)->Args({ 129, 5 })->Args({ 513, 5 });

// The stage over 8192 samples of noise in host blocks of `block`.
struct StageOnPath
{
    StageOnPath(double rate, std::size_t block) : blockLength(block)
    {
        setHrirResourceLookup(&qmvbench::findBenchSet);
        Runtime::PatcherState state;
        stage.initialize(state);
        stage.prepareToProcess(rate, static_cast<Runtime::Index>(block), true);
        stage.setSphereNumber(1);
        stage.setContourNumber(1);
        for (unsigned c = 0; c < 6; ++c)
        {
            inputs.push_back(qmvbench::noise(length, c + 1));
            outputs.emplace_back(length);
        }
    }

    void run()
    {
        const double* in[6];
        double* out[6];
        for (std::size_t start = 0; start < length; start += blockLength)
        {
            for (std::size_t c = 0; c < 6; ++c)
            {
                in[c] = inputs[c].data() + start;
                out[c] = outputs[c].data() + start;
            }
            stage.process(in, 6, out, 6, static_cast<Runtime::Index>(blockLength));
        }
        benchmark::DoNotOptimize(outputs[0].data());
    }

    static constexpr std::size_t length = 8192;
    std::size_t blockLength;
    Runtime::BinauralStage stage;
    std::vector<std::vector<double>> inputs, outputs;
};

void StageActivePathOverBaseline(benchmark::State& state)
{
    const vectorpath::Path widest = vectorpath::active();
    const double rate = static_cast<double>(state.range(0));
    const auto block = static_cast<std::size_t>(state.range(1));
    StageOnPath wide(rate, block), baseline(rate, block);
    const auto times = qmvbench::timeAlternately(
        state,
        [&] {
            vectorpath::choose(widest);
            wide.run();
        },
        [&] {
            vectorpath::choose(vectorpath::Path::baseline);
            baseline.run();
        });
    vectorpath::choose(widest);
    state.counters["activeOverBaseline"] = times.ratio();
    state.SetLabel(vectorpath::nameOf(widest));
}
BENCHMARK(StageActivePathOverBaseline)->Args({ 48000, 512 })->Args({ 48000, 32 })->Args({ 192000, 32 });

} // namespace
