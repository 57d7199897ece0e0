// The three line spread generators: the eight values each stored list (and the
// defaults) spreads over the lines, in the unit its bank takes, and the curve
// rules. Expected values are worked out by hand from low + (high - low) (i/7)^e.
#include "patch/core/PatchRoutines.h"
#include "patch/harness/StageRunner.h"
#include "patch/stages/early/LineSpreadGenerator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{

using Runtime::LineSpreadGenerator;
using Runtime::LineSpreadSettings;

// Runs a LineSpreadGenerator with a recording receiver in place of a bank, so a test can see both
// what was delivered and how many times. GeneratorFixture joins the two and prepares the
// generator; a test then triggers a spread by a direct call, a list, a clock or a bang. A spread
// arrives as one delivery of eight values, already converted for the bank, while getSourceValues
// gives the same curve before conversion. Deliveries pile up in order over the life of a fixture,
// so index 2 is the third spread.
struct RecordingReceiver : Runtime::LineValueReceiver
{
    std::vector<std::vector<double>> received;

    void receiveLineValues(LineSpreadGenerator&, const Runtime::list& values) override
    {
        // The values are copied out, so a recorded delivery stays as it was when later spreads
        // follow.
        received.emplace_back(values.data, values.data + values.length);
    }
};

// The receiver is declared before the runner and so is destroyed after it. The generator inside
// the runner is given the receiver's address, and reversing the members would leave it with a
// dangling pointer during destruction.
struct GeneratorFixture
{
    RecordingReceiver receiver;
    qmvtest::StageRunner runner;

    explicit GeneratorFixture(const LineSpreadSettings& settings)
        : runner(std::make_unique<LineSpreadGenerator>(settings))
    {
        // Connecting before prepare means a spread sent by prepare would be recorded too. The
        // tests that expect exactly one delivery, or none, therefore also prove that prepare sends
        // nothing.
        generator().setReceiver(&receiver);
        runner.prepare(48000, 64);
    }

    LineSpreadGenerator& generator() { return runner.stageAs<LineSpreadGenerator>(); }
};

enum class Kind
{
    Delays,
    Cutoffs,
    Gains
};

// The tables carry 12 significant digits.
double tableTolerance(double expected)
{
    // The error allowed grows with the value, about 1e-7 at 10000, because a fixed number of
    // digits leaves fewer decimals on a large number. The floor of 1 keeps it from shrinking to
    // zero for an expected 0, such as the last gain in dB.
    return 1e-11 * std::max(1.0, std::fabs(expected));
}

LineSpreadSettings settingsFor(Kind kind)
{
    switch (kind)
    {
        case Kind::Delays:
            return LineSpreadSettings::delayTimes();
        case Kind::Cutoffs:
            return LineSpreadSettings::filterCutoffs();
        default:
            return LineSpreadSettings::lineGains();
    }
}

struct SpreadCase
{
    const char* name;
    Kind kind;
    // Either empty or exactly three items, low, high and exponent: the test reads indexes 0 to 2
    // without checking the size.
    std::vector<double> range;  // empty: the load-time defaults
    std::vector<double> values; // before conversion: ms, Hz or dB
};

// To work out a new row, take i from 0 to 7. In the gain row from -7.7 to 0 with exponent 3, i = 1
// gives -7.7 + 7.7 / 343 = -7.67755102041. The ends need no power, as i = 0 gives low and i = 7
// gives high.
const SpreadCase spreadCases[] = {
    { "default delays",
      Kind::Delays,
      {},
      { 25, 25.9649460277, 27.5642201967, 29.5419671809, 31.8140859992, 34.3336331804, 37.0696947226, 40 } },
    { "c[6] CONTOUR 0 and 1",
      Kind::Delays,
      { 5, 30, 1.5 },
      { 5, 6.34987311789, 8.81801774161, 12.0141464719, 15.7989849431, 20.092040263, 24.839002138, 30 } },
    { "c[6] CONTOUR 2",
      Kind::Delays,
      { 3, 35, 1.3 },
      { 3, 5.54989634424, 9.27858127765, 13.6360447874, 18.4596805274, 23.6625316559, 29.1890142402, 35 } },
    { "default cut-offs", Kind::Cutoffs, {}, { 10000, 10000, 10000, 10000, 10000, 10000, 10000, 10000 } },
    { "c[5] CONTOUR 0 and 1", Kind::Cutoffs, { 5000, 1500, 1 }, { 5000, 4500, 4000, 3500, 3000, 2500, 2000, 1500 } },
    { "c[5] CONTOUR 2",
      Kind::Cutoffs,
      { 5500, 1700, 1 },
      { 5500, 4957.14285714, 4414.28571429, 3871.42857143, 3328.57142857, 2785.71428571, 2242.85714286, 1700 } },
    { "default gains", Kind::Gains, {}, { 1, 1, 1, 1, 1, 1, 1, 1 } },
    { "c[4] CONTOUR 0",
      Kind::Gains,
      { -7.7, 0, 3 },
      { -7.7, -7.67755102041, -7.52040816327, -7.09387755102, -6.26326530612, -4.89387755102, -2.85102040816, 0 } },
    { "c[4] CONTOUR 1 and 2",
      Kind::Gains,
      { -7, 0, 3 },
      { -7, -6.97959183673, -6.83673469388, -6.44897959184, -5.69387755102, -4.44897959184, -2.59183673469, 0 } },
};

// Linear factors of the gain cases above (10^(dB / 20)), so the conversion is
// checked against numbers, not against the code's own formula.
const std::vector<double> defaultGainFactors(8, 1.1220184543019633);
// The first entry is 10^(-7.7 / 20) = 0.412097519097 and the last is 10^0 = 1. A change to a gain
// row in spreadCases needs the matching change here.
const std::vector<double> contour0GainFactors = { 0.412097519097, 0.41316397682,  0.42070685826, 0.441881808156,
                                                  0.486224383898, 0.569254041258, 0.72019313882, 1 };
const std::vector<double> contour1GainFactors = { 0.446683592151, 0.447734343405, 0.455159136994, 0.475938700427,
                                                  0.519165855975, 0.599171324424, 0.742007274882, 1 };

TEST(EarlyLineSpread, EachListSpreadsTheValuesWorkedOutByHand)
{
    for (const SpreadCase& c : spreadCases)
    {
        SCOPED_TRACE(c.name);
        GeneratorFixture fixture(settingsFor(c.kind));
        if (c.range.empty())
            fixture.generator().spreadOverLines();
        else
            fixture.generator().setRangeFromList(Runtime::makeList({ c.range[0], c.range[1], c.range[2] }));

        // One call must make one delivery. This and the size check below are ASSERTs because the
        // code after them indexes into the result.
        ASSERT_EQ(fixture.receiver.received.size(), 1u);
        const std::vector<double>& delivered = fixture.receiver.received[0];
        ASSERT_EQ(delivered.size(), 8u);
        // Checking the unconverted curve first separates a wrong curve from a wrong conversion
        // when a gain case fails.
        for (int i = 0; i < 8; ++i)
            EXPECT_NEAR(fixture.generator().getSourceValues()[i], c.values[size_t(i)],
                        tableTolerance(c.values[size_t(i)]))
                << i;

        const std::vector<double>* factors = nullptr;
        // The exact comparison with -7.7 works because the table holds the same literal. A further
        // gain row with another low value would silently be checked against contour1GainFactors.
        if (c.kind == Kind::Gains)
            factors = c.range.empty() ? &defaultGainFactors
                                      : (c.range[0] == -7.7 ? &contour0GainFactors : &contour1GainFactors);
        for (int i = 0; i < 8; ++i)
        {
            // Delays travel in ms (the bank converts for its rate), cut-offs in Hz, gains as factors.
            const double expected = factors != nullptr ? (*factors)[size_t(i)] : c.values[size_t(i)];
            EXPECT_NEAR(delivered[size_t(i)], expected, tableTolerance(expected)) << i;
        }
    }
}

TEST(EarlyLineSpread, LoadTimeGainsAreOneDecibelNotUnity)
{
    GeneratorFixture fixture(LineSpreadSettings::lineGains());
    fixture.generator().spreadOverLines();
    for (double gain : fixture.receiver.received.at(0))
        EXPECT_NEAR(gain, 1.1220184543019633, 1e-15);
}

struct CurveCase
{
    double low;
    double high;
    double exponent;
    std::vector<double> expected;
};

TEST(EarlyLineSpread, ExponentRule)
{
    const CurveCase cases[] = {
        // 1 is a straight line, no power taken.
        { 0, 7, 1, { 0, 1, 2, 3, 4, 5, 6, 7 } },
        // 2: (i/7)^2 x 49 = i^2.
        { 0, 49, 2, { 0, 1, 4, 9, 16, 25, 36, 49 } },
        // 0 takes the mirrored branch at t = 0: -(0^0) = -1, so line 1 is 2 low - high.
        { 10, 20, 0, { 0, 20, 20, 20, 20, 20, 20, 20 } },
        // A first value above the last falls.
        { 8, 1, 1, { 8, 7, 6, 5, 4, 3, 2, 1 } },
        // Equal ends give equal values whatever the exponent.
        { 3, 3, 5, { 3, 3, 3, 3, 3, 3, 3, 3 } },
    };
    for (const CurveCase& c : cases)
    {
        // The cutoff settings are used because their values are delivered unconverted, so the
        // expected curve can be compared directly with what the receiver got.
        GeneratorFixture fixture(LineSpreadSettings::filterCutoffs());
        fixture.generator().setRangeFromList(Runtime::makeList({ c.low, c.high, c.exponent }));
        const std::vector<double>& values = fixture.receiver.received.at(0);
        for (int i = 0; i < 8; ++i)
            EXPECT_NEAR(values[size_t(i)], c.expected[size_t(i)], 1e-12) << c.exponent << " line " << i;
    }
}

TEST(EarlyLineSpread, ShortListsChangeOnlyTheFieldsTheyCarryAndStillSpread)
{
    GeneratorFixture fixture(LineSpreadSettings::delayTimes());
    LineSpreadGenerator& generator = fixture.generator();

    // One item replaces the low end alone; the high end 40 and exponent 1.41 are still the delay
    // defaults.
    generator.setRangeFromList(Runtime::makeList({ 10 }));
    EXPECT_EQ(generator.outLow, 10);
    EXPECT_EQ(generator.outHigh, 40);
    EXPECT_EQ(generator.exponent, 1.41);

    // The fourth item has no field to go to and is ignored.
    generator.setRangeFromList(Runtime::makeList({ 10, 20, 1, 99 }));
    EXPECT_EQ(generator.exponent, 1);

    // An empty list changes no field but still sends a spread, the third. It uses what the earlier
    // lists left, 10 to 20 with exponent 1, so line index 1 gets 10 + 10 / 7, about 11.43.
    generator.setRangeFromList(Runtime::list());
    ASSERT_EQ(fixture.receiver.received.size(), 3u);
    EXPECT_NEAR(fixture.receiver.received[2][7], 20.0, 1e-12);
    EXPECT_NEAR(fixture.receiver.received[2][1], 10.0 + 10.0 / 7.0, 1e-12);
}

TEST(EarlyLineSpread, LoadbangClockAndStartupBangSpreadTheRateClockSendsNothing)
{
    GeneratorFixture fixture(LineSpreadSettings::delayTimes());
    LineSpreadGenerator& generator = fixture.generator();

    // The two clocks share one handler and are told apart by index. The rate clock must not reach
    // the receiver, and afterwards the rate source reads the 48000 given to prepare.
    generator.processClockEvent(0.0, LineSpreadGenerator::rateClock, false, 0.0);
    EXPECT_TRUE(fixture.receiver.received.empty());
    EXPECT_EQ(generator.getRateSourceSampleRate(), 48000.0);

    generator.processClockEvent(0.0, LineSpreadGenerator::spreadClock, false, 0.0);
    EXPECT_EQ(fixture.receiver.received.size(), 1u);

    generator.processBangMessage(hashString("startupbang"), hashString("early/delay/p_obj-27/loadbang_obj-1"), 0.0);
    EXPECT_EQ(fixture.receiver.received.size(), 2u);
    // The same bang addressed to an object under the gains path must be passed over by a generator
    // built with the delay settings, so the count stays at 2.
    generator.processBangMessage(hashString("startupbang"), hashString("early/gains/p_obj-19/loadbang_obj-1"), 0.0);
    EXPECT_EQ(fixture.receiver.received.size(), 2u);

    EXPECT_STREQ(generator.resolveTag(hashString("early/delay/p_obj-27/loadbang_obj-16")),
                 "early/delay/p_obj-27/loadbang_obj-16");
    EXPECT_STREQ(generator.resolveTag(hashString("startupbang")), "startupbang");
    // A tag under another path resolves to null, not to an empty string, so a caller can tell that
    // the generator does not know it.
    EXPECT_EQ(generator.resolveTag(hashString("early/filters/p_obj-19/loadbang_obj-1")), nullptr);
}

} // namespace
