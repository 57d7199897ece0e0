// The FFT filter against bare KISS FFT work, each figure a ratio measured in one run:
// - one renderer hop at 48 kHz: a 512-sample frame through a 558-tap response (N = 2048). The
//   reference runs only what any FFT convolution needs: the KISS FFT forward transform, the complex
//   multiply and the inverse transform. "FilterOverReference" reports filter time / reference time.
// - the transform pair the renderer runs per speaker and ear, a real forward and inverse FFT of the
//   renderer's sizes (256 at 48 kHz, 512 at 96 kHz, 1024 at 192 kHz, and 2048) through the filter's
//   row forms, against the bare KISS FFT pair: "FilterPairOverKissPair" reports filter pair time /
//   KISS FFT pair time, about 1 on a KISS FFT build and what FFTW saves on an FFTW build (the
//   label names the library the filter was built on).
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

/** KISS FFT's configurations of one size, forward and inverse. */
struct KissPlans
{
    explicit KissPlans(int size)
        : forward(kiss_fftr_alloc(size, 0, nullptr, nullptr)), inverse(kiss_fftr_alloc(size, 1, nullptr, nullptr))
    {
    }

    ~KissPlans()
    {
        kiss_fftr_free(forward);
        kiss_fftr_free(inverse);
    }

    KissPlans(const KissPlans&) = delete;
    KissPlans& operator=(const KissPlans&) = delete;

    kiss_fftr_cfg forward;
    kiss_fftr_cfg inverse;
};

/** The bare KISS FFT work of the same hop. */
struct KissHop
{
    KissHop()
    {
        auto response = qmvbench::noise<float>(hrirLength, 1);
        response.resize(fftSize, 0.0f);
        kiss_fftr(plans.forward, response.data(), responseSpectrum.data());
        frame = qmvbench::noise<float>(blockSize, 2);
        frame.resize(fftSize, 0.0f);
    }

    void run()
    {
        kiss_fftr(plans.forward, frame.data(), spectrum.data());
        for (std::size_t k = 0; k < spectrum.size(); ++k)
        {
            const auto a = responseSpectrum[k];
            const auto b = spectrum[k];
            spectrum[k] = { a.r * b.r - a.i * b.i, a.r * b.i + a.i * b.r };
        }
        kiss_fftri(plans.inverse, spectrum.data(), output.data());
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }

    KissPlans plans { fftSize };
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

/** The transform pair of one speaker's or ear's work, forward and inverse, through the filter's row
    forms on a frame and a spectrum of the caller's, as the renderer runs them. */
struct FilterPair
{
    explicit FilterPair(int size) : filter(size), frame(qmvbench::noise<float>(static_cast<std::size_t>(size), 3)) {}

    void run()
    {
        filter.forwardRow(frame.data(), frame.size(), spectrum.data());
        filter.inverseRow(spectrum.data(), back.data());
        benchmark::DoNotOptimize(back.data());
        benchmark::ClobberMemory();
    }

    matkit::fftfilt filter;
    std::vector<float> frame;
    std::vector<matkit::ckiss> spectrum = std::vector<matkit::ckiss>(filter.bins());
    std::vector<float> back = std::vector<float>(frame.size());
};

/** The bare KISS FFT pair of the same size. */
struct KissPair
{
    explicit KissPair(int size)
        : plans(size), frame(qmvbench::noise<float>(static_cast<std::size_t>(size), 3)),
          spectrum(static_cast<std::size_t>(size) / 2 + 1), back(frame.size())
    {
    }

    void run()
    {
        kiss_fftr(plans.forward, frame.data(), spectrum.data());
        kiss_fftri(plans.inverse, spectrum.data(), back.data());
        benchmark::DoNotOptimize(back.data());
        benchmark::ClobberMemory();
    }

    KissPlans plans;
    std::vector<float> frame;
    std::vector<kiss_fft_cpx> spectrum;
    std::vector<float> back;
};

void KissFftPair(benchmark::State& state)
{
    KissPair pair(static_cast<int>(state.range(0)));
    for (auto _ : state)
        pair.run();
}

void FilterFftPair(benchmark::State& state)
{
    FilterPair pair(static_cast<int>(state.range(0)));
    for (auto _ : state)
        pair.run();
    state.SetLabel(matkit::realfft::name());
}

// Both in one loop, alternating, several pairs per timing so the clock's own cost stays small.
void FilterPairOverKissPair(benchmark::State& state)
{
    constexpr int pairsPerTiming = 16;
    FilterPair filterPair(static_cast<int>(state.range(0)));
    KissPair kissPair(static_cast<int>(state.range(0)));
    const auto times = qmvbench::timeAlternately(
        state,
        [&] {
            for (int i = 0; i < pairsPerTiming; ++i)
                filterPair.run();
        },
        [&] {
            for (int i = 0; i < pairsPerTiming; ++i)
                kissPair.run();
        });
    state.counters["filter_over_kiss"] = times.ratio();
    state.counters["filter_pair_ns"] = times.first / pairsPerTiming * 1e9;
    state.counters["kiss_pair_ns"] = times.second / pairsPerTiming * 1e9;
    state.SetLabel(matkit::realfft::name());
}
} // namespace

BENCHMARK(KissReference);
BENCHMARK(FftFilter);
BENCHMARK(FilterOverReference);
BENCHMARK(KissFftPair)->Arg(256)->Arg(512)->Arg(1024)->Arg(2048);
BENCHMARK(FilterFftPair)->Arg(256)->Arg(512)->Arg(1024)->Arg(2048);
BENCHMARK(FilterPairOverKissPair)->Arg(256)->Arg(512)->Arg(1024)->Arg(2048);
