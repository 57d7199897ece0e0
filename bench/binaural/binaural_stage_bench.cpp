// The binaural stage at 48 kHz in 512-sample blocks with a 558-tap set (as the embedded 48 kHz
// set), as a fraction of real time, and against a plain reference: six speakers, each one FFT
// convolution per block into its ear pair (KISS FFT, N = 2048, overlap-add). The stage does two
// half-overlapping hops per block, so about twice the reference's transforms is its design.
#include "binaural/BinauralStage.h"
#include "binaural/SyntheticHrirSet.h"
#include "engine/PatcherState.h"
#include "support/Timing.h"

#include <kiss_fftr.h>

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
constexpr int hrirLength = 558;
constexpr int fftSize = 2048;
constexpr int bins = fftSize / 2 + 1;
constexpr int numSpeakers = 6;

const qmvtest::SyntheticHrirSet& benchSet()
{
    static const qmvtest::SyntheticHrirSet set(hrirLength, 3);
    return set;
}

const char* findBenchSet(const char* identifier, int& size)
{
    static const qmvtest::SyntheticResources resources = [] {
        qmvtest::SyntheticResources r;
        r.add(48000, benchSet());
        return r;
    }();
    return resources.find(identifier, size);
}

std::vector<std::vector<double>> noise(std::size_t length, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<std::vector<double>> channels(numSpeakers, std::vector<double>(length));
    for (auto& channel : channels)
        for (auto& x : channel)
            x = uniform(generator);
    return channels;
}

struct StageBlock
{
    StageBlock()
    {
        setHrirResourceLookup(&findBenchSet);
        Runtime::PatcherState state;
        stage.initialize(state);
        stage.prepareToProcess(sampleRate, blockSize, true);
        stage.setSphereNumber(1);
        stage.setContourNumber(1);
        for (int c = 0; c < numSpeakers; ++c)
        {
            in[c] = inputs[static_cast<std::size_t>(c)].data();
            out[c] = outputs[static_cast<std::size_t>(c)].data();
        }
    }

    void run()
    {
        stage.process(in, numSpeakers, out, numSpeakers, blockSize);
        benchmark::DoNotOptimize(outputs[0].data());
    }

    Runtime::BinauralStage stage;
    std::vector<std::vector<double>> inputs = noise(blockSize, 1);
    std::vector<std::vector<double>> outputs = noise(blockSize, 2);
    const double* in[numSpeakers];
    double* out[numSpeakers];
};

/** Six FFT convolutions per block with the same set, nothing more. */
struct PlainConvolution
{
    PlainConvolution()
    {
        forward = kiss_fftr_alloc(fftSize, 0, nullptr, nullptr);
        inverse = kiss_fftr_alloc(fftSize, 1, nullptr, nullptr);
        const int directions[numSpeakers] = { 63, 63, 53, 53, 135, 135 };
        const int elevations[numSpeakers] = { 0, 0, -7, -7, 7, 7 };
        for (int s = 0; s < numSpeakers; ++s)
            for (int ear = 0; ear < 2; ++ear)
            {
                const int d = qmvtest::SyntheticHrirSet::direction(directions[s], elevations[s]);
                std::vector<float> padded(fftSize, 0.0f);
                for (int i = 0; i < hrirLength; ++i)
                    padded[static_cast<std::size_t>(i)] = benchSet().response(d, ear == (s % 2), i);
                auto& spectrum = responses[static_cast<std::size_t>(2 * s + ear)];
                spectrum.resize(bins);
                kiss_fftr(forward, padded.data(), spectrum.data());
            }
    }

    ~PlainConvolution()
    {
        kiss_fftr_free(forward);
        kiss_fftr_free(inverse);
    }

    void run()
    {
        for (auto& ear : ears)
            std::fill(ear.begin(), ear.end(), kiss_fft_cpx { 0.0f, 0.0f });
        for (int s = 0; s < numSpeakers; ++s)
        {
            const auto& in = inputs[static_cast<std::size_t>(s)];
            for (int i = 0; i < blockSize; ++i)
                frame[static_cast<std::size_t>(i)] = static_cast<float>(in[static_cast<std::size_t>(i)]);
            std::fill(frame.begin() + blockSize, frame.end(), 0.0f);
            kiss_fftr(forward, frame.data(), spectrum.data());
            const int pair = s / 2;
            for (int ear = 0; ear < 2; ++ear)
            {
                const auto& h = responses[static_cast<std::size_t>(2 * s + ear)];
                auto& sum = ears[static_cast<std::size_t>(2 * pair + ear)];
                for (int k = 0; k < bins; ++k)
                {
                    const auto x = spectrum[static_cast<std::size_t>(k)];
                    const auto y = h[static_cast<std::size_t>(k)];
                    sum[static_cast<std::size_t>(k)].r += x.r * y.r - x.i * y.i;
                    sum[static_cast<std::size_t>(k)].i += x.r * y.i + x.i * y.r;
                }
            }
        }
        for (int c = 0; c < numSpeakers; ++c)
        {
            auto& tail = tails[static_cast<std::size_t>(c)];
            kiss_fftri(inverse, ears[static_cast<std::size_t>(c)].data(), frame.data());
            auto& out = outputs[static_cast<std::size_t>(c)];
            for (int i = 0; i < blockSize; ++i)
                out[static_cast<std::size_t>(i)] =
                    (frame[static_cast<std::size_t>(i)] + tail[static_cast<std::size_t>(i)]) / fftSize;
            std::copy(tail.begin() + blockSize, tail.end(), tail.begin());
            std::fill(tail.end() - blockSize, tail.end(), 0.0f);
            for (int i = blockSize; i < fftSize; ++i)
                tail[static_cast<std::size_t>(i - blockSize)] += frame[static_cast<std::size_t>(i)];
        }
        benchmark::DoNotOptimize(outputs[0].data());
    }

    kiss_fftr_cfg forward = nullptr;
    kiss_fftr_cfg inverse = nullptr;
    std::vector<std::vector<kiss_fft_cpx>> responses = std::vector<std::vector<kiss_fft_cpx>>(2 * numSpeakers);
    std::vector<std::vector<kiss_fft_cpx>> ears =
        std::vector<std::vector<kiss_fft_cpx>>(numSpeakers, std::vector<kiss_fft_cpx>(bins));
    std::vector<std::vector<float>> tails =
        std::vector<std::vector<float>>(numSpeakers, std::vector<float>(fftSize, 0.0f));
    std::vector<kiss_fft_cpx> spectrum = std::vector<kiss_fft_cpx>(bins);
    std::vector<float> frame = std::vector<float>(fftSize, 0.0f);
    std::vector<std::vector<double>> inputs = noise(blockSize, 1);
    std::vector<std::vector<double>> outputs = noise(blockSize, 2);
};

void StageRealTime(benchmark::State& state)
{
    StageBlock stage;
    for (auto _ : state)
        stage.run();
    state.counters["realTimeFraction"] = qmvbench::realTimeFraction(state, blockSize / sampleRate);
}
BENCHMARK(StageRealTime);

void StageOverPlainConvolution(benchmark::State& state)
{
    StageBlock stage;
    PlainConvolution plain;
    const auto times = qmvbench::timeAlternately(
        state, [&] { stage.run(); }, [&] { plain.run(); });
    state.counters["stageOverPlain"] = times.ratio();
    state.counters["stageRealTimeFraction"] = times.first / (blockSize / sampleRate);
    state.counters["plainRealTimeFraction"] = times.second / (blockSize / sampleRate);
}
BENCHMARK(StageOverPlainConvolution);

} // namespace
