// Mid/side extract stage and its dynamic bands: gain computer, ramps, band types,
// envelope coefficients, and when the band and static gains take effect.
#include "patch/harness/SignalAnalysis.h"
#include "patch/harness/StageRunner.h"
#include "patch/stages/BiquadFilter.h"
#include "patch/stages/ExtractFilterCell.h"
#include "patch/stages/LinearRamp.h"
#include "patch/stages/MidSideExtractStage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

using qmvtest::BlockPattern;
using qmvtest::Channels;
using qmvtest::StageRunner;
using Runtime::ExtractFilterCell;
using Runtime::MidSideExtractStage;

namespace
{

std::unique_ptr<StageRunner> makeStage(double rate, int64_t maxBlock)
{
    auto runner = std::make_unique<StageRunner>(std::make_unique<MidSideExtractStage>());
    runner->prepare(rate, maxBlock);
    return runner;
}

void sendStageList(StageRunner& runner, const std::vector<double>& values)
{
    Runtime::list stageList;
    for (double v : values)
        stageList.push(v);
    auto& stage = runner.stageAs<MidSideExtractStage>();
    stage.updateTime(runner.getEngine().getCurrentTime());
    stage.setModeFromList(stageList);
    stage.updateTime(runner.getEngine().getCurrentTime());
    stage.setParamsFromList(stageList);
}

// A constant 0.5 through a low band's low-pass detector settles at |e| = 0.5:
// the envelope settles at the overshoot and the level at 0.5 itself.
double settledGainDb(double attackMs, double ratio)
{
    auto runner = makeStage(48000.0, 512);
    sendStageList(*runner, { 1, 1, 0, 1000, 1, -26, attackMs, 6, ratio, 0.4, -1 });
    // Silence first, so the attack ramp has settled before the detector sees anything.
    const size_t length = 48000;
    std::vector<double> detector(length, 0.5);
    std::fill(detector.begin(), detector.begin() + 2048, 0.0);
    const Channels input = { detector, std::vector<double>(length, 0.0) };
    const Channels output = runner->run(input, 4, BlockPattern::fixed(512));
    return 20.0 * std::log10(output[2].back());
}

} // namespace

TEST(MidSideExtractStage, GainComputerSettlesAtTheCompressedOvershoot)
{
    // 20 log10(0.5) = -6.0206 dB is 19.9794 dB over -26; ratio 15 keeps 14/15 of it
    // as reduction, scale -1 turns it into a cut, the static gain adds 0.4 dB.
    EXPECT_NEAR(settledGainDb(3.0, 15.0), -18.247, 1e-3);
    // Ratio 0 takes the whole overshoot (1/0 counts as 0).
    EXPECT_NEAR(settledGainDb(3.0, 0.0), -19.5794, 1e-3);
    // Ratio 1 takes nothing.
    EXPECT_NEAR(settledGainDb(3.0, 1.0), 0.4, 1e-9);
    // Attack 0 gives an attack coefficient of 1: the envelope never rises.
    EXPECT_NEAR(settledGainDb(0.0, 15.0), 0.4, 1e-9);
}

TEST(MidSideExtractStage, EnvelopeCoefficientFollowsThePatchDivision)
{
    EXPECT_EQ(ExtractFilterCell::envelopeCoefficient(0.0, 48000.0), 1.0);
    EXPECT_DOUBLE_EQ(ExtractFilterCell::envelopeCoefficient(3.0, 48000.0), std::exp(-0.5 / 144.0));
    EXPECT_DOUBLE_EQ(ExtractFilterCell::envelopeCoefficient(100.0, 44100.0), std::exp(-0.5 / 4410.0));
}

TEST(MidSideExtractStage, RampsRunLinearlyOverTenMilliseconds)
{
    Runtime::LinearRamp ramp(0.0);
    const double target = -26.0;
    ramp.setFromList(&target, 1, 0.0, 44100.0);
    std::vector<double> out(1000);
    ramp.render(out.data(), 500, 0.0);
    ramp.render(out.data() + 500, 500, 500.0);
    for (size_t i = 0; i < 441; ++i)
        ASSERT_NEAR(out[i], -26.0 * static_cast<double>(i) / 441.0, 1e-12) << i;
    for (size_t i = 441; i < out.size(); ++i)
        ASSERT_EQ(out[i], -26.0) << i;

    // A new target halfway starts from where the ramp stands at that sample.
    Runtime::LinearRamp cut(0.0);
    const double first = 10.0;
    const double second = 0.0;
    cut.setFromList(&first, 1, 0.0, 48000.0);
    std::vector<double> head(100);
    cut.render(head.data(), 100, 0.0);
    cut.setFromList(&second, 1, 140.0, 48000.0); // 40 samples into the next block
    std::vector<double> tail(600);
    cut.render(tail.data(), 600, 100.0);
    const double reached = 10.0 * 140.0 / 480.0;
    EXPECT_NEAR(tail[39], 10.0 * 139.0 / 480.0, 1e-12);
    EXPECT_NEAR(tail[40], reached, 1e-12);
    EXPECT_NEAR(tail[40 + 240], reached * 0.5, 1e-12);
    EXPECT_EQ(tail[40 + 480], 0.0);
}

TEST(MidSideExtractStage, BandTypeSelectsDetectorAndBandModes)
{
    struct Case
    {
        double bandType;
        int64_t detectorMode;
        int64_t bandMode;
    };
    // Defaults: high-pass detector, high shelf band; out-of-table types change nothing.
    const Case cases[] = { { 0, 0, 5 },    { 1, 1, 6 },   { 2, 2, 4 },    { 1.5, 2, 4 },
                           { 0.49, 0, 5 }, { 2.5, 1, 6 }, { -0.5, 1, 6 }, { 7, 1, 6 } };
    for (const Case& c : cases)
    {
        auto runner = makeStage(48000.0, 512);
        sendStageList(*runner, { 2, 1, c.bandType, 500, 2 });
        const ExtractFilterCell& band = runner->stageAs<MidSideExtractStage>().getBand1();
        EXPECT_EQ(band.getDetectorMode(), c.detectorMode) << c.bandType;
        EXPECT_EQ(band.getBandMode(), c.bandMode) << c.bandType;
        EXPECT_EQ(band.getBandFrequency(), 500.0);
        EXPECT_EQ(band.getBandQ(), 2.0);
    }
}

TEST(MidSideExtractStage, StoredListReachesBothBandsAndTheSelectors)
{
    auto runner = makeStage(48000.0, 512);
    sendStageList(*runner, { 2, 1, 1, 4800, 1, -26, 3, 6, 15, 0.4, -1, 1, 6700, 1, -26, 1, 5, 15, 0.9, -1 });
    const auto& stage = runner->stageAs<MidSideExtractStage>();
    EXPECT_EQ(stage.getPathSelector(), 2.0);
    EXPECT_EQ(stage.getDetectorSelector(), 1.0);
    EXPECT_EQ(stage.getBand1().getBandFrequency(), 4800.0);
    EXPECT_EQ(stage.getBand1().getStaticGainDb(), 0.4);
    EXPECT_EQ(stage.getBand2().getBandFrequency(), 6700.0);
    EXPECT_EQ(stage.getBand2().getStaticGainDb(), 0.9);
    EXPECT_EQ(stage.getBand2().getReductionScale(), -1.0);
}

TEST(MidSideExtractStage, PathsPassOrSilence)
{
    struct Case
    {
        std::vector<double> modeList;
        double expectedGain;
    };
    // Ratio 1 reduces nothing and the static gain is 0 dB, so the high shelves
    // pass their input: the paths alone shape the output.
    const Case cases[] = {
        { { 1 }, 1.0 }, { { 2 }, 2.0 * 0.707 * 0.707 }, { { 0 }, 0.0 }, { { 3 }, 0.0 }, { {}, 0.0 }
    };
    for (const Case& c : cases)
    {
        auto runner = makeStage(48000.0, 512);
        sendStageList(*runner, { 1, 1, 1, 20000, 1, 0, 3, 6, 1, 0, -1, 1, 20000, 1, 0, 3, 6, 1, 0, -1 });
        Runtime::list modeList;
        for (double v : c.modeList)
            modeList.push(v);
        runner->stageAs<MidSideExtractStage>().setModeFromList(modeList);
        const Channels input = { qmvtest::makeNoise(2048, 5), qmvtest::makeNoise(2048, 6) };
        const Channels output = runner->run(input, 4, BlockPattern::fixed(256));
        for (int channel = 0; channel < 2; ++channel)
            for (size_t i = 0; i < 2048; ++i)
                ASSERT_NEAR(output[channel][i], c.expectedGain * input[channel][i], 1e-12) << channel << " " << i;
    }
}

// A lone band with a silent detector: its gain is the static gain alone, which
// changes at the very sample of its event, while the band filter picks the gain
// up only at its coefficient checks, one per maximum block.
TEST(MidSideExtractStage, StaticGainIsSampleAccurateAndBandGainFollowsTheChecks)
{
    const double rate = 48000.0;
    const int64_t maxBlock = 256;
    qmvtest::StageRunner runner(std::make_unique<ExtractFilterCell>());
    runner.prepare(rate, maxBlock);
    auto& cell = runner.stageAs<ExtractFilterCell>();
    const double initial[] = { 2, 1000, 1, 0, 10, 100, 1, 0.4, -1 };
    cell.updateTime(0.0);
    cell.setParamsFromList(initial, 9);

    const size_t length = 2048;
    const int eventBlock = 17; // blocks of 64: the block starting at sample 1088
    const int64_t eventOffset = 12;
    const Channels input = { qmvtest::makeNoise(length, 9), std::vector<double>(length, 0.0) };
    const Channels output = runner.run(input, 2, BlockPattern::fixed(64), [&](int block, int64_t) {
        if (block != eventBlock)
            return;
        const double louder[] = { 2, 1000, 1, 0, 10, 100, 1, 6.0, -1 };
        cell.updateTime(runner.getEngine().getCurrentTime() + 1000.0 * static_cast<double>(eventOffset) / rate);
        cell.setParamsFromList(louder, 8);
    });

    const size_t eventSample = static_cast<size_t>(eventBlock * 64 + eventOffset);
    for (size_t i = 0; i < length; ++i)
        ASSERT_NEAR(output[1][i], std::pow(10.0, (i < eventSample ? 0.4 : 6.0) / 20.0), 1e-12) << i;

    // The band filter reads the gain once per patch block (512 samples at 48 kHz),
    // counted from the preparation, not once per maximum block: the louder gain
    // from sample 1100 is taken at 1536.
    const size_t checkInterval = 512;
    std::vector<double> expected(length);
    Runtime::BiquadState state;
    for (size_t check = 0; check < length; check += checkInterval)
    {
        const Runtime::BiquadCoefficients coefficients =
            Runtime::computeFilterCoefficients(1000.0, 1.0, output[1][check], 4.0, 6.283185307179586 / rate);
        state.run(input[0].data() + check, expected.data() + check, checkInterval, coefficients);
    }
    for (size_t i = 0; i < length; ++i)
        ASSERT_NEAR(output[0][i], expected[i], 1e-12) << i;
}

// The band filter runs beside the detector filter up to its first check in a block: whatever the
// blocks, the gain (on a noisy detector) is the same, and the band is the recursion whose
// coefficients are taken from that gain at every check (each 512 samples at 48 kHz).
TEST(MidSideExtractStage, BandAndDetectorGiveTheSameWhateverTheBlocks)
{
    const double rate = 48000.0;
    const size_t length = 6000;
    Channels input = { qmvtest::makeNoise(length, 51), qmvtest::makeNoise(length, 52) };
    for (double& x : input[1])
        x *= 2.0;
    const double settings[] = { 2, 1000, 1, -20, 1, 50, 4, 0, -1 };
    const BlockPattern patterns[] = { BlockPattern::fixed(1), BlockPattern::fixed(32), BlockPattern::fixed(512),
                                      BlockPattern::seededRandom(6, 0, 512) };
    Channels reference;
    for (const BlockPattern& pattern : patterns)
    {
        qmvtest::StageRunner runner(std::make_unique<ExtractFilterCell>());
        runner.prepare(rate, 512);
        auto& cell = runner.stageAs<ExtractFilterCell>();
        cell.updateTime(0.0);
        cell.setParamsFromList(settings, 9);
        const Channels output = runner.run(input, 2, pattern);
        if (reference.empty())
            reference = output;
        double largest = 0.0;
        for (size_t i = 0; i < length; ++i)
            largest = std::max(largest, std::abs(output[1][i] - reference[1][i]));
        EXPECT_LE(largest, 1e-12) << "gain";

        std::vector<double> expected(length);
        Runtime::BiquadState state;
        for (size_t check = 0; check < length; check += 512)
        {
            const Runtime::BiquadCoefficients coefficients =
                Runtime::computeFilterCoefficients(1000.0, 1.0, output[1][check], 4.0, 6.283185307179586 / rate);
            state.run(input[0].data() + check, expected.data() + check, std::min<size_t>(512, length - check),
                      coefficients);
        }
        largest = 0.0;
        for (size_t i = 0; i < length; ++i)
            largest = std::max(largest, std::abs(output[0][i] - expected[i]));
        EXPECT_LE(largest, 1e-12) << "band";
    }
    double smallest = 1.0;
    for (double g : reference[1])
        smallest = std::min(smallest, g);
    EXPECT_LT(smallest, 0.7) << "the detector should reduce the gain";
}

// Two bands run side by side give what each gives run on its own, bit for bit: with their checks
// together and apart, gain outputs connected or not, both gain computers steady (their envelopes
// side by side), one or both ramping, through static-gain steps, in blocks of any length.
TEST(MidSideExtractStage, BandsSideBySideGiveWhatTheyGiveOneAfterTheOther)
{
    struct Case
    {
        const char* what;
        int64_t secondAhead; // samples the second band runs alone first, so its checks fall apart
        bool gainsConnected;
        BlockPattern blocks;
        bool onlyFirstChanges; // the second band's gain computer stays steady through the change
    };
    const Case cases[] = {
        { "checks together", 0, false, BlockPattern::fixed(512), false },
        { "together, checks inside blocks", 0, false, BlockPattern::seededRandom(6, 1, 512), false },
        { "together, gains connected", 0, true, BlockPattern::seededRandom(4, 1, 512), true },
        { "checks apart", 77, false, BlockPattern::seededRandom(5, 1, 512), true },
        { "apart, gains connected", 200, true, BlockPattern::fixed(64), false },
    };
    const double firstSettings[] = { 0, 300, 0.7, -30, 1, 50, 4, 2, -1 };
    const double secondSettings[] = { 1, 5000, 1, -26, 3, 6, 15, 0.4, -1 };
    const double firstLater[] = { 2, 1200, 2, -40, 0.5, 30, 8, -3, -0.5 };
    const double secondLater[] = { 1, 4000, 1.5, -20, 10, 80, 3, 1.5, -1 };
    const int64_t length = 8000;
    const Channels bands = { qmvtest::makeNoise(length, 61), qmvtest::makeNoise(length, 62) };
    Channels detectors = { qmvtest::makeNoise(length, 63), qmvtest::makeNoise(length, 64) };
    for (auto& detector : detectors)
        for (double& x : detector)
            x *= 3.0;
    for (const Case& c : cases)
    {
        std::unique_ptr<StageRunner> runners[4]; // side by side: 0, 1; one after the other: 2, 3
        for (int k = 0; k < 4; ++k)
        {
            runners[k] = std::make_unique<StageRunner>(std::make_unique<ExtractFilterCell>());
            runners[k]->prepare(48000.0, 512);
        }
        auto cell = [&](int k) -> ExtractFilterCell& { return runners[k]->stageAs<ExtractFilterCell>(); };
        auto send = [&](const double* first, const double* second) {
            for (int k = 0; k < 4; ++k)
            {
                cell(k).updateTime(runners[k]->getEngine().getCurrentTime());
                cell(k).setParamsFromList(k % 2 == 0 ? first : second, 9);
            }
        };
        send(firstSettings, secondSettings);

        // Per form: band output and gain of the first band, then of the second.
        Channels sideBySide(4, std::vector<double>(length)), oneAfterOther(4, std::vector<double>(length));
        for (Channels* out : { &sideBySide, &oneAfterOther })
        {
            const double* ins[2] = { bands[1].data(), detectors[1].data() };
            double* outs[2] = { (*out)[2].data(), (*out)[3].data() };
            cell(out == &sideBySide ? 1 : 3).process(ins, 2, outs, 2, c.secondAhead);
        }

        std::vector<double> work[2] = { std::vector<double>(512), std::vector<double>(512) };
        bool changed = false;
        int64_t start = c.secondAhead;
        for (int64_t n : c.blocks.sizesFor(length - c.secondAhead))
        {
            if (start >= 4000 && !changed)
            {
                send(firstLater, c.onlyFirstChanges ? secondSettings : secondLater);
                changed = true;
            }
            for (Channels* out : { &sideBySide, &oneAfterOther })
            {
                const auto at = [&](int signal) { return (*out)[static_cast<size_t>(signal)].data() + start; };
                const ExtractFilterCell::BandSignals first { bands[0].data() + start, detectors[0].data() + start,
                                                            at(0), c.gainsConnected ? at(1) : nullptr,
                                                            work[0].data() };
                const ExtractFilterCell::BandSignals second { bands[1].data() + start, detectors[1].data() + start,
                                                             at(2), c.gainsConnected ? at(3) : nullptr,
                                                             work[1].data() };
                if (out == &sideBySide)
                {
                    ExtractFilterCell::processSideBySide(cell(0), first, cell(1), second, n);
                    continue;
                }
                for (auto [k, band] : { std::pair { 2, &first }, std::pair { 3, &second } })
                {
                    const double* ins[2] = { band->band, band->detector };
                    double* outs[2] = { band->output, band->gain };
                    cell(k).process(ins, 2, outs, 2, n);
                }
            }
            start += n;
        }
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(sideBySide[static_cast<size_t>(k)], oneAfterOther[static_cast<size_t>(k)])
                << c.what << ", signal " << k;
        const auto smallest = *std::min_element(oneAfterOther[3].begin() + 5000, oneAfterOther[3].end());
        if (c.gainsConnected)
        {
            EXPECT_LT(smallest, 0.9) << c.what << ": the detector should reduce the gain";
        }
        EXPECT_GT(qmvtest::rms(oneAfterOther[2]), 0.05) << c.what;
    }
}

// With its gain outputs left unconnected the stage computes the gain curve only
// where the band filters read it; the audio is the same as with them connected
// (which runs the curve on every sample), through ramps, a static-gain step and
// blocks of any length.
TEST(MidSideExtractStage, UnconnectedGainOutputsLeaveTheAudioAsItIs)
{
    const double rate = 44100.0;
    const size_t length = 20000;
    const Channels input = { qmvtest::makeNoise(length, 3), qmvtest::makeNoise(length, 4) };
    const std::vector<double> quiet = { 2, 1, 1, 4800, 1, -26, 3, 6, 15, 0.4, -1, 1, 6700, 1, -26, 1, 5, 15, 0.9, -1 };
    const std::vector<double> loud = { 2, 2, 0, 300, 0.7, -40, 1, 50, 4, 3, -1, 2, 2500, 2, -30, 2, 40, 8, -2, -0.5 };
    const BlockPattern blocks = BlockPattern::seededRandom(17, 1, 700);
    Channels outputs[2];
    for (const int64_t numOutputs : { 4, 2 })
    {
        auto runner = makeStage(rate, 700);
        sendStageList(*runner, quiet);
        outputs[numOutputs == 4 ? 0 : 1] = runner->run(input, numOutputs, blocks, [&](int block, int64_t first) {
            if (block > 0 && first >= 9000 && first < 9700)
                sendStageList(*runner, loud);
        });
    }
    for (int c = 0; c < 2; ++c)
        for (size_t i = 0; i < length; ++i)
            ASSERT_NEAR(outputs[1][c][i], outputs[0][c][i], 1e-12) << c << " " << i;
    EXPECT_GT(qmvtest::rms(outputs[0][0]), 0.1);
}

namespace
{

// A lone low band whose detector sees a constant 0.5, with an attack so short
// that the envelope sits on the overshoot: the level is 0.5 itself, so the gain
// reads the ramped ratio directly, gain dB = 0.4 - (20 log10 0.5 + 26) (1 - 1/ratio).
class SettledExtractBand : public ::testing::Test
{
protected:
    static constexpr double rate = 44100.0;
    static constexpr int64_t block = 64;

    void SetUp() override
    {
        runner = std::make_unique<StageRunner>(std::make_unique<ExtractFilterCell>());
        runner->prepare(rate, block);
        const double settings[] = { 0, 1000, 1, -26, 0.001, 100, 1, 0.4, -1 };
        send(settings, 9, 0);
        run(4410);
    }

    ExtractFilterCell& cell() { return runner->stageAs<ExtractFilterCell>(); }

    void send(const double* items, uint64_t count, int64_t offset)
    {
        cell().updateTime(runner->getEngine().getCurrentTime() + 1000.0 * static_cast<double>(offset) / rate);
        cell().setParamsFromList(items, count);
    }

    // The gain (output 2) over `length` samples; `before` runs ahead of block `atBlock`.
    std::vector<double> run(size_t length, int atBlock = -1, const std::function<void()>& before = {})
    {
        const Channels input = { std::vector<double>(length, 0.0), std::vector<double>(length, 0.5) };
        return runner->run(input, 2, BlockPattern::fixed(block), [&](int index, int64_t) {
            if (index == atBlock && before)
                before();
        })[1];
    }

    static double expectedGain(double ratio)
    {
        const double overshootDb = 20.0 * std::log10(0.5) + 26.0;
        return std::pow(10.0, (0.4 - overshootDb * (1.0 - 1.0 / ratio)) / 20.0);
    }

    std::unique_ptr<StageRunner> runner;
};

} // namespace

TEST_F(SettledExtractBand, RatioChangeRampsLinearlyOverTenMilliseconds)
{
    const std::vector<double> before = run(256);
    for (double g : before)
        ASSERT_NEAR(g, expectedGain(1.0), 1e-9);

    // The new ratio arrives 10 samples into block 3 and ramps over 441 samples.
    const int64_t offset = 10;
    const size_t event = static_cast<size_t>(3 * block + offset);
    const double steeper[] = { 0, 1000, 1, -26, 0.001, 100, 15 };
    const std::vector<double> gain = run(1024, 3, [&] { send(steeper, 7, offset); });
    for (size_t i = 0; i < gain.size(); ++i)
    {
        const double ramped = i < event ? 1.0 : 1.0 + 14.0 * std::min(1.0, static_cast<double>(i - event) / 441.0);
        ASSERT_NEAR(gain[i], expectedGain(ramped), 1e-9) << i;
    }
    EXPECT_NEAR(20.0 * std::log10(gain.back()), -18.247, 1e-3);
}

TEST_F(SettledExtractBand, ItemsThatAreNotFiniteKeepTheirValues)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double broken[] = { nan, nan, inf, nan, -inf, nan, inf, nan, nan };
    send(broken, 9, 0);
    EXPECT_EQ(cell().getBandMode(), 5);
    EXPECT_EQ(cell().getBandFrequency(), 1000.0);
    EXPECT_EQ(cell().getBandQ(), 1.0);
    EXPECT_EQ(cell().getStaticGainDb(), 0.4);
    EXPECT_EQ(cell().getReductionScale(), -1.0);

    const double steeper[] = { 0, 1000, 1, -26, 0.001, 100, 15 };
    send(steeper, 7, 0);
    const std::vector<double> gain = run(2048);
    EXPECT_NEAR(gain.back(), expectedGain(15.0), 1e-9);
}

// The output chain's two stages in series ("p_obj-68" into "p_obj-86"), the first's envelopes
// finishing beside the second's, against each stage's own blocks one after the other: blocks of
// random lengths (checks inside blocks), a list that starts ramps half way, a list with one output
// rebuilt and one not (nothing is then left over), and a mono stage list.
TEST(MidSideExtractStage, TwoStagesInSeriesGiveWhatTheyGiveOneAfterTheOther)
{
    const std::vector<double> first = { 2, 1, 1, 4800, 1, -26, 3, 6, 15, 0.4, -1, 1, 6700, 1, -26, 1, 5, 15, 0.9, -1 };
    const std::vector<double> second = { 2, 1, 1, 4500, 1, -26, 3, 6, 17.5, 0.5, -1, 1, 6500, 1, -26, 1, 5, 17.5, 1.1, -1 };
    struct Change
    {
        const char* what;
        std::vector<double> firstLater, secondLater;
    };
    const Change changes[] = {
        { "ramps", { 2, 1, 1, 3000, 1, -40, 1, 20, 8, -1, -1, 0, 200, 1, -30, 2, 9, 4, 0.5, -1 }, second },
        { "one output rebuilt", first, { 2, 2, 1, 5000, 1, -20, 3, 6, 15, 0.4, -1, 1, 6000, 1, -26, 1, 5, 15, 0.9, -1 } },
        { "left/right", { 1, 1, 1, 4800, 1, -26, 3, 6, 15, 0.4, -1, 1, 6700, 1, -26, 1, 5, 15, 0.9, -1 }, second },
    };
    const int64_t length = 12000;
    const Channels input = { qmvtest::makeNoise(length, 71), qmvtest::makeNoise(length, 72) };
    for (const Change& change : changes)
    {
        std::unique_ptr<StageRunner> alone[2], series[2];
        for (int k = 0; k < 2; ++k)
            for (auto* runner : { &alone[k], &series[k] })
            {
                *runner = makeStage(48000.0, 512);
                sendStageList(**runner, k == 0 ? first : second);
            }
        // Per form: the first stage's outputs, then the second's.
        Channels apart(4, std::vector<double>(length)), inSeries(4, std::vector<double>(length));
        bool changed = false;
        int64_t at = 0;
        for (int64_t n : BlockPattern::seededRandom(9, 1, 512).sizesFor(length))
        {
            if (at >= length / 2 && !changed)
            {
                for (auto* runners : { &alone, &series })
                {
                    sendStageList(*(*runners)[0], change.firstLater);
                    sendStageList(*(*runners)[1], change.secondLater);
                }
                changed = true;
            }
            const auto offset = static_cast<size_t>(at);
            const double* in[2] = { input[0].data() + offset, input[1].data() + offset };
            for (Channels* out : { &apart, &inSeries })
            {
                const double* between[2] = { (*out)[0].data() + offset, (*out)[1].data() + offset };
                double* firstOut[4] = { (*out)[0].data() + offset, (*out)[1].data() + offset, nullptr, nullptr };
                double* secondOut[4] = { (*out)[2].data() + offset, (*out)[3].data() + offset, nullptr, nullptr };
                if (out == &apart)
                {
                    alone[0]->processBlock(in, 2, firstOut, 4, n);
                    alone[1]->processBlock(between, 2, secondOut, 4, n);
                    continue;
                }
                MidSideExtractStage* stages[2] = { &series[0]->stageAs<MidSideExtractStage>(),
                                                   &series[1]->stageAs<MidSideExtractStage>() };
                const double* const* ins[2] = { in, between };
                double* const* outs[2] = { firstOut, secondOut };
                MidSideExtractStage::processInSeries(stages, ins, outs, n);
            }
            at += n;
        }
        for (size_t k = 0; k < 4; ++k)
            EXPECT_EQ(inSeries[k], apart[k]) << change.what << ", signal " << k;
        EXPECT_GT(qmvtest::rms(apart[2]), 0.05) << change.what;
    }
}
