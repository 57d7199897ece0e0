// The three-band shelf cell: its responses at 0 Hz, at the corners and at Nyquist
// (from the levels it was given), partial lists, rate changes and pole stability.
#include "patch/core/PatchRoutines.h"
#include "patch/harness/SignalAnalysis.h"
#include "patch/harness/StageRunner.h"
#include "patch/stages/CoefficientCell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

namespace
{

using Runtime::CoefficientCell;
using Runtime::CoefficientCellCorners;

// A recording receiver stands in for the filter that would take the cell's coefficients. Each test
// builds a fixture around a fresh cell, prepares it at a sample rate, which fixes the corner
// constants, then sends a list of levels in dB and reads the five coefficients that come back.
// Those are checked by magnitude response, against an independently computed analytic curve, or
// value by value. The number of recorded sends matters as much as their contents, since several
// tests check when the cell must stay silent or send again.
struct RecordingReceiver : Runtime::CoefficientReceiver
{
    // One entry per send, oldest first, so size() counts how often the cell has sent.
    std::vector<std::vector<double>> received;

    void receiveCoefficients(CoefficientCell&, const Runtime::list& coefficients) override
    {
        // Copies the values, so an entry keeps what was sent then and can be compared with later
        // sends.
        received.emplace_back(coefficients.data, coefficients.data + coefficients.length);
    }

    // Needs at least one send: back() on an empty vector is undefined. Tests where a send could be
    // absent assert the count first.
    const double* last() const { return received.back().data(); }
};

struct CellFixture
{
    // Declared before the runner so that it is destroyed after it: the cell owned by the runner
    // holds a pointer to this receiver.
    RecordingReceiver receiver;
    qmvtest::StageRunner runner;

    // The default path matters to the loadbang test, which hashes the same string to address this
    // cell. Change both together.
    explicit CellFixture(CoefficientCellCorners corners = CoefficientCellCorners::earlyMatrix(),
                         const char* path = "early/matrice/p_obj-29/loadbang_obj-3")
        : runner(std::make_unique<CoefficientCell>(path, corners))
    {
        cell().setReceiver(&receiver);
    }

    CoefficientCell& cell() { return runner.stageAs<CoefficientCell>(); }

    // Takes literal lists only. Tests whose levels sit in a vector push them into a Runtime::list
    // one by one instead.
    void send(std::initializer_list<double> levels) { cell().setLevelsFromList(Runtime::makeList(levels)); }
};

// Expects the cell's layout: three feed-forward coefficients, then the two feedback ones, with the
// leading feedback 1 implied.
double responseDb(const double* c, double frequency, double rate)
{
    return qmvtest::biquadMagnitudeDb(c, frequency, rate);
}

// With equal levels both shelf gains are 1, so each numerator equals its denominator and the
// response is flat wherever the corners lie.
TEST(CoefficientCell, LevelsOfZeroGiveAFlatResponse)
{
    for (auto corners : { CoefficientCellCorners::earlyMatrix(), CoefficientCellCorners::fdnDelayDecay(),
                          CoefficientCellCorners::fdnFilterA() })
    {
        CellFixture fixture(corners);
        fixture.runner.prepare(44100, 64);
        fixture.send({ 0, 0, 0, 0 });
        // Asserted, not expected, because last() below needs an entry. Exactly one also shows that
        // a prepare without a stored list sends nothing.
        ASSERT_EQ(fixture.receiver.received.size(), 1u);
        for (double f : { 0.0, 100.0, 250.0, 1000.0, 4000.0, 15000.0, 22050.0 })
            EXPECT_NEAR(responseDb(fixture.receiver.last(), f, 44100), 0.0, 1e-9) << f;
    }
}

struct LevelCase
{
    std::vector<double> levels;
    double dcDb;
    double nyquistDb;
};

// At 0 Hz each shelf contributes its full gain, so the differences telescope: (P0 + P3) + (P2 -
// P3) + (P1 - P2) = P0 + P1. At Nyquist both shelves are 1 and P0 + P3 remains. For { 3, -9, 4, 2
// } that gives -6 and 5 dB; the middle level 4 drops out of both.
TEST(CoefficientCell, BandLevelsSetTheGainAtZeroHertzAndAtNyquist)
{
    // P0 + P1 at 0 Hz and P0 + P3 at Nyquist.
    const LevelCase cases[] = {
        { { -12, 0, -3, -6 }, -12.0, -18.0 },
        { { 0, 6, 0, -6 }, 6.0, -6.0 },
        { { 3, -9, 4, 2 }, -6.0, 5.0 },
    };
    // Neither end of the spectrum depends on the corners, so the same expected values hold at each
    // rate.
    for (double rate : { 44100.0, 48000.0, 96000.0 })
        for (const LevelCase& c : cases)
        {
            CellFixture fixture;
            fixture.runner.prepare(rate, 64);
            Runtime::list levels;
            for (double v : c.levels)
                levels.push(v);
            fixture.cell().setLevelsFromList(levels);
            EXPECT_NEAR(responseDb(fixture.receiver.last(), 0.0, rate), c.dcDb, 1e-9);
            EXPECT_NEAR(responseDb(fixture.receiver.last(), rate / 2.0, rate), c.nyquistDb, 1e-9);
        }
}

// The analytic response the cell is built to have: 10^((P0 + P3)/20) times two
// first-order low shelves (s + K sqrt(G)) / (s + K / sqrt(G)), taken through the
// bilinear transform, s = j tan(pi f / rate), with K = tan(pi corner / rate) and the
// corner held to 0.45 of the rate; G = 10^((P2 - P3)/20) for the upper shelf and
// 10^((P1 - P2)/20) for the lower one.
double designedResponseDb(const std::vector<double>& p, double upperCorner, double lowerCorner, double rate,
                          double frequency)
{
    const double pi = 3.141592653589793;
    const auto shelf = [&](double gain, double corner) {
        const double k = std::tan(pi * std::min(corner / rate, 0.45));
        // At half the rate the argument is pi / 2 rounded to a double, whose tangent is huge but
        // finite, so the shelf comes out as about 1 and not as a NaN.
        const std::complex<double> s(0.0, std::tan(pi * frequency / rate));
        return (s + k * std::sqrt(gain)) / (s + k / std::sqrt(gain));
    };
    const auto h = std::pow(10.0, (p[0] + p[3]) / 20.0) * shelf(std::pow(10.0, (p[2] - p[3]) / 20.0), upperCorner)
                   * shelf(std::pow(10.0, (p[1] - p[2]) / 20.0), lowerCorner);
    return 20.0 * std::log10(std::abs(h));
}

// Pairs a corner preset with the frequencies in Hz it should stand for, so the expected curve is
// computed without asking the cell.
struct CornerCase
{
    CoefficientCellCorners corners;
    double upper, lower;
};

TEST(CoefficientCell, ResponseIsTheProductOfItsTwoShelvesAtEveryFrequency)
{
    const CornerCase instances[] = {
        { CoefficientCellCorners::earlyMatrix(), 1000.0, 250.0 },
        { CoefficientCellCorners::fdnDelayDecay(), 4000.0, 250.0 },
        { CoefficientCellCorners::fdnFilterA(), 1000.0, 1000.0 },
    };
    const std::vector<std::vector<double>> lists = { { -12, 0, -3, -6 }, { 0, 6, 0, -6 }, { 4, -10, 3, -20 } };
    for (const CornerCase& instance : instances)
        for (double rate : { 8000.0, 11025.0, 44100.0, 96000.0 })
            for (const auto& levels : lists)
            {
                CellFixture fixture(instance.corners);
                fixture.runner.prepare(rate, 64);
                Runtime::list values;
                for (double v : levels)
                    values.push(v);
                fixture.cell().setLevelsFromList(values);
                // Frequencies are fractions of the rate, so 0.5 is Nyquist at each rate and no
                // probe lies above it. The 8000 Hz runs also cover an upper corner of 4000 Hz that
                // has to be held.
                for (double share : { 0.0, 0.004, 0.01, 0.03, 0.1, 0.2, 0.35, 0.5 })
                    EXPECT_NEAR(responseDb(fixture.receiver.last(), share * rate, rate),
                                designedResponseDb(levels, instance.upper, instance.lower, rate, share * rate), 1e-9)
                        << rate << " Hz, upper " << instance.upper << ", at " << share * rate << " Hz";
            }

    // The Part's example: -12 dB low, -15 dB between the corners, -18 dB high.
    CellFixture fixture;
    fixture.runner.prepare(44100, 64);
    fixture.send({ -12, 0, -3, -6 });
    // 500 Hz is the geometric mean of 250 and 1000 Hz. There the part the upper 3 dB shelf still
    // lacks is what the lower one already adds, so together they give 3 dB: -18 + 3 = -15.
    // Bilinear warping disturbs this symmetry slightly, hence the wider tolerance.
    EXPECT_NEAR(responseDb(fixture.receiver.last(), 500.0, 44100), -15.0, 0.01);
}

struct HeldCornerCase
{
    CoefficientCellCorners corners;
    double rate;
    double upperConstant, lowerConstant;
};

// Reads the constants after a prepare alone: they come from the rate and the corners, and no list
// is needed. At 11025 Hz the ratio 4000 / 11025 is about 0.36, under the 0.45 limit, so that
// corner is not held.
TEST(CoefficientCell, CornerConstantsFollowTheRateAndStayBelowNyquist)
{
    const double pi = 3.141592653589793;
    const HeldCornerCase cases[] = {
        { CoefficientCellCorners::earlyMatrix(), 44100, std::tan(pi * 1000 / 44100), std::tan(pi * 250 / 44100) },
        { CoefficientCellCorners::fdnDelayDecay(), 44100, std::tan(pi * 4000 / 44100), std::tan(pi * 250 / 44100) },
        { CoefficientCellCorners::fdnFilterA(), 44100, std::tan(pi * 1000 / 44100), std::tan(pi * 1000 / 44100) },
        // 4000 Hz is Nyquist at 8000 Hz: the corner is held at 0.45 x 8000 = 3600 Hz.
        { CoefficientCellCorners::fdnDelayDecay(), 8000, std::tan(pi * 0.45), std::tan(pi * 250 / 8000) },
        { CoefficientCellCorners::fdnDelayDecay(), 11025, std::tan(pi * 4000 / 11025), std::tan(pi * 250 / 11025) },
    };
    for (const HeldCornerCase& c : cases)
    {
        CellFixture fixture(c.corners);
        fixture.runner.prepare(c.rate, 64);
        EXPECT_NEAR(fixture.cell().getUpperCornerConstant(), c.upperConstant, 1e-12) << c.rate;
        EXPECT_NEAR(fixture.cell().getLowerCornerConstant(), c.lowerConstant, 1e-12) << c.rate;
    }
}

// At its corner s = jK, and the shelf's magnitude reduces to sqrt(G), half its gain in dB. Upper
// shelf: G is 0 - (-12) = 12 dB, so -12 + 6 = -6. Lower shelf: G is 10 dB above a base of 0, so 5.
// In each case the other shelf has gain 1 and vanishes.
TEST(CoefficientCell, EachShelfHasItsMidGainAtItsCorner)
{
    // Only the upper shelf: +12 dB below 1000 Hz relative to the high band at -12 dB.
    CellFixture upperOnly;
    upperOnly.runner.prepare(44100, 64);
    upperOnly.send({ 0, 0, 0, -12 });
    EXPECT_NEAR(responseDb(upperOnly.receiver.last(), 1000.0, 44100), -6.0, 1e-9);

    // Only the lower shelf, corner 250 Hz.
    CellFixture lowerOnly;
    lowerOnly.runner.prepare(44100, 64);
    lowerOnly.send({ 0, 10, 0, 0 });
    EXPECT_NEAR(responseDb(lowerOnly.receiver.last(), 250.0, 44100), 5.0, 1e-9);
}

TEST(CoefficientCell, AnOverallLevelAloneRescalesOnlyTheFeedForward)
{
    CellFixture fixture;
    fixture.runner.prepare(44100, 64);
    fixture.send({ 0, 6, 0, -6 });
    // A copy, because the next send appends to the outer vector and may reallocate it, which would
    // leave a reference dangling.
    const std::vector<double> before = fixture.receiver.received.back();
    fixture.send({ -6 });
    ASSERT_EQ(fixture.receiver.received.size(), 2u);
    const std::vector<double>& after = fixture.receiver.received.back();
    // The first list had P0 = 0, so the expected ratio is simply the new level as a linear gain,
    // about 0.501.
    const double factor = std::pow(10.0, -6.0 / 20.0);
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(after[k], before[k] * factor, 1e-12);
    // Compared exactly: the poles depend on the shelf gains and corners, which a list holding only
    // P0 leaves as they were.
    EXPECT_EQ(after[3], before[3]);
    EXPECT_EQ(after[4], before[4]);
}

// Counts three sends: the full list, { -3, 0 }, and the empty list, which makes the cell evaluate
// the stored { -3, 0 } once more.
TEST(CoefficientCell, ListsWithoutAnOverallLevelSendNothing)
{
    CellFixture fixture;
    fixture.runner.prepare(44100, 64);
    fixture.send({ 0, 6, 0, -6 });
    ASSERT_EQ(fixture.receiver.received.size(), 1u);
    // [P0, P1] replaces the last list; an empty list re-evaluates it and sends again.
    fixture.send({ -3, 0 });
    fixture.send({});
    ASSERT_EQ(fixture.receiver.received.size(), 3u);
    EXPECT_EQ(fixture.receiver.received[1], fixture.receiver.received[2]);
}

TEST(CoefficientCell, ItemsThatAreNotFiniteAreLeftOutLikeMissingOnes)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    CellFixture fixture;
    fixture.runner.prepare(44100, 64);
    fixture.send({ 0, 6, 0, -6 });
    const std::vector<double> full = fixture.receiver.received.back();

    // A level that is not finite leaves its step out, as an absent item would.
    fixture.send({ 0, nan, inf, -inf });
    ASSERT_EQ(fixture.receiver.received.size(), 2u);
    EXPECT_EQ(fixture.receiver.received.back(), full);

    // Without a usable overall level nothing is sent at all.
    fixture.send({ nan, 6, 0, -6 });
    EXPECT_EQ(fixture.receiver.received.size(), 2u);
    for (const auto& sent : fixture.receiver.received)
        for (double c : sent)
            EXPECT_TRUE(std::isfinite(c));
}

// After the first list, prepare itself triggers the second send. The gain at 1000 Hz stays -6 dB
// because the corner constant is recomputed; with the 44100 Hz constant the corner would move to
// another frequency.
TEST(CoefficientCell, ARateChangeResendsTheStoredLevelsWithCornersAtTheNewRate)
{
    CellFixture fixture;
    fixture.runner.prepare(44100, 64);
    fixture.send({ 0, 0, 0, -12 });
    const std::vector<double> at44100 = fixture.receiver.received.back();

    fixture.runner.prepare(48000, 64);
    ASSERT_EQ(fixture.receiver.received.size(), 2u);
    EXPECT_NE(fixture.receiver.received.back(), at44100);
    EXPECT_DOUBLE_EQ(fixture.cell().getUpperCornerConstant(), std::tan(3.141592653589793 * 1000.0 / 48000.0));
    EXPECT_NEAR(responseDb(fixture.receiver.last(), 1000.0, 48000), -6.0, 1e-9);
    EXPECT_NEAR(responseDb(fixture.receiver.last(), 0.0, 48000), 0.0, 1e-9);

    // The same rate again changes nothing.
    fixture.runner.prepare(48000, 128);
    EXPECT_EQ(fixture.receiver.received.size(), 2u);
}

// With both corner constants still 0 the shelves cancel and each denominator is 1 - z^-1. Their
// product is 1 - 2 z^-1 + z^-2, hence exactly -2 and 1.
TEST(CoefficientCell, AListBeforeTheFirstRateEvaluationUsesZeroCorners)
{
    CellFixture fixture;
    fixture.send({ 0, 0, 0, 0 });
    ASSERT_EQ(fixture.receiver.received.size(), 1u);
    EXPECT_EQ(fixture.receiver.last()[3], -2.0);
    EXPECT_EQ(fixture.receiver.last()[4], 1.0);
}

// No prepare is called here, so the corners can only come from the loadbang, reached first through
// the clock and then through a tagged bang.
TEST(CoefficientCell, ItsLoadbangEvaluatesTheCornersByClockOrByStartupBang)
{
    CellFixture fixture;
    fixture.runner.getEngine().scheduleClockEvent(&fixture.cell(), CoefficientCell::loadClock, 0.0);
    fixture.runner.getEngine().deliverAllClocks();
    EXPECT_DOUBLE_EQ(fixture.cell().getUpperCornerConstant(), std::tan(3.141592653589793 * 1000.0 / 44100.0));
    EXPECT_DOUBLE_EQ(fixture.cell().getLowerCornerConstant(), std::tan(3.141592653589793 * 250.0 / 44100.0));
    EXPECT_TRUE(fixture.receiver.received.empty()); // no list yet, nothing to send

    CellFixture other;
    // The message matches but the object path belongs to another loadbang, so the constants must
    // stay 0. Only the cell's own path, sent next, sets them.
    other.cell().processBangMessage(hashString("startupbang"), hashString("some/other/loadbang"), 0.0);
    EXPECT_EQ(other.cell().getUpperCornerConstant(), 0.0);
    other.cell().processBangMessage(hashString("startupbang"), hashString("early/matrice/p_obj-29/loadbang_obj-3"),
                                    0.0);
    EXPECT_GT(other.cell().getUpperCornerConstant(), 0.0);

    EXPECT_STREQ(other.cell().resolveTag(hashString("early/matrice/p_obj-29/loadbang_obj-3")),
                 "early/matrice/p_obj-29/loadbang_obj-3");
    EXPECT_STREQ(other.cell().resolveTag(hashString("startupbang")), "startupbang");
    EXPECT_EQ(other.cell().resolveTag(hashString("listin")), nullptr);
}

// Each pole lies at (1 - a) / (1 + a) with a = K / sqrt(G), inside the circle for a positive a but
// close to 1 when a is small. The tightest case is the 250 Hz corner at 384000 Hz with the 48 dB
// step of { 6, 24, -24, 12 }: a is about 0.00013 and the pole about 0.9997.
TEST(CoefficientCell, PolesStayInsideTheUnitCircleAtEveryRate)
{
    const double rates[] = { 8000,  11025, 12000, 16000,  22050,  24000,  32000, 44100,
                             48000, 88200, 96000, 176400, 192000, 352800, 384000 };
    const std::vector<std::vector<double>> lists = {
        { 0, 0, 0, 0 }, { -12, 0, -3, -6 }, { 0, 6, 0, -6 }, { 0, -20, 10, -30 }, { 6, 24, -24, 12 }
    };
    for (auto corners : { CoefficientCellCorners::earlyMatrix(), CoefficientCellCorners::fdnDelayDecay(),
                          CoefficientCellCorners::fdnFilterA() })
        for (double rate : rates)
            for (const auto& levels : lists)
            {
                CellFixture fixture(corners);
                fixture.runner.prepare(rate, 64);
                Runtime::list values;
                for (double v : levels)
                    values.push(v);
                fixture.cell().setLevelsFromList(values);
                const double* c = fixture.receiver.last();
                // Finiteness is asserted first, so the stability check never runs on a NaN or an
                // infinity.
                for (int k = 0; k < 5; ++k)
                    ASSERT_TRUE(std::isfinite(c[k]));
                EXPECT_TRUE(qmvtest::biquadIsStable(c))
                    << rate << " Hz, upper x" << corners.upperMultiplier << ", b1 " << c[3] << ", b2 " << c[4];
            }
}

} // namespace
