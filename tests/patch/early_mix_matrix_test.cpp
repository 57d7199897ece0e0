// The early mix matrix: which line reaches which output (line 1 on both, -0.5
// on output 1), the shelf its control sets for the stored c[3] list (analytic
// response of the delivered coefficients), the control's arithmetic, silence
// before the first pack, and a prepare that keeps coefficients but clears history.
#include "patch/core/PatchRoutines.h"
#include "patch/harness/SignalAnalysis.h"
#include "patch/harness/StageRunner.h"
#include "patch/stages/early/EarlyMixMatrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{

using Runtime::EarlyMixControl;
using Runtime::EarlyMixMatrix;

struct MatrixFixture
{
    qmvtest::StageRunner runner;

    explicit MatrixFixture(double rate = 48000) : runner(std::make_unique<EarlyMixMatrix>())
    {
        runner.prepare(rate, 256);
    }

    EarlyMixMatrix& matrix() { return runner.stageAs<EarlyMixMatrix>(); }
    EarlyMixControl& control() { return matrix().getControl(); }

    qmvtest::Channels run(const qmvtest::Channels& inputs)
    {
        return runner.run(inputs, 2, qmvtest::BlockPattern::fixed(256));
    }
};

struct RoutingCase
{
    int line;
    double toOutput1;
    double toOutput2;
};

const RoutingCase routing[] = {
    { 1, -0.5, 1.0 }, { 2, 1.0, 0.0 }, { 3, 1.0, 0.0 }, { 4, 0.0, 1.0 },
    { 5, 1.0, 0.0 },  { 6, 0.0, 1.0 }, { 7, 0.0, 1.0 }, { 8, 1.0, 0.0 },
};

TEST(EarlyMixMatrix, EachLineReachesItsOutputsWithItsFactor)
{
    for (const RoutingCase& c : routing)
    {
        MatrixFixture fixture;
        // A pass-through filter, so the outputs are the sums themselves.
        fixture.matrix().setCoefficients(Runtime::makeList({ 1, 0, 0, 0, 0 }));
        qmvtest::Channels inputs(8, std::vector<double>(300, 0.0));
        inputs[size_t(c.line - 1)] = qmvtest::makeNoise(300, uint32_t(c.line));
        const qmvtest::Channels out = fixture.run(inputs);
        for (size_t i = 0; i < 300; ++i)
        {
            ASSERT_EQ(out[0][i], c.toOutput1 * inputs[size_t(c.line - 1)][i]) << "line " << c.line;
            ASSERT_EQ(out[1][i], c.toOutput2 * inputs[size_t(c.line - 1)][i]) << "line " << c.line;
        }
    }
}

TEST(EarlyMixMatrix, SilentUntilTheFirstPack)
{
    MatrixFixture fixture;
    qmvtest::Channels inputs;
    for (uint32_t line = 0; line < 8; ++line)
        inputs.push_back(qmvtest::makeNoise(1000, 40 + line));
    const qmvtest::Channels out = fixture.run(inputs);
    EXPECT_EQ(qmvtest::peakAbsolute(out[0]), 0.0);
    EXPECT_EQ(qmvtest::peakAbsolute(out[1]), 0.0);
}

TEST(EarlyMixMatrix, TheStoredContourListGivesTheThreeBandShelf)
{
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        MatrixFixture fixture(rate);
        fixture.control().setLevelAndTiltFromList(Runtime::makeList({ 0, 0 }));

        EXPECT_EQ(fixture.control().getPacksSent(), 4);
        EXPECT_EQ(fixture.control().getPackItem(0), -12.0);
        EXPECT_EQ(fixture.control().getPackItem(1), 0.0);
        EXPECT_TRUE(std::signbit(fixture.control().getPackItem(1))); // -0.12 x 0 is -0
        EXPECT_EQ(fixture.control().getPackItem(2), -3.0);
        EXPECT_EQ(fixture.control().getPackItem(3), -6.0);

        const double* c = fixture.matrix().getCoefficients().values;
        EXPECT_NEAR(qmvtest::biquadMagnitudeDb(c, 0.0, rate), -12.0, 1e-9) << rate;
        EXPECT_NEAR(qmvtest::biquadMagnitudeDb(c, 500.0, rate), -15.0, 0.1) << rate;
        EXPECT_NEAR(qmvtest::biquadMagnitudeDb(c, rate / 2.0, rate), -18.0, 1e-9) << rate;
        EXPECT_TRUE(qmvtest::biquadIsStable(c));

        // The filter in the signal path is the one the coefficients describe.
        qmvtest::Channels inputs(8, std::vector<double>(size_t(rate / 2), 0.0));
        inputs[1] = qmvtest::makeSine(500.0, rate, inputs[1].size());
        const qmvtest::Channels out = fixture.run(inputs);
        const double measured = qmvtest::magnitudeAtFrequency(out[0], 500.0, rate, size_t(rate / 10));
        EXPECT_NEAR(qmvtest::gainToDecibels(measured), qmvtest::biquadMagnitudeDb(c, 500.0, rate), 0.01);
    }
}

struct ControlCase
{
    std::vector<double> list; // [level, tilt] or [level]
    int packsSent;
    double pack[4];
};

TEST(EarlyMixControl, LevelAndTiltArithmetic)
{
    const ControlCase cases[] = {
        // Level -100: (1 - 1)^2 = 0, so -999 dB.
        { { -100, 0 }, 4, { -1011, 0, -3, -6 } },
        // Level -50: 20 log10(0.25) = -12.0411998266 dB.
        { { -50 }, 1, { -24.0411998266, 0, -3, -6 } },
        // Level 10 lies outside -100..0: 0.12 x 10.
        { { 10 }, 1, { -10.8, 0, -3, -6 } },
        // Tilt 10: low band -1.2, high band -4.8, trim -0.57.
        { { 0, 10 }, 4, { -12.57, -1.2, -3, -4.8 } },
        { { 0, -10 }, 4, { -12.57, 1.2, -3, -7.2 } },
        // An empty list does nothing.
        { {}, 0, { -12, 0, -3, -6 } },
    };
    for (const ControlCase& c : cases)
    {
        MatrixFixture fixture;
        Runtime::list values;
        for (double v : c.list)
            values.push(v);
        fixture.control().setLevelAndTiltFromList(values);
        EXPECT_EQ(fixture.control().getPacksSent(), c.packsSent);
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(fixture.control().getPackItem(k), c.pack[k], 1e-9) << "item " << k;
    }
}

// Records every coefficient list the cell delivers, in order.
struct CoefficientRecorder : Runtime::CoefficientReceiver
{
    std::vector<std::vector<double>> received;

    void receiveCoefficients(Runtime::CoefficientCell&, const Runtime::list& values) override
    {
        received.emplace_back(values.data, values.data + values.length);
    }
};

TEST(EarlyMixControl, ATwoItemListSendsTheTiltFirstThenTheLevelInFourPacks)
{
    // [level -50, tilt 10] from the start pack [-12, 0, -3, -6]. Each pack reaches
    // the cell, whose shelf has P0 + P1 dB at 0 Hz and P0 + P3 dB at Nyquist:
    //   high band 1.2 - 6 = -4.8         -> [-12, 0, -3, -4.8]
    //   low band -1.2                    -> [-12, -1.2, -3, -4.8]
    //   trim -0.57 into the overall      -> [-12.57, -1.2, -3, -4.8]
    //   level 20 log10(0.25) = -12.0412  -> [-24.6111998266, -1.2, -3, -4.8]
    // Level first would start at an overall of -24.04 dB instead.
    MatrixFixture fixture;
    CoefficientRecorder recorder;
    fixture.matrix().getCell().setReceiver(&recorder);
    fixture.control().setLevelAndTiltFromList(Runtime::makeList({ -50, 10 }));

    const double expectedDc[] = { -12.0, -13.2, -13.77, -25.8111998266 };
    const double expectedNyquist[] = { -16.8, -16.8, -17.37, -29.4111998266 };
    ASSERT_EQ(recorder.received.size(), 4u);
    for (size_t k = 0; k < 4; ++k)
    {
        ASSERT_EQ(recorder.received[k].size(), 5u);
        const double* c = recorder.received[k].data();
        EXPECT_NEAR(qmvtest::biquadMagnitudeDb(c, 0.0, 48000), expectedDc[k], 1e-9) << "pack " << k + 1;
        EXPECT_NEAR(qmvtest::biquadMagnitudeDb(c, 24000.0, 48000), expectedNyquist[k], 1e-9) << "pack " << k + 1;
    }
}

TEST(EarlyMixControl, TheTiltTrimStaysInTheOverallLevelWhenOnlyTheLevelChanges)
{
    MatrixFixture fixture;
    fixture.control().setInput1(10);  // trim -0.57
    fixture.control().setInput0(-50); // -12.0411998266
    EXPECT_NEAR(fixture.control().getPackItem(0), -12.0411998266 - 0.57 - 12.0, 1e-9);
    fixture.control().setInput1(0);
    EXPECT_NEAR(fixture.control().getPackItem(0), -12.0411998266 - 12.0, 1e-9);
}

TEST(EarlyMixMatrix, APrepareKeepsTheCoefficientsAndClearsTheFilterHistory)
{
    MatrixFixture fixture;
    fixture.control().setLevelAndTiltFromList(Runtime::makeList({ 0, 0 }));
    qmvtest::Channels inputs(8, std::vector<double>(512, 0.0));
    inputs[0] = qmvtest::makeNoise(512, 5);
    const qmvtest::Channels first = fixture.run(inputs);

    const Runtime::BiquadCoefficients before = fixture.matrix().getCoefficients();
    fixture.runner.prepare(48000, 256, true);
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(fixture.matrix().getCoefficients().values[k], before.values[k]);

    // From cleared history the same input gives the same output again.
    const qmvtest::Channels second = fixture.run(inputs);
    EXPECT_EQ(first, second);
}

TEST(EarlyMixMatrix, ARateChangeReEvaluatesTheKeptPackAndStartsTheFiltersAfresh)
{
    qmvtest::Channels inputs(8, std::vector<double>(2048, 0.0));
    inputs[1] = qmvtest::makeNoise(2048, 6);

    MatrixFixture moved(44100);
    moved.control().setLevelAndTiltFromList(Runtime::makeList({ 0, 0 }));
    moved.run(inputs);
    moved.runner.prepare(96000, 256);

    // The shelf of the same pack, now at 96 kHz.
    const double* c = moved.matrix().getCoefficients().values;
    EXPECT_NEAR(qmvtest::biquadMagnitudeDb(c, 0.0, 96000), -12.0, 1e-9);
    EXPECT_NEAR(qmvtest::biquadMagnitudeDb(c, 48000.0, 96000), -18.0, 1e-9);

    // Same output as a matrix that started at 96 kHz: no history carried over.
    MatrixFixture fresh(96000);
    fresh.control().setLevelAndTiltFromList(Runtime::makeList({ 0, 0 }));
    EXPECT_EQ(moved.run(inputs), fresh.run(inputs));
}

} // namespace
