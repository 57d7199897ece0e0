// The output chain as the top patcher runs it, against a reference of the bare
// arithmetic it is made of: per sample and channel as many fixed-coefficient
// direct-form-I biquads as the chain runs, plus one log10 and one power of ten
// per extract band.
//
// Biquads per sample and channel: 13 mid/side filter stages (the message stage,
// the seven of the summed output and the five of the ear pairs) run one filter
// per channel each; the two extract stages run two bands, one per channel,
// each with a detector and a band filter: 2 x 2 = 4 per channel. 17 in all.
#include "patch/core/PatchRoutines.h"
#include "patch/stages/BiquadFilter.h"
#include "patch/stages/FeedbackDelayStage.h"
#include "patch/stages/MidSideExtractStage.h"
#include "patch/stages/MidSideFilterMessageStage.h"
#include "patch/stages/MidSideFilterStage.h"
#include "patch/stages/StereoLimiter.h"
#include "support/ChildPatcher.h"
#include "support/QuietEngine.h"
#include "support/Signals.h"
#include "support/Timing.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace
{

constexpr double sampleRate = 48000.0;
constexpr int64_t blockSize = 512;
constexpr int biquadsPerChannel = 17;
constexpr int extractBands = 4;

struct StereoBuffer
{
    std::vector<double> left = std::vector<double>(blockSize, 0.0);
    std::vector<double> right = std::vector<double>(blockSize, 0.0);
    std::vector<double> spare1 = std::vector<double>(blockSize, 0.0);
    std::vector<double> spare2 = std::vector<double>(blockSize, 0.0);
    double* outputs[4] = { left.data(), right.data(), spare1.data(), spare2.data() };
    const double* inputs[2] = { left.data(), right.data() };
};

Runtime::list listOf(std::initializer_list<double> values)
{
    return Runtime::makeList(values);
}

// Every stage of subsystem 4 that shapes the ear pairs and their sum, set with
// the lists of SPHERE 1 and CONTOUR 1.
class OutputChain
{
public:
    OutputChain()
    {
        const std::initializer_list<double> contourFilterLists[5] = {
            { 1, 4, 4582.362305, 0, 1, 4, 4582.362305, 0, 1 }, // p_obj-8
            { 1, 5, 75, 0, 0.5, 5, 75, 0, 0.5 },               // p_obj-1
            { 1, 6, 7000, -7.5, 0.7, 6, 7000, -7.5, 0.7 },     // p_obj-4
            { 1, 5, 100, -16, 1, 5, 100, -16, 1 },             // p_obj-23
            { 1, 6, 6000, -18, 1, 6, 6000, -18, 1 },           // p_obj-16
        };
        const std::initializer_list<double> sphereFilterLists[7] = {
            { 2, 6, 10000, 1, 1, 6, 4500, 2.5, 1 },             // p_obj-46
            { 2, 4, 670, 4, 1.2, 4, 500, 0, 1.3 },              // p_obj-39
            { 2, 4, 1170, -1.700787, 1.766142, 4, 1000, 0, 1 }, // p_obj-40
            { 2, 4, 2440, 2.2, 2.688189, 4, 2000, 0, 1 },       // p_obj-41
            { 2, 4, 4140, 1.2, 4, 6, 10000, 2.984252, 0.9 },    // p_obj-42
            { 2, 4, 5500, 0.283465, 0.7, 4, 7000, 0.3, 0.5 },   // p_obj-90
            { 2, 4, 150, -0.7, 3, 4, 150, -0.3, 3 },            // p_obj-120
        };

        for (const auto& values : contourFilterLists)
            earFilters.push_back(makeFilter<Runtime::MidSideFilterStage>(values));
        message = makeFilter<Runtime::MidSideFilterMessageStage>({ 2, 5, 195, -3.5, 0.7, 5, 75, 0, 1 });
        for (const auto& values : sphereFilterLists)
            outputFilters.push_back(makeFilter<Runtime::MidSideFilterStage>(values));

        extract68 =
            makeExtract({ 2, 1, 0, 150, 1, -12, 60, 300, 3.15, 0.5, -1, 0, 300, 1, -16, 30, 150, 3.15, 0.7, -1 });
        extract86 = makeExtract({ 2, 1, 1, 4500, 1, -26, 3, 6, 17.5, 0.5, -1, 1, 6500, 1, -26, 1, 5, 17.5, 1.1, -1 });

        delay9 = makeDelay("p_obj-9", "delaytilde_25_del_bufferobj", "delaytilde_26_del_bufferobj");
        delay49 = makeDelay("p_obj-49", "delaytilde_27_del_bufferobj", "delaytilde_28_del_bufferobj");

        limiter = prepared(std::make_unique<Runtime::StereoLimiter>(), qmvbench::objectsAndBuffers);
        const Runtime::list limiterList = listOf({ 12.4, -0.1, 3, -0.2, 5, 400, 0 });
        limiter->setControlsFromList(limiterList);
        limiter->setParamsFromList(limiterList);
        engine.deliverClocks();
    }

    // One block in the top patcher's order. The input stands in for every pair the
    // stages receive: the reverb part of the middle speaker pair (through "p_obj-8"),
    // the middle and rear ear pairs and the front ear pair they are summed with.
    void process(const double* left, const double* right)
    {
        run(*earFilters[0], left, right, reverb);
        run(*earFilters[1], left, right, middle);
        run(*earFilters[2], middle.left.data(), middle.right.data(), scratch);
        run(*delay9, scratch.left.data(), scratch.right.data(), middle);
        run(*earFilters[3], left, right, rear);
        run(*earFilters[4], rear.left.data(), rear.right.data(), scratch);
        run(*delay49, scratch.left.data(), scratch.right.data(), rear);

        for (int64_t i = 0; i < blockSize; ++i)
        {
            sum.left[i] = (left[i] + reverb.left[i]) * 0.5 + middle.left[i] + rear.left[i];
            sum.right[i] = (right[i] + reverb.right[i]) * 0.5 + middle.right[i] + rear.right[i];
        }

        run(*message, sum.left.data(), sum.right.data(), scratch);
        StereoBuffer* from = &scratch;
        StereoBuffer* to = &sum;
        for (auto& stage : outputFilters)
        {
            run(*stage, from->left.data(), from->right.data(), *to);
            std::swap(from, to);
        }
        run(*extract68, from->left.data(), from->right.data(), *to, 4);
        std::swap(from, to);
        run(*extract86, from->left.data(), from->right.data(), *to, 4);
        std::swap(from, to);
        run(*limiter, from->left.data(), from->right.data(), output, 4);
        engine.now += static_cast<double>(blockSize) * 1000.0 / sampleRate;
    }

    double firstOutput() const { return output.left[0]; }

private:
    template <typename Stage, typename Load>
    std::unique_ptr<Stage> prepared(std::unique_ptr<Stage> stage, Load load)
    {
        qmvbench::prepareChild(*stage, engine, sampleRate, blockSize, load);
        return stage;
    }

    template <typename Stage>
    std::unique_ptr<Stage> makeFilter(std::initializer_list<double> values)
    {
        auto stage = prepared(std::make_unique<Stage>(), [](Stage&) {});
        const Runtime::list stageList = listOf(values);
        stage->setModeFromList(stageList);
        stage->setFiltersFromList(stageList);
        return stage;
    }

    std::unique_ptr<Runtime::MidSideExtractStage> makeExtract(std::initializer_list<double> values)
    {
        auto stage = prepared(std::make_unique<Runtime::MidSideExtractStage>(), qmvbench::objectsOnly);
        const Runtime::list stageList = listOf(values);
        stage->setModeFromList(stageList);
        stage->setParamsFromList(stageList);
        return stage;
    }

    std::unique_ptr<Runtime::FeedbackDelayStage> makeDelay(const char* name, const char* buffer1, const char* buffer2)
    {
        auto stage = prepared(std::make_unique<Runtime::FeedbackDelayStage>(name, buffer1, buffer2),
                              qmvbench::objectsAndBuffers);
        stage->startup();
        stage->setParamsFromList(listOf({ 0, 12000, 0.501187 }));
        return stage;
    }

    static void run(Runtime::GeneratedChildPatcher& stage, const double* left, const double* right, StereoBuffer& to,
                    int outputs = 2)
    {
        const double* inputs[2] = { left, right };
        stage.process(inputs, 2, to.outputs, outputs, blockSize);
    }

    qmvbench::ClockKeepingEngine engine;
    std::vector<std::unique_ptr<Runtime::MidSideFilterStage>> earFilters;
    std::unique_ptr<Runtime::MidSideFilterMessageStage> message;
    std::vector<std::unique_ptr<Runtime::MidSideFilterStage>> outputFilters;
    std::unique_ptr<Runtime::MidSideExtractStage> extract68;
    std::unique_ptr<Runtime::MidSideExtractStage> extract86;
    std::unique_ptr<Runtime::FeedbackDelayStage> delay9;
    std::unique_ptr<Runtime::FeedbackDelayStage> delay49;
    std::unique_ptr<Runtime::StereoLimiter> limiter;
    StereoBuffer reverb, middle, rear, scratch, sum, output;
};

// The bare arithmetic: fixed-coefficient biquads in cascade per channel, then
// per extract band one level in dB and one gain back from dB per sample.
class Reference
{
public:
    Reference()
    {
        const double frequencyFactor = 6.283185307179586 / sampleRate;
        for (int k = 0; k < biquadsPerChannel; ++k)
            coefficients[k] = Runtime::computeFilterCoefficients(300.0 + 400.0 * k, 1.0, 1.2, 4.0, frequencyFactor);
    }

    void process(const double* left, const double* right)
    {
        const double* inputs[2] = { left, right };
        for (int channel = 0; channel < 2; ++channel)
        {
            double* signal = channels[channel].data();
            const double* from = inputs[channel];
            for (int k = 0; k < biquadsPerChannel; ++k)
            {
                states[channel][k].run(from, signal, blockSize, coefficients[k]);
                from = signal;
            }
        }
        for (int band = 0; band < extractBands; ++band)
        {
            const double* signal = channels[band & 1].data();
            double* gain = gains[band].data();
            for (int64_t i = 0; i < blockSize; ++i)
            {
                const double levelDb = 20.0 * std::log10(std::fabs(signal[i]) + 0.05);
                gain[i] = std::pow(10.0, (-0.9 * (levelDb + 26.0) + 0.4) * 0.05);
            }
        }
    }

    double firstOutput() const { return gains[0][0] + channels[1][0]; }

private:
    Runtime::BiquadCoefficients coefficients[biquadsPerChannel];
    Runtime::BiquadState states[2][biquadsPerChannel];
    std::vector<double> channels[2] = { std::vector<double>(blockSize), std::vector<double>(blockSize) };
    std::vector<double> gains[extractBands] = { std::vector<double>(blockSize), std::vector<double>(blockSize),
                                                std::vector<double>(blockSize), std::vector<double>(blockSize) };
};

constexpr double blockSeconds = static_cast<double>(blockSize) / sampleRate;

void OutputChainBlock(benchmark::State& state)
{
    OutputChain chain;
    const qmvbench::StereoNoiseBlocks input(blockSize, 7);
    qmvbench::timeBlocks(state, blockSeconds, input.stepper(chain));
}

void ReferenceBlock(benchmark::State& state)
{
    Reference reference;
    const qmvbench::StereoNoiseBlocks input(blockSize, 7);
    qmvbench::timeBlocks(state, blockSeconds, input.stepper(reference));
}

// Both in alternation, so the ratio is taken under the same conditions.
void OutputChainOverReference(benchmark::State& state)
{
    OutputChain chain;
    Reference reference;
    const qmvbench::StereoNoiseBlocks input(blockSize, 7);
    const auto times = qmvbench::timeAlternately(state, input.stepper(chain), input.stepper(reference));
    state.counters["ratio"] = times.ratio();
    state.counters["chain_realtime_fraction"] = times.first / blockSeconds;
    state.counters["reference_realtime_fraction"] = times.second / blockSeconds;
}

} // namespace

BENCHMARK(OutputChainBlock);
BENCHMARK(ReferenceBlock);
BENCHMARK(OutputChainOverReference);
