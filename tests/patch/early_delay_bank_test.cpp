// The early delay bank at 48 kHz: where an impulse lands on each line, which
// input feeds which line, and the 50 ms crossfade when a new list arrives.
#include "patch/core/PatchRoutines.h"
#include "patch/harness/SignalAnalysis.h"
#include "patch/harness/StageRunner.h"
#include "patch/stages/early/EarlyDelayBank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{

using Runtime::EarlyDelayBank;

struct BankFixture
{
    qmvtest::StageRunner runner;

    explicit BankFixture(double rate = 48000, int64_t block = 512) : runner(std::make_unique<EarlyDelayBank>())
    {
        bank().initializeObjects();
        bank().allocateDataRefs();
        runner.prepare(rate, block);
    }

    EarlyDelayBank& bank() { return runner.stageAs<EarlyDelayBank>(); }

    void sendRange(double low, double high, double exponent)
    {
        bank().getGenerator().setRangeFromList(Runtime::makeList({ low, high, exponent }));
    }

    qmvtest::Channels run(const qmvtest::Channels& inputs, const std::function<void(int, int64_t)>& beforeBlock = {})
    {
        return runner.run(inputs, 8, qmvtest::BlockPattern::fixed(512), beforeBlock);
    }
};

struct LineCase
{
    int line;     // 1 to 8
    int input;    // 1 or 2
    double delay; // samples at 48 kHz for the CONTOUR 1 list [5, 30, 1.5]
};

// ms x 48 of 5 + 25 (i/7)^1.5, worked out by hand.
const LineCase contour1Lines[] = {
    { 1, 1, 240.0 },        { 2, 2, 304.793909659 }, { 3, 1, 423.264851597 }, { 4, 2, 576.67903065 },
    { 5, 1, 758.35127727 }, { 6, 2, 964.417932624 }, { 7, 1, 1192.27210262 }, { 8, 2, 1440.0 },
};

TEST(EarlyDelayBank, ImpulsesLandOnEachLineAtItsDelayFromItsOwnInput)
{
    for (int impulseInput : { 1, 2 })
    {
        BankFixture fixture;
        fixture.sendRange(5, 30, 1.5);
        const size_t length = 2048;
        qmvtest::Channels inputs(2, std::vector<double>(length, 0.0));
        inputs[size_t(impulseInput - 1)][0] = 1.0;
        const qmvtest::Channels outputs = fixture.run(inputs);

        for (const LineCase& c : contour1Lines)
        {
            SCOPED_TRACE(testing::Message() << "impulse on input " << impulseInput << ", line " << c.line);
            const std::vector<double>& out = outputs[size_t(c.line - 1)];
            if (c.input != impulseInput)
            {
                EXPECT_EQ(qmvtest::peakAbsolute(out), 0.0);
                continue;
            }
            // Linear interpolation splits the impulse over the two samples around the delay.
            const double whole = std::floor(c.delay);
            const double fraction = c.delay - whole;
            const size_t at = size_t(whole);
            EXPECT_EQ(qmvtest::firstNonZeroIndex(out), fraction < 1.0 - 1e-6 ? int64_t(at) : int64_t(at + 1));
            EXPECT_NEAR(out[at], 1.0 - fraction, 1e-8);
            EXPECT_NEAR(out[at + 1], fraction, 1e-8);
            EXPECT_NEAR(qmvtest::peakAbsolute(out, at + 2), 0.0, 0.0);
        }
    }
}

TEST(EarlyDelayBank, LineOneOfContourOneIsExactlyTwoHundredFortySamples)
{
    BankFixture fixture;
    fixture.sendRange(5, 30, 1.5);
    qmvtest::Channels inputs(2, std::vector<double>(1024, 0.0));
    inputs[0][0] = 1.0;
    const qmvtest::Channels outputs = fixture.run(inputs);
    for (size_t i = 0; i < outputs[0].size(); ++i)
        ASSERT_EQ(outputs[0][i], i == 240 ? 1.0 : 0.0) << i;
}

TEST(EarlyDelayBank, ANewListCrossfadesOverFiftyMilliseconds)
{
    // A ramp input makes every interpolated read exact: a tap of d samples reads n - d.
    BankFixture fixture;
    fixture.sendRange(5, 30, 1.5);
    const size_t length = 16384;
    const double slope = 1e-3;
    qmvtest::Channels inputs(2, std::vector<double>(length));
    for (size_t n = 0; n < length; ++n)
        inputs[0][n] = inputs[1][n] = slope * double(n);

    const int64_t changeAt = 4096;              // block boundary
    const int64_t secondChangeAt = 4096 + 1024; // inside the first fade
    const qmvtest::Channels outputs = fixture.run(inputs, [&](int, int64_t first) {
        if (first == changeAt)
            fixture.sendRange(3, 35, 1.3); // CONTOUR 2
        if (first == secondChangeAt)
            fixture.sendRange(6, 30, 1.0);
    });

    const int64_t rampLength = 2400; // 50 ms at 48 kHz
    struct Check
    {
        int line;
        double oldDelay;
        double newDelay;
        double thirdDelay;
    };
    const Check checks[] = {
        { 1, 240.0, 144.0, 288.0 },
        { 8, 1440.0, 1680.0, 1440.0 },
    };
    for (const Check& c : checks)
    {
        const std::vector<double>& out = outputs[size_t(c.line - 1)];
        EXPECT_NEAR(out[size_t(changeAt - 1)], slope * (double(changeAt - 1) - c.oldDelay), 1e-9);
        for (int64_t k : { int64_t(0), int64_t(1), int64_t(600), int64_t(1200), rampLength - 1, rampLength })
        {
            const double oldWeight = double(rampLength - k) / double(rampLength);
            const double n = double(changeAt + k);
            const double expected = slope * (n - (oldWeight * c.oldDelay + (1.0 - oldWeight) * c.newDelay));
            EXPECT_NEAR(out[size_t(changeAt + k)], expected, 1e-9) << "line " << c.line << ", k " << k;
        }
        // The list that came during the fade starts its own full fade when the first ends.
        const int64_t secondStart = changeAt + rampLength;
        for (int64_t k : { int64_t(1), int64_t(1200), rampLength })
        {
            const double oldWeight = double(rampLength - k) / double(rampLength);
            const double n = double(secondStart + k);
            const double expected = slope * (n - (oldWeight * c.newDelay + (1.0 - oldWeight) * c.thirdDelay));
            EXPECT_NEAR(out[size_t(secondStart + k)], expected, 1e-9) << "line " << c.line << ", second fade k " << k;
        }
    }
}

TEST(EarlyDelayBank, ShortListsLeaveTheOtherLinesAndTheDataRefsAreNamed)
{
    BankFixture fixture;
    fixture.sendRange(5, 30, 1.5);
    fixture.bank().setDelayTimesMs(Runtime::makeList({ 10, 11 }));
    EXPECT_DOUBLE_EQ(fixture.bank().getRequestedDelay(0), 480.0);
    EXPECT_DOUBLE_EQ(fixture.bank().getRequestedDelay(1), 528.0);
    EXPECT_DOUBLE_EQ(fixture.bank().getRequestedDelay(7), 1440.0);

    EXPECT_EQ(fixture.bank().getNumDataRefs(), 8);
    EXPECT_STREQ(fixture.bank().getDataRef(0)->getName(), "delaytilde_01_del_bufferobj");
    EXPECT_STREQ(fixture.bank().getDataRef(7)->getName(), "delaytilde_08_del_bufferobj");
    EXPECT_EQ(fixture.bank().getDataRef(8), nullptr);
    // Each line its own longest delay (line 1 25 ms, line 8 40 ms, at most) with 2 ms to spare,
    // and the room of a block of 512.
    EXPECT_EQ(fixture.bank().getLine(0).getMaxDelay(), 1296u);
    EXPECT_EQ(fixture.bank().getLine(0).getFrameCount(), 1296u + 512u + 1u);
    EXPECT_EQ(fixture.bank().getLine(7).getMaxDelay(), 2016u);
    EXPECT_EQ(fixture.bank().getLine(7).getFrameCount(), 2016u + 512u + 1u);
}

} // namespace
