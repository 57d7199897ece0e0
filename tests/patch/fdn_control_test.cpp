// The network's control subtree: what each stored "c[2]" list sets (range ends,
// delays, loop filters, input filter, direct-path filter), worked out here from
// the scaling rule and the filter designs, and the order in which it is sent.
#include "fdn_rig.h"
#include "patch/harness/SignalAnalysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace
{

using fdntest::ControlValues;
using fdntest::controlValuesFor;
using fdntest::FdnRig;
using fdntest::spreadMs;
using fdntest::storedContourLists;

double responseDb(const Runtime::BiquadCoefficients& c, double frequency, double rate)
{
    return qmvtest::biquadMagnitudeDb(c.values, frequency, rate);
}

// Loop-filter gain at 0 Hz for a line of `lengthMs` under decay value a.
double lineGainDb(double lengthMs, double a)
{
    return (lengthMs / a) / -16.0;
}

class FdnStoredLists : public ::testing::TestWithParam<int>
{
};

TEST_P(FdnStoredLists, RangeEndsAndDelaysFollowTheScalingRule)
{
    const int contour = GetParam();
    const auto& items = storedContourLists()[static_cast<size_t>(contour)];
    const double rate = 48000;
    FdnRig rig(rate, 512, { items });
    rig.deliverStartClocks();

    const ControlValues v = controlValuesFor(items[2], items[3]);
    EXPECT_NEAR(v.m, 2.0, 1e-12);
    EXPECT_LE(v.x, 2.5);
    EXPECT_EQ(v.o, 0.0);

    auto& controls = rig.fdn().getFilterControlB();
    EXPECT_NEAR(controls.getControlCell().getDecayValue(), v.a, 1e-12);
    EXPECT_NEAR(controls.getControlCell().getClippedProduct(), v.x, 1e-12);
    auto& lengths = controls.getDelayLengthCell();
    EXPECT_NEAR(lengths.getLowA(), v.e, 1e-9);
    EXPECT_NEAR(lengths.getHighA(), v.f, 1e-9);
    EXPECT_NEAR(lengths.getLowB(), v.g, 1e-9);
    EXPECT_NEAR(lengths.getHighB(), v.h, 1e-9);

    for (int k = 1; k <= 8; ++k)
    {
        const double inputMs = spreadMs(v.e, v.f, k);
        const double loopMs = spreadMs(v.g, v.h, k);
        EXPECT_NEAR(rig.fdn().getInputBank().getRequestedDelay(k - 1), inputMs * 0.001 * rate, 1e-7) << k;
        EXPECT_NEAR(rig.fdn().getLoopBank().getRequestedDelay(k - 1), loopMs * 0.001 * rate, 1e-7) << k;
        EXPECT_NEAR(controls.getLineDecayCell().getLookupTable()[static_cast<uint64_t>(k - 1)], loopMs, 1e-9);
    }
}

// Line k's loop filter: G_k dB at 0 Hz and 2 G_k - 6 dB at Nyquist, G_k from its loop length.
TEST_P(FdnStoredLists, LoopFiltersGiveTheLineGainAtZeroAndTwiceItLessSixAtNyquist)
{
    const int contour = GetParam();
    const auto& items = storedContourLists()[static_cast<size_t>(contour)];
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        FdnRig rig(rate, 512, { items });
        rig.deliverStartClocks();
        const ControlValues v = controlValuesFor(items[2], items[3]);
        for (int k = 1; k <= 8; ++k)
        {
            const double g = lineGainDb(spreadMs(v.g, v.h, k), v.a);
            const auto& c = rig.fdn().getLoopFilter().getLineCoefficients(k - 1);
            EXPECT_NEAR(responseDb(c, 0.0, rate), g, 1e-6) << "line " << k;
            EXPECT_NEAR(responseDb(c, rate / 2, rate), 2 * g - 6, 1e-6) << "line " << k;
            EXPECT_TRUE(qmvtest::biquadIsStable(c.values));
        }
    }
}

// Level and tilt give the band list [L + T, -0.12 w, 0, 0.12 w]; both shelves turn
// at 1000 Hz, so the input filter has L + T - 0.12 w at 0 Hz, L + T at 1 kHz and
// L + T + 0.12 w at Nyquist.
TEST_P(FdnStoredLists, InputFilterFollowsLevelAndTilt)
{
    const int contour = GetParam();
    const auto& items = storedContourLists()[static_cast<size_t>(contour)];
    const double rate = 48000;
    FdnRig rig(rate, 512, { items });
    rig.deliverStartClocks();

    const double level = 20.0 * std::log10((1.0 + 0.01 * items[0]) * (1.0 + 0.01 * items[0]));
    const double tilt = items[1];
    const double p0 = level - 0.057 * std::fabs(tilt);
    const Runtime::list& bands = rig.fdn().getFilterControlA().getBandList();
    EXPECT_NEAR(bands[0], p0, 1e-12);
    EXPECT_NEAR(bands[1], -0.12 * tilt, 1e-12);
    EXPECT_EQ(bands[2], 0.0);
    EXPECT_NEAR(bands[3], 0.12 * tilt, 1e-12);

    const auto& c = rig.fdn().getInputFilter().getCoefficients();
    EXPECT_NEAR(responseDb(c, 0.0, rate), p0 - 0.12 * tilt, 1e-6);
    EXPECT_NEAR(responseDb(c, 1000.0, rate), p0, 1e-6);
    EXPECT_NEAR(responseDb(c, rate / 2, rate), p0 + 0.12 * tilt, 1e-6);
    // Every stored list has a negative tilt: a shelf falling towards high frequencies.
    EXPECT_GT(responseDb(c, 100.0, rate), responseDb(c, 10000.0, rate));
}

// The list's first computation runs with item 2 still at its start value 50:
// x = a(50) * m(100) is above 2.5, so the direct path gets the shelf
// [-6t, 0, -3 - 3t, -6 - 3t] with t = (x - 2.5) / 3; the second computation
// (x <= 2.5) leaves it alone.
TEST_P(FdnStoredLists, DirectPathFilterComesFromTheFirstComputationOfTheFirstList)
{
    const int contour = GetParam();
    const auto& items = storedContourLists()[static_cast<size_t>(contour)];
    const double rate = 48000;
    FdnRig rig(rate, 512, { items });
    rig.deliverStartClocks();

    const ControlValues first = controlValuesFor(50, items[3]);
    ASSERT_GT(first.x, 2.5);
    const double t = (first.x - 2.5) / 3.0;
    EXPECT_EQ(rig.fdn().getFilterControlB().getControlCell().getComputationCount(), 2);

    const auto& c = rig.fdn().getDirectFilter().getCoefficients();
    EXPECT_NEAR(responseDb(c, 0.0, rate), -6.0 * t, 1e-6);
    EXPECT_NEAR(responseDb(c, rate / 2, rate), -6.0 - 9.0 * t, 1e-6);
    // Between the 250 Hz and 4000 Hz corners it approaches -3 - 9t.
    EXPECT_NEAR(responseDb(c, 1000.0, rate), -3.0 - 9.0 * t, 1.5);
}

INSTANTIATE_TEST_SUITE_P(Contour, FdnStoredLists, ::testing::Values(0, 1, 2));

TEST(FdnControl, ChangingContourLaterLeavesTheDirectPathAsItWas)
{
    FdnRig rig(48000, 512, { storedContourLists()[1] });
    rig.deliverStartClocks();
    const Runtime::BiquadCoefficients before = rig.fdn().getDirectFilter().getCoefficients();
    for (int contour : { 0, 2, 1 })
    {
        const auto& items = storedContourLists()[static_cast<size_t>(contour)];
        // Both computations of the new list run with x <= 2.5.
        EXPECT_LE(controlValuesFor(storedContourLists()[1][2], items[3]).x, 2.5);
        rig.fdn().setFilterControlsFromList(fdntest::toList(items), rig.engine().getCurrentTime());
        for (size_t i = 0; i < 5; ++i)
            EXPECT_EQ(rig.fdn().getDirectFilter().getCoefficients().values[i], before.values[i]);
    }
}

TEST(FdnControl, TopOfTheRangeSetsTheOffsetAndTheDirectPathShelf)
{
    const double rate = 48000;
    FdnRig rig(rate, 512, { { -39, -20, 100, 100 } });
    rig.deliverStartClocks();
    const auto& cell = rig.fdn().getFilterControlB().getControlCell();
    EXPECT_EQ(cell.getClippedProduct(), 5.5);
    EXPECT_EQ(cell.getOffset(), 30.0);
    const double expectedGains[4] = { -6, 0, -6, -9 };
    for (uint64_t i = 0; i < 4; ++i)
        EXPECT_NEAR(cell.getGainList()[i], expectedGains[i], 1e-12);
    const double expectedRanges[4] = { 80, 205, 180, 330 };
    for (uint64_t i = 0; i < 4; ++i)
        EXPECT_NEAR(cell.getRangeList()[i + 2], expectedRanges[i], 1e-9);
    const auto& c = rig.fdn().getDirectFilter().getCoefficients();
    EXPECT_NEAR(responseDb(c, 0.0, rate), -6.0, 1e-6);
    EXPECT_NEAR(responseDb(c, rate / 2, rate), -15.0, 1e-6);
}

TEST(FdnControl, BottomOfTheRangeClipsAndAnOffsetMessageShiftsEveryEnd)
{
    FdnRig rig(48000, 512, { { -39, -20, 0, 0 } });
    rig.deliverStartClocks();
    auto& cell = rig.fdn().getFilterControlB().getControlCell();
    EXPECT_EQ(cell.getClippedProduct(), 0.0625);
    const double bottom[4] = { 1, 5, 1, 50 };
    for (uint64_t i = 0; i < 4; ++i)
        EXPECT_NEAR(cell.getRangeList()[i + 2], bottom[i], 1e-12);

    // Messages reach the cell through the network; the offset box applies while x <= 2.5.
    const double now = rig.engine().getCurrentTime();
    rig.fdn().processNumMessage(hashString("listin"), hashString("FDN/p_obj-95/p_obj-27/message_obj-146"), now, 12);
    rig.fdn().processNumMessage(hashString("valin"), hashString("FDN/p_obj-95/p_obj-27/number_obj-29"), now, 0);
    for (uint64_t i = 0; i < 4; ++i)
        EXPECT_NEAR(cell.getRangeList()[i + 2], bottom[i] + 12, 1e-12);
}

TEST(FdnControl, NumberBoxFormatsTruncateAndClamp)
{
    FdnRig rig(48000, 512, {});
    rig.deliverStartClocks();
    auto& cell = rig.fdn().getFilterControlB().getControlCell();
    const auto boxId = hashString("FDN/p_obj-95/p_obj-27/number_obj-29");
    const auto formatTag = hashString("format");
    rig.fdn().processNumMessage(formatTag, boxId, 0, 0);
    rig.fdn().processNumMessage(hashString("valin"), boxId, 0, 37.9);
    EXPECT_EQ(cell.getBoxValue29(), 37.0);
    rig.fdn().processNumMessage(formatTag, boxId, 0, 9);
    EXPECT_EQ(cell.getBoxFormat29(), 6);
    rig.fdn().processNumMessage(formatTag, boxId, 0, -1);
    EXPECT_EQ(cell.getBoxFormat29(), 0);
}

TEST(FdnFilterControlA, LevelMapping)
{
    struct LevelCase
    {
        int64_t format;
        double value;
        double stored;
        double levelDb;
    };
    const LevelCase cases[] = {
        { 6, 0, 0, 0 },           { 6, -50, -50, 20 * std::log10(0.25) },
        { 6, -100, -100, -999 },  { 6, 10, 10, 0.9 },
        { 6, -150, -150, -13.5 }, { 0, -12.7, -12, 20 * std::log10(0.88 * 0.88) },
    };
    for (const LevelCase& c : cases)
    {
        FdnRig rig(48000, 512, {});
        rig.deliverStartClocks();
        auto& control = rig.fdn().getFilterControlA();
        const auto boxId = hashString("FDN/p_obj-43/number_obj-8");
        rig.fdn().processNumMessage(hashString("format"), boxId, 0, static_cast<double>(c.format));
        rig.engine().clearLogs();
        rig.fdn().processNumMessage(hashString("valin"), boxId, 0, c.value);
        EXPECT_EQ(control.getLevelBoxValue(), c.stored);
        EXPECT_NEAR(control.getLevelResult(), c.levelDb, 1e-12) << c.value;
        ASSERT_FALSE(rig.engine().getMessages().empty());
        EXPECT_EQ(rig.engine().getMessages()[0].tagText, "valout");
        EXPECT_EQ(rig.engine().getMessages()[0].number, c.stored);
    }
}

TEST(FdnFilterControlA, TiltTenGivesPlusMinusOnePointTwoAndCompensation)
{
    FdnRig rig(48000, 512, { { -50, 10 } });
    rig.deliverStartClocks();
    const Runtime::list& bands = rig.fdn().getFilterControlA().getBandList();
    EXPECT_NEAR(bands[0], 20 * std::log10(0.25) - 0.57, 1e-12);
    EXPECT_NEAR(bands[1], -1.2, 1e-12);
    EXPECT_NEAR(bands[3], 1.2, 1e-12);
}

// Passes the cell's coefficient lists on to the control and keeps a copy of each.
class RecordingReceiver final : public Runtime::CoefficientReceiver
{
public:
    explicit RecordingReceiver(Runtime::CoefficientReceiver& next) : next(next) {}

    std::vector<Runtime::BiquadCoefficients> received;

    void receiveCoefficients(Runtime::CoefficientCell& cell, const Runtime::list& coefficients) override
    {
        Runtime::BiquadCoefficients c;
        for (uint64_t i = 0; i < 5; ++i)
            c.values[i] = coefficients[i];
        received.push_back(c);
        next.receiveCoefficients(cell, coefficients);
    }

private:
    Runtime::CoefficientReceiver& next;
};

// The tilt box sets P3, then P1, then the compensation into P0, each sending the
// band list; the level box then sends it once more. Each list reaches the input
// filter, with P0 + P1 dB at 0 Hz and P0 + P3 dB at Nyquist, the items not yet
// set still holding the previous list's values.
TEST(FdnFilterControlA, EachListSendsFourBandListsInTheOrderOfItsBoxes)
{
    struct SequenceCase
    {
        std::vector<std::vector<double>> before; // lists routed at start-up
        std::vector<double> items;
    };
    const SequenceCase cases[] = { { {}, storedContourLists()[0] },
                                   { { storedContourLists()[1] }, storedContourLists()[0] },
                                   { { storedContourLists()[0] }, storedContourLists()[2] } };
    const double rate = 48000;
    auto level = [](double v) { return 20.0 * std::log10((1.0 + 0.01 * v) * (1.0 + 0.01 * v)); };
    for (const SequenceCase& c : cases)
    {
        FdnRig rig(rate, 512, c.before);
        rig.deliverStartClocks();
        double p0 = 0.0, p1 = 0.0, l = 0.0;
        if (!c.before.empty())
        {
            l = level(c.before.back()[0]);
            p0 = l - 0.057 * std::fabs(c.before.back()[1]);
            p1 = -0.12 * c.before.back()[1];
        }
        const double w = c.items[1];
        const double t = -0.057 * std::fabs(w);
        const double expected[4][2] = {
            { p0 + p1, p0 + 0.12 * w },
            { p0 - 0.12 * w, p0 + 0.12 * w },
            { l + t - 0.12 * w, l + t + 0.12 * w },
            { level(c.items[0]) + t - 0.12 * w, level(c.items[0]) + t + 0.12 * w },
        };

        auto& control = rig.fdn().getFilterControlA();
        RecordingReceiver recorder(control);
        control.getCell().setReceiver(&recorder);
        rig.fdn().setFilterControlsFromList(fdntest::toList(c.items), rig.engine().getCurrentTime());
        control.getCell().setReceiver(&control);

        ASSERT_EQ(recorder.received.size(), 4u);
        for (size_t i = 0; i < 4; ++i)
        {
            EXPECT_NEAR(responseDb(recorder.received[i], 0.0, rate), expected[i][0], 1e-6) << "list " << i + 1;
            EXPECT_NEAR(responseDb(recorder.received[i], rate / 2, rate), expected[i][1], 1e-6) << "list " << i + 1;
        }
        for (size_t i = 0; i < 5; ++i)
            EXPECT_EQ(rig.fdn().getInputFilter().getCoefficients().values[i], recorder.received[3].values[i]);
    }
}

// Before any "c[2]" list the loadbang designs every loop filter with decay value
// 0. The held line gain keeps the loop below unity there: -0.1 dB at 0 Hz.
TEST(FdnLineDecay, StartupDesignIsHeldBelowUnityGain)
{
    for (double rate : { 8000.0, 16000.0, 48000.0, 384000.0 })
    {
        FdnRig rig(rate, 512, {});
        rig.deliverStartClocks();
        for (int k = 1; k <= 8; ++k)
        {
            const auto& c = rig.fdn().getLoopFilter().getLineCoefficients(k - 1);
            const double held = Runtime::FdnLineDecayCell::maxLineGainDb;
            EXPECT_NEAR(responseDb(c, 0.0, rate), held, 1e-9) << rate;
            EXPECT_NEAR(responseDb(c, rate / 2, rate), 2 * held - 6, 1e-9) << rate;
            EXPECT_TRUE(qmvtest::biquadIsStable(c.values)) << rate;
        }
    }
}

// Below 17.8 kHz the 8000 Hz corner would reach Nyquist; it is held at 0.45 x rate,
// so the filters stay stable and keep their end gains.
TEST(FdnLineDecay, LowRatesKeepStableFiltersWithTheirEndGains)
{
    for (double rate : { 8000.0, 11025.0, 16000.0 })
    {
        FdnRig rig(rate, 512, { storedContourLists()[2] });
        rig.deliverStartClocks();
        EXPECT_NEAR(rig.fdn().getFilterControlB().getLineDecayCell().getUpperCornerConstant(),
                    std::tan(std::min(8000.0 / rate, 0.45) * 3.141592653589793), 1e-12);
        const ControlValues v = controlValuesFor(33, 100);
        for (int k = 1; k <= 8; ++k)
        {
            const auto& c = rig.fdn().getLoopFilter().getLineCoefficients(k - 1);
            const double g = lineGainDb(spreadMs(v.g, v.h, k), v.a);
            EXPECT_TRUE(qmvtest::biquadIsStable(c.values));
            EXPECT_NEAR(responseDb(c, 0.0, rate), g, 1e-6);
            EXPECT_NEAR(responseDb(c, rate / 2, rate), 2 * g - 6, 1e-6);
        }
        EXPECT_TRUE(qmvtest::biquadIsStable(rig.fdn().getDirectFilter().getCoefficients().values));
    }
}

std::vector<std::string> messageTexts(const qmvtest::FakeEngine& engine)
{
    std::vector<std::string> texts;
    for (const auto& message : engine.getMessages())
        texts.push_back(message.tagText + " " + message.objectText);
    return texts;
}

TEST(FdnControlOrder, ObjectInitialisationAnnouncesTheBoxesInOrder)
{
    qmvtest::StageRunner runner(std::make_unique<Runtime::FeedbackDelayNetwork>());
    runner.stageAs<Runtime::FeedbackDelayNetwork>().initializeObjects();
    const std::vector<std::string> expected = {
        "setup FDN/p_obj-43/number_obj-8",
        "setup FDN/p_obj-43/number_obj-10",
        "setup FDN/p_obj-95/p_obj-27/number_obj-29",
        "setup FDN/p_obj-95/p_obj-27/number_obj-31",
        "listout FDN/p_obj-95/p_obj-27/message_obj-146",
    };
    EXPECT_EQ(messageTexts(runner.getEngine()), expected);
}

// A "c[2]" list sets item 3, item 2, item 1 and item 0, in this order.
TEST(FdnControlOrder, AListSetsItsBoxesFromTheLastItemToTheFirst)
{
    FdnRig rig(48000, 512, { storedContourLists()[0] });
    rig.deliverStartClocks();
    std::vector<std::pair<std::string, double>> values;
    for (const auto& message : rig.engine().getMessages())
        if (message.tagText == "valout")
            values.emplace_back(message.objectText, message.number);
    const std::vector<std::pair<std::string, double>> expected = {
        { "FDN/p_obj-95/p_obj-27/number_obj-31", 100 },
        { "FDN/p_obj-95/p_obj-27/number_obj-29", 5 },
        { "FDN/p_obj-43/number_obj-10", -30 },
        { "FDN/p_obj-43/number_obj-8", -55 },
    };
    EXPECT_EQ(values, expected);
}

// Within one computation the delay-length cell is served before the decay value,
// so the loop filters are designed from the new lengths. A single box change
// from CONTOUR 1 to item 2 = 33 shows it: old lengths would give other gains.
TEST(FdnControlOrder, LoopFiltersUseTheLengthsOfTheSameComputation)
{
    const double rate = 48000;
    FdnRig rig(rate, 512, { storedContourLists()[1] });
    rig.deliverStartClocks();
    const ControlValues before = controlValuesFor(8, 100);
    const ControlValues after = controlValuesFor(33, 100);
    rig.fdn().setFilterControlsFromList(fdntest::toList({ -39, -20, 33 }), 0);

    for (int k = 1; k <= 8; ++k)
    {
        const auto& c = rig.fdn().getLoopFilter().getLineCoefficients(k - 1);
        const double expected = lineGainDb(spreadMs(after.g, after.h, k), after.a);
        const double withOldLengths = lineGainDb(spreadMs(before.g, before.h, k), after.a);
        ASSERT_GT(std::fabs(expected - withOldLengths), 0.1);
        EXPECT_NEAR(responseDb(c, 0.0, rate), expected, 1e-6) << k;
    }
}

// The loadbang bangs the button, which repeats the computation 100 ms later; a
// change of rate fires it again: the banks keep their sample lengths until then.
TEST(FdnControlOrder, RepeatsOneHundredMillisecondsAfterStartupAndAfterARateChange)
{
    FdnRig rig(48000, 512, { storedContourLists()[1] });
    rig.deliverStartClocks();
    auto& cell = rig.fdn().getFilterControlB().getControlCell();
    const int afterStart = cell.getComputationCount();
    bool banged = false;
    for (const auto& message : rig.engine().getMessages())
        banged =
            banged || (message.tagText == "bangout" && message.objectText == "FDN/p_obj-95/p_obj-27/button_obj-17");
    EXPECT_TRUE(banged);

    rig.engine().deliverClocksUpTo(99.9);
    EXPECT_EQ(cell.getComputationCount(), afterStart);
    rig.engine().deliverClocksUpTo(100.0);
    EXPECT_GT(cell.getComputationCount(), afterStart);

    const ControlValues v = controlValuesFor(8, 100);
    const double oldDelay = rig.fdn().getLoopBank().getRequestedDelay(7);
    EXPECT_NEAR(oldDelay, spreadMs(v.g, v.h, 8) * 48.0, 1e-7);
    // Blocks keep the cell's time; a rate change after them repeats 100 ms after the last block.
    rig.render(fdntest::linesWith(48 * 512, 0, {}), qmvtest::BlockPattern::fixed(512));
    const double lastBlockTime = rig.engine().getCurrentTime() - 512 * 1000.0 / 48000.0;
    rig.runner.prepare(96000, 512);
    EXPECT_EQ(rig.fdn().getLoopBank().getRequestedDelay(7), oldDelay);
    rig.engine().deliverClocksUpTo(lastBlockTime + 99.9);
    EXPECT_EQ(rig.fdn().getLoopBank().getRequestedDelay(7), oldDelay);
    rig.engine().deliverClocksUpTo(lastBlockTime + 100.0);
    EXPECT_NEAR(rig.fdn().getLoopBank().getRequestedDelay(7), spreadMs(v.g, v.h, 8) * 96.0, 1e-7);
}

} // namespace
