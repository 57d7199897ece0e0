#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace qmvbench
{

// Uniform noise in [-amplitude, amplitude].
template <typename Sample = double>
std::vector<Sample> noise(size_t count, unsigned seed, Sample amplitude = 1)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<Sample> uniform(-amplitude, amplitude);
    std::vector<Sample> values(count);
    for (Sample& x : values)
        x = uniform(generator);
    return values;
}

// amplitude * sin(radiansPerSample * (i + 1) + phase) for i from 0.
inline std::vector<double> tone(int64_t n, double radiansPerSample, double amplitude = 1.0, double phase = 0.0)
{
    std::vector<double> values(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i)
        values[static_cast<size_t>(i)] = amplitude * std::sin(radiansPerSample * static_cast<double>(i + 1) + phase);
    return values;
}

// The input and output channels of one block of n samples, with the pointer lists a patcher's
// process takes; all silent until a benchmark fills them.
struct PortSignals
{
    PortSignals(int numInputs, int numOutputs, int64_t n)
        : in(static_cast<size_t>(numInputs), std::vector<double>(static_cast<size_t>(n))),
          out(static_cast<size_t>(numOutputs), std::vector<double>(static_cast<size_t>(n)))
    {
        for (auto& channel : in)
            inputs.push_back(channel.data());
        for (auto& channel : out)
            outputs.push_back(channel.data());
    }

    // Copies the values into input k (its pointer stays valid).
    void setInput(int k, const std::vector<double>& values)
    {
        std::copy_n(values.begin(), std::min(values.size(), in[static_cast<size_t>(k)].size()),
                    in[static_cast<size_t>(k)].begin());
    }

    int numInputs() const { return static_cast<int>(in.size()); }
    int numOutputs() const { return static_cast<int>(out.size()); }

    // One block of n samples through a patcher (or a stage) from these inputs into these outputs.
    template <typename Patcher>
    void process(Patcher& patcher, int64_t n)
    {
        patcher.process(inputs.data(), numInputs(), outputs.data(), numOutputs(), n);
        benchmark::DoNotOptimize(outputs[0]);
    }

    std::vector<std::vector<double>> in, out;
    std::vector<const double*> inputs;
    std::vector<double*> outputs;
};

// Eight lines of n samples each, a different sine per line, with outputs of the same size, for
// the benchmarks of the patch's eight-line banks.
struct LineSignals : PortSignals
{
    static constexpr int numLines = 8;

    explicit LineSignals(int64_t n) : PortSignals(numLines, numLines, n)
    {
        for (int k = 0; k < numLines; ++k)
            setInput(k, tone(n, 0.01 * (k + 1)));
    }
};

// Two tones that share no period on two inputs (a sine on the left, a cosine on the right), for
// the stereo stages, with this many outputs.
inline PortSignals stereoTones(int numOutputs, int64_t n, double leftAmplitude = 1.0, double rightAmplitude = 1.0)
{
    PortSignals signals(2, numOutputs, n);
    signals.setInput(0, tone(n, 0.013, leftAmplitude));
    signals.setInput(1, tone(n, 0.029, rightAmplitude, 1.5707963267948966));
    return signals;
}

// Stereo noise in a round of 64 blocks, so that a block processor does not run on one block
// that stays in the cache.
class StereoNoiseBlocks
{
public:
    StereoNoiseBlocks(int64_t blockSize, unsigned seed, double amplitude = 0.5)
        : blockSize(blockSize), left(noise(static_cast<size_t>(blockSize) * rounds, seed, amplitude)),
          right(noise(static_cast<size_t>(blockSize) * rounds, seed + 1, amplitude))
    {
    }

    const double* leftBlock(int64_t block) const { return left.data() + (block % rounds) * blockSize; }
    const double* rightBlock(int64_t block) const { return right.data() + (block % rounds) * blockSize; }

    // A step that runs the processor's process(left, right) on the next block at each call.
    template <typename Processor>
    auto stepper(Processor& processor) const
    {
        return [this, &processor, block = int64_t { 0 }]() mutable {
            processor.process(leftBlock(block), rightBlock(block));
            benchmark::DoNotOptimize(processor.firstOutput());
            ++block;
        };
    }

private:
    static constexpr int64_t rounds = 64;
    int64_t blockSize;
    std::vector<double> left, right;
};

} // namespace qmvbench
