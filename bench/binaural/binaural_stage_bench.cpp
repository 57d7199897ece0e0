// The binaural stage with sets of the embedded sets' lengths (558 taps at 48 kHz, 2230 at 192 kHz),
// each figure a ratio measured in one run:
// - the stage at 48 kHz in 512-sample host blocks against a plain partitioned convolution written
//   here (the same six double inputs, partition 256, three response partitions held as spectra,
//   one forward FFT per speaker and one inverse per ear per partition, fed blocks of exactly 256);
// - 32-sample host blocks, and random host blocks of 0..512 samples, against 512-sample blocks;
// - 192 kHz against 48 kHz, both in 512-sample blocks, per second of audio.
#include "binaural/BenchHrirSets.h"
#include "binaural/BinauralStage.h"
#include "engine/PatcherState.h"
#include "support/Signals.h"
#include "support/Timing.h"

#include <kiss_fftr.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

namespace
{
constexpr int numSpeakers = 6;
// Has to stay a multiple of the 256-sample partition, because the plain convolution writes whole
// partitions: 8192 is 32 partitions, 16 host blocks of 512 or 256 host blocks of 32.
constexpr std::size_t audioLength = 8192; // samples run per measured step

// One noise channel per virtual speaker.
std::vector<std::vector<double>> noise(std::size_t length, unsigned seed)
{
    std::vector<std::vector<double>> channels;
    // Seeds never overlap between calls with different seed values: seed 1 gives channel seeds 6
    // to 11, seed 2 gives 12 to 17.
    for (unsigned c = 0; c < numSpeakers; ++c)
        channels.push_back(qmvbench::noise(length, seed * numSpeakers + c));
    return channels;
}

/** The stage on `audioLength` samples per run, in the given host block lengths (cycled). */
struct StageRun
{
    // The lookup is installed before the stage is initialized and prepared, so anything loaded
    // there already comes from the bench sets. The stage is prepared for at most 512 samples, so
    // no entry of hostBlocks may be larger. The list needs at least one nonzero length: an empty
    // one makes the modulo in run() divide by zero, and all zeros would never reach the end of the
    // audio.
    StageRun(double rate, std::vector<std::size_t> hostBlocks) : blocks(std::move(hostBlocks))
    {
        setHrirResourceLookup(&qmvbench::findBenchSet);
        Runtime::PatcherState state;
        stage.initialize(state);
        stage.prepareToProcess(rate, 512, true);
        stage.setSphereNumber(1);
        stage.setContourNumber(1);
        // One untimed pass, so that first-use costs fall outside the measured loop.
        run();
    }

    void run()
    {
        const double* in[numSpeakers];
        double* out[numSpeakers];
        std::size_t start = 0;
        // k counts host blocks and start counts samples. A zero-length block leaves start where it
        // is but still moves k on, so the loop proceeds to the next length. Each run begins again
        // at blocks[0] and so repeats the same sequence.
        for (std::size_t k = 0; start < audioLength; ++k)
        {
            // The last block is cut to what remains, so each run handles exactly audioLength
            // samples whatever the lengths add up to.
            const std::size_t n = std::min(blocks[k % blocks.size()], audioLength - start);
            for (std::size_t c = 0; c < numSpeakers; ++c)
            {
                in[c] = inputs[c].data() + start;
                out[c] = outputs[c].data() + start;
            }
            stage.process(in, numSpeakers, out, numSpeakers, static_cast<Runtime::Index>(n));
            start += n;
        }
        benchmark::DoNotOptimize(outputs[0].data());
    }

    Runtime::BinauralStage stage;
    std::vector<std::size_t> blocks;
    // Same seed as in PlainPartitioned, so both sides of the comparison process identical input.
    std::vector<std::vector<double>> inputs = noise(audioLength, 1);
    std::vector<std::vector<double>> outputs = noise(audioLength, 2);
};

std::vector<std::size_t> randomBlocks(std::size_t largest, unsigned seed)
{
    std::mt19937 generator(seed);
    // Both ends are inclusive, so empty blocks and blocks of the full largest size can occur. The
    // fixed seed makes the sequence repeatable.
    std::uniform_int_distribution<std::size_t> draw(0, largest);
    std::vector<std::size_t> blocks(4096);
    for (auto& n : blocks)
        n = draw(generator);
    return blocks;
}

/** Uniformly partitioned overlap-save convolution of the six speakers into their ear pairs,
    in blocks of exactly the partition, nothing more. */
struct PlainPartitioned
{
    static constexpr int partition = 256;
    static constexpr int fftSize = 2 * partition;
    static constexpr int bins = fftSize / 2 + 1;
    static constexpr int hrirLength = 558;
    // Rounded up: (558 + 255) / 256 = 3, holding 256, 256 and 46 taps.
    static constexpr int numPartitions = (hrirLength + partition - 1) / partition;

    // Stores the spectrum of each response partition: up to 256 taps followed by at least 256
    // zeros. That padding keeps the circular convolution's wraparound out of the second half of
    // each inverse transform, the half that block() keeps.
    PlainPartitioned()
    {
        forward = kiss_fftr_alloc(fftSize, 0, nullptr, nullptr);
        inverse = kiss_fftr_alloc(fftSize, 1, nullptr, nullptr);
        const qmvtest::SyntheticHrirSet set(hrirLength, 3);
        const int directions[numSpeakers] = { 63, 63, 53, 53, 135, 135 };
        const int elevations[numSpeakers] = { 0, 0, -7, -7, 7, 7 };
        std::vector<float> padded(fftSize);
        for (int s = 0; s < numSpeakers; ++s)
            for (int ear = 0; ear < 2; ++ear)
                for (int p = 0; p < numPartitions; ++p)
                {
                    const int d = qmvtest::SyntheticHrirSet::direction(directions[s], elevations[s]);
                    std::fill(padded.begin(), padded.end(), 0.0f);
                    // The second condition stops the last partition at the response's end: for p =
                    // 2 only i = 0 to 45 are filled, taps 512 to 557.
                    for (int i = 0; i < partition && p * partition + i < hrirLength; ++i)
                        padded[static_cast<std::size_t>(i)] = set.response(d, ear == (s % 2), p * partition + i);
                    kiss_fftr(forward, padded.data(), responses[index(s, ear, p)].data());
                }
    }

    ~PlainPartitioned()
    {
        kiss_fftr_free(forward);
        kiss_fftr_free(inverse);
    }

    static std::size_t index(int s, int ear, int p)
    {
        // Order is speaker, then ear, then partition: speaker 3, ear 1, partition 2 gives (3 * 2 +
        // 1) * 3 + 2 = 23 of 36 entries.
        return static_cast<std::size_t>((s * 2 + ear) * numPartitions + p);
    }

    // Convolves one partition of input, starting at sample start. Frames and delay line carry over
    // from call to call, so blocks must come in time order.
    void block(std::size_t start)
    {
        // Steps onto the slot with the oldest spectra, which this block overwrites.
        newest = (newest + 1) % numPartitions;
        for (std::size_t s = 0; s < numSpeakers; ++s)
        {
            auto& frame = frames[s];
            // The previous block moves to the front half and the new one fills the back half,
            // giving overlap-save its 256 samples of history.
            std::copy(frame.begin() + partition, frame.end(), frame.begin());
            for (std::size_t i = 0; i < partition; ++i)
                frame[partition + i] = static_cast<float>(inputs[s][start + i]) * 0.5f;
            kiss_fftr(forward, frame.data(), delayLine[static_cast<std::size_t>(newest)][s].data());
        }
        // Output c is ear c % 2 of speaker pair c / 2: output 3 sums speakers 2 and 3 into ear 1.
        // Summing spectra first means one inverse transform per output.
        for (int c = 0; c < numSpeakers; ++c)
        {
            auto& sum = ear;
            std::fill(sum.begin(), sum.end(), kiss_fft_cpx { 0.0f, 0.0f });
            for (int s = 2 * (c / 2); s < 2 * (c / 2) + 2; ++s)
                for (int p = 0; p < numPartitions; ++p)
                {
                    // Partition p meets the input from p blocks ago. Adding numPartitions keeps
                    // the index from going negative: newest = 0 and p = 1 gives slot 2.
                    const auto& x = delayLine[static_cast<std::size_t>((newest + numPartitions - p) % numPartitions)]
                                             [static_cast<std::size_t>(s)];
                    const auto& h = responses[index(s, c % 2, p)];
                    for (int k = 0; k < bins; ++k)
                    {
                        sum[static_cast<std::size_t>(k)].r +=
                            h[static_cast<std::size_t>(k)].r * x[static_cast<std::size_t>(k)].r
                            - h[static_cast<std::size_t>(k)].i * x[static_cast<std::size_t>(k)].i;
                        sum[static_cast<std::size_t>(k)].i +=
                            h[static_cast<std::size_t>(k)].r * x[static_cast<std::size_t>(k)].i
                            + h[static_cast<std::size_t>(k)].i * x[static_cast<std::size_t>(k)].r;
                    }
                }
            kiss_fftri(inverse, sum.data(), time.data());
            // Only the second half is free of wraparound. KISS FFT does not normalise its inverse,
            // hence the division by fftSize.
            for (std::size_t i = 0; i < partition; ++i)
                outputs[static_cast<std::size_t>(c)][start + i] =
                    static_cast<double>(time[partition + i]) * (44100.0 / 48000.0 / fftSize);
        }
    }

    // History is not cleared between runs, so a run's first blocks still convolve with the end of
    // the run before; the amount of work stays the same.
    void run()
    {
        for (std::size_t start = 0; start < audioLength; start += partition)
            block(start);
        benchmark::DoNotOptimize(outputs[0].data());
    }

    kiss_fftr_cfg forward = nullptr;
    kiss_fftr_cfg inverse = nullptr;
    std::vector<std::vector<kiss_fft_cpx>> responses =
        std::vector<std::vector<kiss_fft_cpx>>(numSpeakers * 2 * numPartitions, std::vector<kiss_fft_cpx>(bins));
    // Indexed by slot, speaker and bin. It starts as zeros, so the first blocks see silence as
    // their past.
    std::vector<std::vector<std::vector<kiss_fft_cpx>>> delayLine = std::vector<std::vector<std::vector<kiss_fft_cpx>>>(
        numPartitions, std::vector<std::vector<kiss_fft_cpx>>(numSpeakers, std::vector<kiss_fft_cpx>(bins)));
    std::vector<std::vector<float>> frames =
        std::vector<std::vector<float>>(numSpeakers, std::vector<float>(fftSize, 0.0f));
    std::vector<kiss_fft_cpx> ear = std::vector<kiss_fft_cpx>(bins);
    std::vector<float> time = std::vector<float>(fftSize);
    int newest = 0;
    std::vector<std::vector<double>> inputs = noise(audioLength, 1);
    std::vector<std::vector<double>> outputs = noise(audioLength, 2);
};

void StageRealTime(benchmark::State& state)
{
    // The arguments are the sample rate and the host block length.
    const double rate = static_cast<double>(state.range(0));
    StageRun stage(rate, { static_cast<std::size_t>(state.range(1)) });
    for (auto _ : state)
        stage.run();
    state.counters["realTimeFraction"] = qmvbench::realTimeFraction(state, audioLength / rate);
}
BENCHMARK(StageRealTime)->Args({ 48000, 512 })->Args({ 48000, 32 })->Args({ 192000, 512 })->Args({ 192000, 64 });

void StageOverPlainPartitioned(benchmark::State& state)
{
    StageRun stage(48000.0, { 512 });
    PlainPartitioned plain;
    const auto times = qmvbench::timeAlternately(
        state, [&] { stage.run(); }, [&] { plain.run(); });
    state.counters["stageOverPlain"] = times.ratio();
    // Time per run divided by the audio it covers, 8192 / 48000 or about 0.171 s; below 1 is
    // faster than real time.
    state.counters["stageRealTimeFraction"] = times.first / (audioLength / 48000.0);
    state.counters["plainRealTimeFraction"] = times.second / (audioLength / 48000.0);
}
BENCHMARK(StageOverPlainPartitioned);

void SmallHostBlocksOver512(benchmark::State& state)
{
    // Both cover the same 8192 samples, in 256 calls against 16, so the ratio shows the cost of
    // the extra calls.
    StageRun small(48000.0, { 32 }), large(48000.0, { 512 });
    const auto times = qmvbench::timeAlternately(
        state, [&] { small.run(); }, [&] { large.run(); });
    state.counters["block32Over512"] = times.ratio();
}
BENCHMARK(SmallHostBlocksOver512);

void RandomHostBlocksOver512(benchmark::State& state)
{
    StageRun random(48000.0, randomBlocks(512, 9)), large(48000.0, { 512 });
    const auto times = qmvbench::timeAlternately(
        state, [&] { random.run(); }, [&] { large.run(); });
    state.counters["randomOver512"] = times.ratio();
}
BENCHMARK(RandomHostBlocksOver512);

// Per second of audio: four runs at 192 kHz hold as much time as one at 48 kHz.
void HighRateOverFortyEightKilohertz(benchmark::State& state)
{
    StageRun high(192000.0, { 512 }), base(48000.0, { 512 });
    const auto times = qmvbench::timeAlternately(
        state,
        [&] {
            // 4 * 8192 samples at 192 kHz last about 0.171 s, the same as 8192 at 48 kHz, so the
            // ratio needs no further scaling.
            for (int i = 0; i < 4; ++i)
                high.run();
        },
        [&] { base.run(); });
    state.counters["rate192kOver48k"] = times.ratio();
}
BENCHMARK(HighRateOverFortyEightKilohertz);

} // namespace
