// A feedback delay stage (48 kHz, its start-up delay, loop and feedback, cutoff 12 kHz) through
// its block path against the previous form written beside it: the per-sample loop on two delay
// lines of the same kind, for each sample a read and a write on line 1, the low-pass, a read and a
// write on line 2, the low-pass and the loop. Same output. "stageOverPerSample" is stage time /
// per-sample time in the same run; the stage's time includes adding its input (the dry path).
#include "engine/PatcherState.h"
#include "patch/core/PatchRoutines.h"
#include "patch/stages/FeedbackDelayStage.h"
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

// The previous form of the stage's signal work, sample by sample.
struct PerSampleDelay
{
    qmvbench::QuietEngine engine;
    Runtime::PatchDelayLine lines[2];
    std::vector<double> loop;
    size_t position = 0;
    double y1 = 0.0, y2 = 0.0;
    double delay = std::round(0.07 * sampleRate / 1000.0);
    double a = 1.0 - std::exp(-6.283185307179586 * 12000.0 / sampleRate);

    PerSampleDelay() : loop(static_cast<size_t>(Runtime::StereoFeedbackDelay::crossFeedDelayFor(sampleRate)), 0.0)
    {
        for (int k = 0; k < 2; ++k)
        {
            lines[k].initialize(k == 0 ? "delaytilde_25_del_bufferobj" : "delaytilde_26_del_bufferobj", k,
                                Runtime::DelaySizing::times(0.1), Runtime::StereoFeedbackDelay::crossfadeTimeMs);
            lines[k].initializeObjects(sampleRate);
            lines[k].allocateDataRef(&engine);
            lines[k].prepare(sampleRate, &engine);
        }
    }

    void run(const double* left, const double* right, double* out1, double* out2, int64_t n)
    {
        const double attenuation = 0.5, feedback = 1.0, gain = 0.501187, b = 1.0 - a;
        for (int64_t i = 0; i < n; ++i)
        {
            const double d1 = lines[0].readCrossfaded(delay);
            lines[0].writeDelay(left[i] + feedback * loop[position]);
            const double x1 = attenuation * -d1;
            y1 = a * x1 + b * y1;
            const double d2 = lines[1].readCrossfaded(delay);
            lines[1].writeDelay(right[i] + feedback * x1);
            const double x2 = attenuation * -d2;
            y2 = a * x2 + b * y2;
            loop[position] = x2;
            if (++position == loop.size())
                position = 0;
            out1[i] = left[i] + gain * y2;
            out2[i] = right[i] + gain * y1;
        }
    }
};

void FeedbackDelayStageOverPerSample(benchmark::State& state)
{
    const auto n = static_cast<int64_t>(state.range(0));
    qmvbench::PortSignals signals = qmvbench::stereoTones(2, n);

    qmvbench::ClockKeepingEngine engine;
    Runtime::FeedbackDelayStage stage("p_obj-9", "delaytilde_25_del_bufferobj", "delaytilde_26_del_bufferobj");
    qmvbench::prepareChild(stage, engine, sampleRate, n, qmvbench::objectsAndBuffers);
    stage.startup();
    stage.setParamsFromList(Runtime::makeList({ 0, 12000, 0.501187 }));
    engine.deliverClocks();
    PerSampleDelay perSample;

    const auto times = qmvbench::timeAlternately(
        state, [&] { signals.process(stage, n); },
        [&] {
            perSample.run(signals.inputs[0], signals.inputs[1], signals.outputs[0], signals.outputs[1], n);
            benchmark::DoNotOptimize(signals.outputs[0]);
        });
    state.counters["stageOverPerSample"] = times.ratio();
}
BENCHMARK(FeedbackDelayStageOverPerSample)->Arg(512)->Arg(32);

// The two stages of the patch ("p_obj-9" and "p_obj-49") side by side, their outputs summed with a
// third pair as they are made, against one after the other and the sum after them, each pair of
// stages on its own signals. "togetherOverApart" is together time / apart time.
void FeedbackDelayStagesTogetherOverApart(benchmark::State& state)
{
    const auto n = static_cast<int64_t>(state.range(0));
    struct Pair
    {
        qmvbench::PortSignals signals[2];
        qmvbench::ClockKeepingEngine engine;
        Runtime::FeedbackDelayStage stages[2];

        explicit Pair(int64_t n)
            : signals { qmvbench::stereoTones(2, n), qmvbench::stereoTones(2, n, 0.5, 0.25) },
              stages { { "p_obj-9", "delaytilde_25_del_bufferobj", "delaytilde_26_del_bufferobj" },
                       { "p_obj-49", "delaytilde_27_del_bufferobj", "delaytilde_28_del_bufferobj" } }
        {
            for (Runtime::FeedbackDelayStage& stage : stages)
            {
                qmvbench::prepareChild(stage, engine, sampleRate, n, qmvbench::objectsAndBuffers);
                stage.startup();
                stage.setParamsFromList(Runtime::makeList({ 0, 12000, 0.501187 }));
            }
            engine.deliverClocks();
        }
    };
    Pair together(n), apart(n);
    Runtime::FeedbackDelayStage* const both[2] = { &together.stages[0], &together.stages[1] };
    const double* const* const ins[2] = { together.signals[0].inputs.data(), together.signals[1].inputs.data() };
    double* const* const outs[2] = { together.signals[0].outputs.data(), together.signals[1].outputs.data() };

    const qmvbench::PortSignals third = qmvbench::stereoTones(2, n, 0.25, 0.5);
    std::vector<double> sumsTogether[2] = { std::vector<double>(static_cast<size_t>(n)),
                                            std::vector<double>(static_cast<size_t>(n)) };
    std::vector<double> sumsApart[2] = { sumsTogether[0], sumsTogether[1] };
    const double* const thirdPair[2] = { third.inputs[0], third.inputs[1] };
    double* const summed[2] = { sumsTogether[0].data(), sumsTogether[1].data() };

    const auto times = qmvbench::timeAlternately(
        state,
        [&] {
            Runtime::FeedbackDelayStage::processTogether(both, ins, outs, n, thirdPair, summed);
            benchmark::DoNotOptimize(summed[0]);
        },
        [&] {
            apart.signals[0].process(apart.stages[0], n);
            apart.signals[1].process(apart.stages[1], n);
            for (int c = 0; c < 2; ++c)
                for (int64_t i = 0; i < n; ++i)
                    sumsApart[c][static_cast<size_t>(i)] = (apart.signals[0].outputs[static_cast<size_t>(c)][i]
                                                            + apart.signals[1].outputs[static_cast<size_t>(c)][i])
                                                           + thirdPair[c][i];
            benchmark::DoNotOptimize(sumsApart[0].data());
        });
    state.counters["togetherOverApart"] = times.ratio();
}
BENCHMARK(FeedbackDelayStagesTogetherOverApart)->Arg(512)->Arg(32);

} // namespace
