// A mid/side extract stage as the top patcher runs it (its gain outputs left
// unconnected, so the gain curve is computed only on the band filters' check
// samples), against the per-sample form written out below: the same two bands,
// each with its detector filter, envelope, a logarithm and a power of ten on
// every sample, and its band filter reading the gain once per patch block.
// BM_BandsSideBySide: the stage's two bands as it runs them (ExtractFilterCell::processSideBySide:
// their filters side by side, and their settled envelope followers too, without a branch on the
// signal) against the previous form, each band's own process one after the other; the same
// output (checked before timing); "sideBySideOverPrevious" is the time of the first over the
// second.
#include "patch/core/PatchArithmetic.h"
#include "patch/core/PatchRoutines.h"
#include "patch/stages/BiquadFilter.h"
#include "patch/stages/ExtractFilterCell.h"
#include "patch/stages/MidSideExtractStage.h"
#include "support/ChildPatcher.h"
#include "support/QuietEngine.h"
#include "support/Signals.h"
#include "support/Timing.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace
{

constexpr double sampleRate = 48000.0;
constexpr int64_t blockSize = 512;
constexpr double blockSeconds = static_cast<double>(blockSize) / sampleRate;
constexpr double matrixGain = 0.707;

// "p_obj-86" for SPHERE 1: mid/side, high shelves at 4500 and 6500 Hz.
const std::initializer_list<double> stageList = { 2,  1, 1,    4500, 1,   -26, 3, 6,    17.5, 0.5,
                                                  -1, 1, 6500, 1,    -26, 1,   5, 17.5, 1.1,  -1 };

// A stage prepared for 48 kHz / 512 with the list above.
void setUp(Runtime::MidSideExtractStage& stage, qmvbench::QuietEngine& engine)
{
    qmvbench::prepareChild(stage, engine, sampleRate, blockSize, qmvbench::objectsOnly);
    const Runtime::list values = Runtime::makeList(stageList);
    stage.setModeFromList(values);
    stage.setParamsFromList(values);
}

class Stage
{
public:
    Stage() { setUp(stage, engine); }

    void process(const double* left, const double* right)
    {
        const double* inputs[2] = { left, right };
        double* outputs[2] = { outLeft.data(), outRight.data() };
        stage.process(inputs, 2, outputs, 2, blockSize);
        engine.now += blockSeconds * 1000.0;
    }

    double firstOutput() const { return outLeft[0]; }

private:
    qmvbench::QuietEngine engine;
    Runtime::MidSideExtractStage stage;
    std::vector<double> outLeft = std::vector<double>(blockSize);
    std::vector<double> outRight = std::vector<double>(blockSize);
};

// One band in the per-sample form, settled (no ramps running).
class PerSampleBand
{
public:
    PerSampleBand(double frequency, double attackMs, double releaseMs, double ratio, double staticDb)
        : ratioFactor(1.0 - 1.0 / ratio), staticGainDb(staticDb),
          attack(std::exp(-0.5 / (attackMs * 0.001 * sampleRate))),
          release(std::exp(-0.5 / (releaseMs * 0.001 * sampleRate)))
    {
        const double interval = static_cast<double>(Runtime::controlBlockSamples(sampleRate));
        for (Runtime::BiquadFilter* filter : { &detector, &band })
        {
            filter->setFrequency(frequency);
            filter->setQ(1.0);
            filter->reset(sampleRate, interval);
        }
        detector.setModeValue(1.0); // high-pass
        band.setModeValue(6.0);     // high shelf
    }

    void process(const double* input, double* output, int64_t n)
    {
        detector.process(input, detected.data(), n);
        for (int64_t i = 0; i < n; ++i)
        {
            double over = std::fabs(detected[i]) - threshold;
            if (!(over > 0.0))
                over = 0.0;
            envelope = envelope > over ? envelope * release : envelope * attack + (1.0 - attack) * over;
            const double level = envelope + threshold;
            const double levelDb = level > 0.0 ? 20.0 * std::log10(level) : -999.0;
            gain[i] = Runtime::powerOrZero(10.0, (-(levelDb - thresholdDb) * ratioFactor + staticGainDb) * 0.05);
        }
        // The band filter takes the gain where its check falls, once per patch block.
        const auto interval = Runtime::controlBlockSamples(sampleRate);
        for (int64_t i = 0; i < n; i += interval)
        {
            band.setGain(gain[i]);
            band.process(input + i, output + i, std::min(interval, n - i));
        }
    }

private:
    static constexpr double thresholdDb = -26.0;
    const double threshold = std::pow(10.0, thresholdDb * 0.05);
    const double ratioFactor;
    const double staticGainDb;
    const double attack;
    const double release;
    double envelope = 0.0;
    Runtime::BiquadFilter detector;
    Runtime::BiquadFilter band;
    std::vector<double> detected = std::vector<double>(blockSize);
    std::vector<double> gain = std::vector<double>(blockSize);
};

// The stage's work in the per-sample form: mid/side in, two bands, back out.
class PerSampleReference
{
public:
    void process(const double* left, const double* right)
    {
        for (int64_t i = 0; i < blockSize; ++i)
        {
            mid[i] = (left[i] + right[i]) * matrixGain;
            side[i] = (left[i] - right[i]) * matrixGain;
        }
        band1.process(mid.data(), y1.data(), blockSize);
        band2.process(side.data(), y2.data(), blockSize);
        for (int64_t i = 0; i < blockSize; ++i)
        {
            outLeft[i] = (y1[i] + y2[i]) * matrixGain;
            outRight[i] = (y1[i] - y2[i]) * matrixGain;
        }
    }

    double firstOutput() const { return outLeft[0]; }

private:
    PerSampleBand band1 { 4500.0, 3.0, 6.0, 17.5, 0.5 };
    PerSampleBand band2 { 6500.0, 1.0, 5.0, 17.5, 1.1 };
    std::vector<double> mid = std::vector<double>(blockSize), side = std::vector<double>(blockSize);
    std::vector<double> y1 = std::vector<double>(blockSize), y2 = std::vector<double>(blockSize);
    std::vector<double> outLeft = std::vector<double>(blockSize), outRight = std::vector<double>(blockSize);
};

// Both in alternation, so the ratio is taken under the same conditions.
void ExtractStageOverPerSampleForm(benchmark::State& state)
{
    Stage stage;
    PerSampleReference reference;
    const qmvbench::StereoNoiseBlocks input(blockSize, 3);
    const auto times = qmvbench::timeAlternately(state, input.stepper(stage), input.stepper(reference));
    state.counters["ratio"] = times.ratio();
    state.counters["stage_realtime_fraction"] = times.first / blockSeconds;
    state.counters["reference_realtime_fraction"] = times.second / blockSeconds;
}

// Two stages in series as the output chain runs them ("p_obj-68" into "p_obj-86", both with this
// list): MidSideExtractStage::processInSeries (the first's envelopes finishing beside the second's)
// against the two stages' blocks one after the other. "seriesOverApart" is the time of the first
// over the second.
class StagesInSeries
{
public:
    explicit StagesInSeries(bool together) : together(together)
    {
        for (Runtime::MidSideExtractStage& stage : stages)
            setUp(stage, engine);
    }

    void process(const double* left, const double* right)
    {
        const double* firstIn[2] = { left, right };
        const double* secondIn[2] = { between[0].data(), between[1].data() };
        double* firstOut[4] = { between[0].data(), between[1].data(), nullptr, nullptr };
        double* secondOut[4] = { out[0].data(), out[1].data(), nullptr, nullptr };
        if (together)
        {
            Runtime::MidSideExtractStage* both[2] = { &stages[0], &stages[1] };
            const double* const* ins[2] = { firstIn, secondIn };
            double* const* outs[2] = { firstOut, secondOut };
            Runtime::MidSideExtractStage::processInSeries(both, ins, outs, blockSize);
        }
        else
        {
            stages[0].process(firstIn, 2, firstOut, 4, blockSize);
            stages[1].process(secondIn, 2, secondOut, 4, blockSize);
        }
        engine.now += blockSeconds * 1000.0;
    }

    double firstOutput() const { return out[0][0]; }

private:
    const bool together;
    qmvbench::QuietEngine engine;
    Runtime::MidSideExtractStage stages[2];
    std::vector<double> between[2] = { std::vector<double>(blockSize), std::vector<double>(blockSize) };
    std::vector<double> out[2] = { std::vector<double>(blockSize), std::vector<double>(blockSize) };
};

void ExtractStagesInSeriesOverApart(benchmark::State& state)
{
    StagesInSeries together(true), apart(false);
    const qmvbench::StereoNoiseBlocks input(blockSize, 3);
    const auto times = qmvbench::timeAlternately(state, input.stepper(together), input.stepper(apart));
    state.counters["seriesOverApart"] = times.ratio();
}

} // namespace

BENCHMARK(ExtractStageOverPerSampleForm);
BENCHMARK(ExtractStagesInSeriesOverApart);

namespace
{

// The two bands of "p_obj-86" for SPHERE 1 (items 2-10 and 11-19 of its list), twice: side by side
// and one after the other.
class Bands
{
public:
    explicit Bands(int64_t n) : n(n), input(n, 7)
    {
        const std::vector<double> items(stageList);
        for (int k = 0; k < 4; ++k)
        {
            Runtime::ExtractFilterCell& cell = cells[k];
            qmvbench::prepareChild(cell, engine, sampleRate, n);
            cell.resetEnvelope();
            cell.updateTime(0.0);
            cell.setParamsFromList(items.data() + (k % 2 == 0 ? 2 : 11), 9);
        }
    }

    void runNew(int64_t block)
    {
        Runtime::ExtractFilterCell::processSideBySide(cells[0], signals(block, 0, sideBySide), cells[1],
                                                      signals(block, 1, sideBySide), n);
    }

    void runPrevious(int64_t block)
    {
        for (int band = 0; band < 2; ++band)
        {
            const Runtime::ExtractFilterCell::BandSignals s = signals(block, band, previous);
            const double* inputs[2] = { s.band, s.detector };
            double* outputs[2] = { s.output, nullptr };
            cells[2 + band].process(inputs, 2, outputs, 2, n);
        }
    }

    bool sameOutput() const { return sideBySide.outputs[0] == previous.outputs[0] && sideBySide.outputs[1] == previous.outputs[1]; }

private:
    struct Signals
    {
        explicit Signals(int64_t n) : outputs(2, std::vector<double>(n)), work(2, std::vector<double>(n)) {}
        std::vector<std::vector<double>> outputs, work;
    };

    Runtime::ExtractFilterCell::BandSignals signals(int64_t block, int band, Signals& to)
    {
        const double* in = band == 0 ? input.leftBlock(block) : input.rightBlock(block);
        return { in, in, to.outputs[band].data(), nullptr, to.work[band].data() };
    }

    int64_t n;
    qmvbench::StereoNoiseBlocks input;
    qmvbench::QuietEngine engine;
    Runtime::ExtractFilterCell cells[4];
    Signals sideBySide { n }, previous { n };
};

void BM_BandsSideBySide(benchmark::State& state)
{
    Bands bands(static_cast<int64_t>(state.range(0)));
    qmvbench::timeNewOverPrevious(state, bands, "sideBySideOverPrevious");
}
BENCHMARK(BM_BandsSideBySide)->Arg(512)->Arg(32);

} // namespace
