// The early-reflection stage at 48 kHz in blocks of 512, against a plain loop
// written beside it that does the same arithmetic per sample without the patch
// structure: eight delay writes and interpolated reads, eight one-poles, eight
// gains, the two mix sums through their biquads and the line copies.
// "EarlyRatio" times both in one loop and reports stage time / reference time.
#include "patch/core/PatchRoutines.h"
#include "patch/stages/early/EarlyReflections.h"
#include "support/ChildPatcher.h"
#include "support/QuietEngine.h"
#include "support/Signals.h"
#include "support/Timing.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace
{

constexpr double sampleRate = 48000.0;
constexpr int64_t blockSize = 512;
constexpr double blockSeconds = blockSize / sampleRate;

// Noise on both inputs; the stage's ten outputs.
struct Signals : qmvbench::PortSignals
{
    // Two inputs and ten outputs: outputs 0 and 1 take the two mix sums, 2 to 9 the eight line
    // copies. PlainReference::run writes by the same layout, so the port count and its indices
    // must change together.
    Signals() : PortSignals(2, 10, blockSize)
    {
        // The two inputs get different second arguments, 7 and 8, and these are the same in every
        // Signals, so the stage and the reference work on equally made input.
        for (int k = 0; k < 2; ++k)
            setInput(k, qmvbench::noise(blockSize, 7 + k));
    }
};

// The stage with the CONTOUR 1 lists in force.
struct StageUnderTest
{
    qmvbench::QuietEngine engine;
    std::unique_ptr<Runtime::EarlyReflections> stage = std::make_unique<Runtime::EarlyReflections>();

    StageUnderTest()
    {
        // The stage is prepared for the rate and block length before the lists arrive;
        // PlainReference later reads the values that result from them.
        qmvbench::prepareChild(*stage, engine, sampleRate, blockSize, qmvbench::objectsAndBuffers);
        stage->setDelayRangeFromList(0.0, Runtime::makeList({ 5, 30, 1.5 }));
        stage->setCutoffRangeFromList(0.0, Runtime::makeList({ 5000, 1500, 1 }));
        stage->setGainRangeFromList(0.0, Runtime::makeList({ -7, 0, 3 }));
        stage->setMixLevelAndTiltFromList(0.0, Runtime::makeList({ 0, 0 }));
    }

    void run(Signals& s)
    {
        s.process(*stage, blockSize);
        // The engine's clock moves on by the block just processed, 512 / 48000 s or about 10.67
        // ms, so the next block does not start at the same time as this one.
        engine.now += blockSeconds * 1000.0;
    }
};

// The same work written plainly: fixed delays, coefficients and gains.
struct PlainReference
{
    static constexpr int lines = 8;
    // Must stay a power of two, because ring indices wrap by masking with capacity - 1.
    static constexpr int capacity = 32768;

    std::vector<double> rings[lines];
    int64_t writeIndex = 0;
    double delays[lines];
    double onePoleA[lines];
    double onePoleY[lines] = {};
    double gains[lines];
    double c[5];
    double state[2][4] = {};
    std::vector<double> scratch[3 * lines];
    std::vector<double> sumA, sumB;

    // Copies the delays, cutoffs, gains and mix coefficients once, so the stage must already hold
    // its lists; a later change to the stage would not reach the reference.
    PlainReference(const Runtime::EarlyReflections& stage)
    {
        for (int k = 0; k < lines; ++k)
        {
            rings[k].assign(capacity, 0.0);
            delays[k] = stage.getDelayBank().getRequestedDelay(k);
            onePoleA[k] =
                Runtime::EarlyFilterBank::onePoleCoefficient(stage.getFilterBank().getLineValue(k), sampleRate);
            gains[k] = stage.getGainBank().getLineValue(k);
        }
        for (int k = 0; k < 5; ++k)
            c[k] = stage.getMixMatrix().getCoefficients().values[k];
        // Eight buffers each for the delayed, filtered and weighted signals, in that order, line k
        // at k, lines + k and 2 * lines + k.
        for (auto& s : scratch)
            s.assign(blockSize, 0.0);
        sumA.assign(blockSize, 0.0);
        sumB.assign(blockSize, 0.0);
    }

    // Direct form I: s holds the last two inputs, then the last two outputs, newest first. The
    // feedback terms c[3] and c[4] are subtracted. Older values are shifted before the newest is
    // stored, otherwise both slots would hold the same sample.
    static void biquad(const double* x, double* y, int64_t n, const double* c, double* s)
    {
        for (int64_t i = 0; i < n; ++i)
        {
            const double out = c[0] * x[i] + c[1] * s[0] + c[2] * s[1] - (c[3] * s[2] + c[4] * s[3]);
            s[1] = s[0];
            s[0] = x[i];
            s[3] = s[2];
            s[2] = out;
            y[i] = out;
        }
    }

    void run(Signals& s)
    {
        // Every line starts from the same write index; the assignment to writeIndex inside the
        // loop therefore gives the same end value for each line.
        const int64_t start = writeIndex;
        for (int k = 0; k < lines; ++k)
        {
            const double* in = s.inputs[k & 1];
            double* ring = rings[k].data();
            double* delayed = scratch[k].data();
            int64_t w = start;
            for (int64_t i = 0; i < blockSize; ++i)
            {
                // Adding the capacity keeps the position positive when the delay reaches back past
                // slot 0. With w = 0 and a delay of 240.5, the position is 32527.5, so the read
                // lies halfway between slots 32527 and 32528.
                const double position = double(capacity + w) - delays[k];
                const int32_t j = int32_t(std::floor(position));
                const double fraction = position - double(j);
                const double before = ring[j & (capacity - 1)];
                const double after = ring[(j + 1) & (capacity - 1)];
                delayed[i] = before + (after - before) * fraction;
                // Written after the read, so the delay must be at least one sample; a shorter one
                // would blend in the slot about to be overwritten, which holds the oldest sample.
                ring[w] = in[i];
                w = (w + 1) & (capacity - 1);
            }
            writeIndex = w;

            double* filtered = scratch[lines + k].data();
            const double a = onePoleA[k];
            // The weights sum to one, so a constant input passes at unit gain.
            const double b = 1.0 - a;
            double y = onePoleY[k];
            for (int64_t i = 0; i < blockSize; ++i)
                filtered[i] = y = a * delayed[i] + b * y;
            onePoleY[k] = y;

            double* weighted = scratch[2 * lines + k].data();
            for (int64_t i = 0; i < blockSize; ++i)
                weighted[i] = gains[k] * filtered[i];
        }

        const std::vector<double>* w = scratch + 2 * lines;
        for (int64_t i = 0; i < blockSize; ++i)
        {
            sumB[size_t(i)] = ((w[6][size_t(i)] + w[5][size_t(i)]) + w[3][size_t(i)]) + w[0][size_t(i)];
            sumA[size_t(i)] =
                (((w[7][size_t(i)] - 0.5 * w[0][size_t(i)]) + w[4][size_t(i)]) + w[2][size_t(i)]) + w[1][size_t(i)];
        }
        // Both sums use the same coefficients but need their own state, since each filter's
        // history carries into the next block.
        biquad(sumB.data(), s.outputs[1], blockSize, c, state[1]);
        biquad(sumA.data(), s.outputs[0], blockSize, c, state[0]);

        // The copies are taken straight from the delay reads, before the one-pole and the gain.
        for (int k = 0; k < lines; ++k)
            for (int64_t i = 0; i < blockSize; ++i)
                s.outputs[2 + k][i] = scratch[k][size_t(i)];
    }
};

void EarlyStage(benchmark::State& state)
{
    StageUnderTest stage;
    Signals signals;
    qmvbench::timeBlocks(state, blockSeconds, [&] { stage.run(signals); });
}

void EarlyPlainReference(benchmark::State& state)
{
    // This stage is never run here; it only supplies the values the reference copies.
    StageUnderTest stage;
    PlainReference reference(*stage.stage);
    Signals signals;
    qmvbench::timeBlocks(state, blockSeconds, [&] { reference.run(signals); });
}

// Both in one loop, alternating, so the ratio does not depend on when each ran.
void EarlyRatio(benchmark::State& state)
{
    StageUnderTest stage;
    PlainReference reference(*stage.stage);
    Signals stageSignals;
    Signals referenceSignals;
    const auto times = qmvbench::timeAlternately(
        state, [&] { stage.run(stageSignals); }, [&] { reference.run(referenceSignals); });
    state.counters["stage_over_reference"] = times.ratio();
    // The share of the block's duration spent computing it: 0.1 ms for a 10.67 ms block would give
    // about 0.0094.
    state.counters["stage_realtime_fraction"] = times.first / blockSeconds;
}

} // namespace

BENCHMARK(EarlyStage);
BENCHMARK(EarlyPlainReference);
BENCHMARK(EarlyRatio);
