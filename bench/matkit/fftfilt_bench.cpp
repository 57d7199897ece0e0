// One renderer hop at 48 kHz: a 512-sample frame through a 558-tap response (N = 2048).
// The reference runs only what any FFT convolution needs: the forward transform, the complex
// multiply and the inverse transform. The ratio FftFilter / KissReference is the filter's overhead.
#include "matkit/fftfilt.h"

#include <kiss_fftr.h>

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace
{
constexpr int blockSize = 512;
constexpr int hrirLength = 558;
constexpr int fftSize = 2048; // 2^ceil(log2(512 + 558))
constexpr int bins = fftSize / 2 + 1;

std::vector<float> noise(std::size_t count, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> values(count);
    for (auto& x : values)
        x = uniform(generator);
    return values;
}

void FftFilter(benchmark::State& state)
{
    matkit::fftfilt filter(fftSize);
    const auto hrir = noise(hrirLength, 1);
    matkit::matrix<float> response(1, hrirLength);
    std::copy(hrir.begin(), hrir.end(), response.begin());
    matkit::matrix<matkit::ckiss> responseSpectrum;
    filter.fftforward(response, responseSpectrum);

    const auto input = noise(blockSize, 2);
    matkit::matrix<float> frame(1, blockSize);
    std::copy(input.begin(), input.end(), frame.begin());
    matkit::matrix<matkit::ckiss> spectrum(1, bins);
    matkit::matrix<float> output(1, blockSize);

    for (auto _ : state)
    {
        filter.fftforward(frame, spectrum);
        for (int k = 0; k < bins; ++k)
            spectrum[k] = responseSpectrum[k] * spectrum[k];
        filter.fftbackward(spectrum, output);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
}

void KissReference(benchmark::State& state)
{
    auto* forward = kiss_fftr_alloc(fftSize, 0, nullptr, nullptr);
    auto* inverse = kiss_fftr_alloc(fftSize, 1, nullptr, nullptr);
    auto response = noise(hrirLength, 1);
    response.resize(fftSize, 0.0f);
    std::vector<kiss_fft_cpx> responseSpectrum(bins), spectrum(bins);
    kiss_fftr(forward, response.data(), responseSpectrum.data());

    auto frame = noise(blockSize, 2);
    frame.resize(fftSize, 0.0f);
    std::vector<float> output(fftSize);

    for (auto _ : state)
    {
        kiss_fftr(forward, frame.data(), spectrum.data());
        for (int k = 0; k < bins; ++k)
        {
            const auto a = responseSpectrum[static_cast<std::size_t>(k)];
            const auto b = spectrum[static_cast<std::size_t>(k)];
            spectrum[static_cast<std::size_t>(k)] = { a.r * b.r - a.i * b.i, a.r * b.i + a.i * b.r };
        }
        kiss_fftri(inverse, spectrum.data(), output.data());
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    kiss_fftr_free(forward);
    kiss_fftr_free(inverse);
}
} // namespace

BENCHMARK(KissReference);
BENCHMARK(FftFilter);
