// One renderer hop at 48 kHz: a 512-sample frame through a 558-tap response (N = 2048).
// The reference runs only what any FFT convolution needs: the KISS FFT forward transform, the
// complex multiply and the inverse transform. "FilterOverReference" times both in one loop and
// reports filter time / reference time (target: at most 1.3).
#include "matkit/fftfilt.h"
#include "support/Signals.h"
#include "support/Timing.h"

#include <kiss_fftr.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace
{
constexpr int blockSize = 512;
constexpr int hrirLength = 558;
constexpr int fftSize = 2048; // 2^ceil(log2(512 + 558))
constexpr int bins = fftSize / 2 + 1;

/** The filter as the renderer uses it: forward, multiply by the response's spectrum, backward with the tail. */
struct FilterHop
{
    FilterHop()
    {
        const auto hrir = qmvbench::noise<float>(hrirLength, 1);
        matkit::matrix<float> response(1, hrirLength);
        std::copy(hrir.begin(), hrir.end(), response.begin());
        filter.fftforward(response, responseSpectrum);
        const auto input = qmvbench::noise<float>(blockSize, 2);
        std::copy(input.begin(), input.end(), frame.begin());
    }

    void run()
    {
        filter.fftforward(frame, spectrum);
        for (std::size_t k = 0; k < spectrum.numel(); ++k)
            spectrum[k] = responseSpectrum[k] * spectrum[k];
        filter.fftbackward(spectrum, output);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }

    matkit::fftfilt filter { fftSize };
    matkit::matrix<matkit::ckiss> responseSpectrum;
    matkit::matrix<float> frame = matkit::matrix<float>(1, blockSize);
    matkit::matrix<matkit::ckiss> spectrum = matkit::matrix<matkit::ckiss>(1, bins);
    matkit::matrix<float> output = matkit::matrix<float>(1, blockSize);
};

/** The bare KISS FFT work of the same hop. */
struct KissHop
{
    KissHop()
    {
        auto response = qmvbench::noise<float>(hrirLength, 1);
        response.resize(fftSize, 0.0f);
        kiss_fftr(forward, response.data(), responseSpectrum.data());
        frame = qmvbench::noise<float>(blockSize, 2);
        frame.resize(fftSize, 0.0f);
    }

    ~KissHop()
    {
        kiss_fftr_free(forward);
        kiss_fftr_free(inverse);
    }

    KissHop(const KissHop&) = delete;
    KissHop& operator=(const KissHop&) = delete;

    void run()
    {
        kiss_fftr(forward, frame.data(), spectrum.data());
        for (std::size_t k = 0; k < spectrum.size(); ++k)
        {
            const auto a = responseSpectrum[k];
            const auto b = spectrum[k];
            spectrum[k] = { a.r * b.r - a.i * b.i, a.r * b.i + a.i * b.r };
        }
        kiss_fftri(inverse, spectrum.data(), output.data());
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }

    kiss_fftr_cfg forward = kiss_fftr_alloc(fftSize, 0, nullptr, nullptr);
    kiss_fftr_cfg inverse = kiss_fftr_alloc(fftSize, 1, nullptr, nullptr);
    std::vector<kiss_fft_cpx> responseSpectrum = std::vector<kiss_fft_cpx>(bins);
    std::vector<kiss_fft_cpx> spectrum = std::vector<kiss_fft_cpx>(bins);
    std::vector<float> frame;
    std::vector<float> output = std::vector<float>(fftSize);
};

void FftFilter(benchmark::State& state)
{
    FilterHop hop;
    for (auto _ : state)
        hop.run();
}

void KissReference(benchmark::State& state)
{
    KissHop hop;
    for (auto _ : state)
        hop.run();
}

// Both in one loop, alternating, so the ratio does not depend on when each ran.
void FilterOverReference(benchmark::State& state)
{
    FilterHop filterHop;
    KissHop kissHop;
    const auto times = qmvbench::timeAlternately(
        state, [&] { filterHop.run(); }, [&] { kissHop.run(); });
    state.counters["filter_over_reference"] = times.ratio();
}
} // namespace

BENCHMARK(KissReference);
BENCHMARK(FftFilter);
BENCHMARK(FilterOverReference);
