// The 16-mode kernel against the textbook (cookbook) biquad designs written out
// here in un-normalised form, plus analytic responses of the lists it returns.
#include "patch/harness/SignalAnalysis.h"
#include "patch/stages/BiquadFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{

// A second set of design formulas, one per mode, gives the lists that the kernel's results are
// compared with at several rates, corners and gains. The other tests turn the kernel's lists into
// frequency responses and compare those with values known from theory, so an error shared by both
// sets of formulas can still show. Everything here is a pure calculation from a mode and a design
// point: no filter object, block or sample history is involved, and the tests do not depend on
// their order.
constexpr double twoPi = 6.283185307179586476925286766559;

struct DesignPoint
{
    double frequency;
    // Must be above 0, as the formulas divide by it. The shelves use the same number as their
    // slope.
    double q;
    double gain; // linear
    double sampleRate;
};

// b0..b2 over a0..a2, normalised to [b0, b1, b2, a1, a2] / a0.
std::vector<double> normalised(double b0, double b1, double b2, double a0, double a1, double a2)
{
    // Dividing by a0 makes the leading feedback coefficient 1, so it need not be stored. The
    // feedback values keep their sign from the denominator, so a recursion has to subtract them.
    return { b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0 };
}

std::vector<double> cookbook(int mode, const DesignPoint& p)
{
    const double w0 = twoPi * p.frequency / p.sampleRate;
    const double cw = std::cos(w0);
    const double sw = std::sin(w0);
    const double alpha = sw / (2.0 * p.q);
    // Peaks and shelves work with the square root of the linear gain. A gain of 0 would make 1 / a
    // infinite, so the zero-gain test below writes out its expectations and does not call this
    // function.
    const double a = std::sqrt(p.gain);
    // Shelf slope S = Q: 2 sqrt(A) alpha_s with alpha_s = sin/2 sqrt((A + 1/A)(1/S - 1) + 2).
    const double shelf = 2.0 * std::sqrt(a) * sw / 2.0 * std::sqrt((a + 1.0 / a) * (1.0 / p.q - 1.0) + 2.0);
    const double g = p.gain;

    switch (mode)
    {
        case 0:
            return normalised((1 - cw) / 2, 1 - cw, (1 - cw) / 2, 1 + alpha, -2 * cw, 1 - alpha);
        case 1:
            return normalised((1 + cw) / 2, -(1 + cw), (1 + cw) / 2, 1 + alpha, -2 * cw, 1 - alpha);
        // The numerator uses alpha, so the response at the centre is 1 whatever Q is. Mode 7 uses
        // sw / 2, which is Q times alpha, and therefore peaks at Q.
        case 2:
            return normalised(alpha, 0, -alpha, 1 + alpha, -2 * cw, 1 - alpha);
        case 3:
            return normalised(1, -2 * cw, 1, 1 + alpha, -2 * cw, 1 - alpha);
        case 4:
            return normalised(1 + alpha * a, -2 * cw, 1 - alpha * a, 1 + alpha / a, -2 * cw, 1 - alpha / a);
        // The whole numerator carries the factor a. That gives the gain a * a at 0 Hz and 1 at
        // Nyquist; mode 6 swaps the signs of the cosine terms and so the two ends.
        case 5:
            return normalised(a * ((a + 1) - (a - 1) * cw + shelf), 2 * a * ((a - 1) - (a + 1) * cw),
                              a * ((a + 1) - (a - 1) * cw - shelf), (a + 1) + (a - 1) * cw + shelf,
                              -2 * ((a - 1) + (a + 1) * cw), (a + 1) + (a - 1) * cw - shelf);
        case 6:
            return normalised(a * ((a + 1) + (a - 1) * cw + shelf), -2 * a * ((a - 1) + (a + 1) * cw),
                              a * ((a + 1) + (a - 1) * cw - shelf), (a + 1) - (a - 1) * cw + shelf,
                              2 * ((a - 1) - (a + 1) * cw), (a + 1) - (a - 1) * cw - shelf);
        case 7:
            return normalised(sw / 2, 0, -sw / 2, 1 + alpha, -2 * cw, 1 - alpha);
        // The numerator is the denominator in reverse order, which makes the magnitude 1 at every
        // frequency and leaves only a change of phase.
        case 8:
            return normalised(1 - alpha, -2 * cw, 1 + alpha, 1 + alpha, -2 * cw, 1 - alpha);
        // Modes 9 to 14 repeat modes 0, 1, 2, 3, 7 and 8 in that order, with the numerator
        // multiplied by the linear gain and the same denominator.
        case 9:
            return normalised(g * (1 - cw) / 2, g * (1 - cw), g * (1 - cw) / 2, 1 + alpha, -2 * cw, 1 - alpha);
        case 10:
            return normalised(g * (1 + cw) / 2, -g * (1 + cw), g * (1 + cw) / 2, 1 + alpha, -2 * cw, 1 - alpha);
        case 11:
            return normalised(g * alpha, 0, -g * alpha, 1 + alpha, -2 * cw, 1 - alpha);
        case 12:
            return normalised(g, -2 * g * cw, g, 1 + alpha, -2 * cw, 1 - alpha);
        case 13:
            return normalised(g * sw / 2, 0, -g * sw / 2, 1 + alpha, -2 * cw, 1 - alpha);
        case 14:
            return normalised(g * (1 - alpha), -2 * g * cw, g * (1 + alpha), 1 + alpha, -2 * cw, 1 - alpha);
        default:
            return { 1, 0, 0, 0, 0 };
    }
}

Runtime::BiquadCoefficients kernel(int mode, const DesignPoint& p)
{
    // The kernel takes radians per hertz, not the sample rate. At 48000 that is about 1.309e-4, so
    // 1000 Hz becomes an angle of 0.1309.
    return Runtime::computeFilterCoefficients(p.frequency, p.q, p.gain, mode, twoPi / p.sampleRate);
}

// The points reach towards both ends of the band: 18000 Hz lies close to the Nyquist frequency of
// 22050, and 75 Hz at 192000 makes 1 - cos(w0) only about 3e-6, where rounding matters. Gains lie
// on both sides of 1.
const DesignPoint designPoints[] = {
    { 1000.0, 0.7, 2.0, 48000.0 },
    { 150.0, 3.0, 0.96605087898981, 44100.0 },
    { 5000.0, 0.5, 1.99526231496888, 96000.0 },
    { 18000.0, 0.9, 0.5, 44100.0 },
    { 75.0, 1.0, 0.66834391756862, 192000.0 },
};

class KernelModes : public ::testing::TestWithParam<int>
{
};

TEST_P(KernelModes, MatchesTheTextbookDesign)
{
    const int mode = GetParam();
    for (const DesignPoint& point : designPoints)
    {
        const auto expected = cookbook(mode, point);
        const auto actual = kernel(mode, point);
        // The comparison allows 1e-12, scaled up for coefficients larger than 1.
        for (int k = 0; k < 5; ++k)
            EXPECT_NEAR(actual.values[k], expected[k], 1e-12 * std::max(1.0, std::fabs(expected[k])))
                << "mode " << mode << " coefficient " << k << " at " << point.frequency << " Hz, " << point.sampleRate
                << " Hz";
    }
}

// The end of the range is exclusive, so the modes are 0 to 15.
INSTANTIATE_TEST_SUITE_P(AllSixteen, KernelModes, ::testing::Range(0, 16));

// Magnitudes every design has by construction, at 0 Hz, at its frequency f0 and at
// Nyquist: a low-pass passes DC and peaks at Q at f0, a notch is 0 at f0, a peak
// reaches its gain there, an all-pass is 1 everywhere, a scaled mode is its base
// mode times the linear gain.
struct ResponseCase
{
    int mode;
    double dc, atCorner, nyquist; // as multiples of 1, Q or the gain (see below)
    bool timesQAtCorner;
    bool timesGain;
};

TEST(BiquadKernel, EveryModeHasItsAnalyticResponseAtZeroTheCornerAndNyquist)
{
    const double rate = 48000.0, f0 = 3000.0, q = 2.5, gain = 1.6;
    // Mode 9 shows how a row is read: 1 * 1.6 at 0 Hz, 1 * 2.5 * 1.6 = 4 at the corner and 0 at
    // Nyquist. Modes 4, 5 and 6 are absent because their gain does not scale the whole response;
    // they follow after the loop.
    const ResponseCase cases[] = {
        { 0, 1, 1, 0, true, false },   { 1, 0, 1, 1, true, false }, { 2, 0, 1, 0, false, false },
        { 3, 1, 0, 1, false, false },  { 7, 0, 1, 0, true, false }, { 8, 1, 1, 1, false, false },
        { 9, 1, 1, 0, true, true },    { 10, 0, 1, 1, true, true }, { 11, 0, 1, 0, false, true },
        { 12, 1, 0, 1, false, true },  { 13, 0, 1, 0, true, true }, { 14, 1, 1, 1, false, true },
        { 15, 1, 1, 1, false, false },
    };
    for (const ResponseCase& c : cases)
    {
        const auto coefficients = kernel(c.mode, { f0, q, gain, rate });
        const double scale = c.timesGain ? gain : 1.0;
        const double corner = c.atCorner * (c.timesQAtCorner ? q : 1.0);
        EXPECT_NEAR(qmvtest::biquadMagnitude(coefficients.values, 0.0, rate), c.dc * scale, 1e-9) << c.mode;
        EXPECT_NEAR(qmvtest::biquadMagnitude(coefficients.values, f0, rate), corner * scale, 1e-9) << c.mode;
        EXPECT_NEAR(qmvtest::biquadMagnitude(coefficients.values, rate / 2.0, rate), c.nyquist * scale, 1e-9) << c.mode;
    }

    // The gain-bearing designs: a peak reaches its gain at f0, a low shelf has it at
    // 0 Hz and a high shelf at Nyquist, both with its square root at f0.
    const auto peak = kernel(4, { f0, q, gain, rate });
    EXPECT_NEAR(qmvtest::biquadMagnitude(peak.values, 0.0, rate), 1.0, 1e-9);
    EXPECT_NEAR(qmvtest::biquadMagnitude(peak.values, f0, rate), gain, 1e-9);
    EXPECT_NEAR(qmvtest::biquadMagnitude(peak.values, rate / 2.0, rate), 1.0, 1e-9);
    const auto low = kernel(5, { f0, q, gain, rate });
    EXPECT_NEAR(qmvtest::biquadMagnitude(low.values, 0.0, rate), gain, 1e-9);
    // The square root of the gain is half of it in decibels: 1.6 is about 4.08 dB, and its root
    // 1.265 about 2.04 dB.
    EXPECT_NEAR(qmvtest::biquadMagnitude(low.values, f0, rate), std::sqrt(gain), 1e-9);
    EXPECT_NEAR(qmvtest::biquadMagnitude(low.values, rate / 2.0, rate), 1.0, 1e-9);
    const auto high = kernel(6, { f0, q, gain, rate });
    EXPECT_NEAR(qmvtest::biquadMagnitude(high.values, 0.0, rate), 1.0, 1e-9);
    EXPECT_NEAR(qmvtest::biquadMagnitude(high.values, f0, rate), std::sqrt(gain), 1e-9);
    EXPECT_NEAR(qmvtest::biquadMagnitude(high.values, rate / 2.0, rate), gain, 1e-9);

    // The all-pass turns the phase by half a turn at f0 and passes every frequency whole.
    const auto allPass = kernel(8, { f0, q, gain, rate });
    // Half a turn can come out as pi or as -pi depending on the last bit of rounding, so the sign
    // is dropped.
    EXPECT_NEAR(std::fabs(std::arg(qmvtest::biquadResponse(allPass.values, f0, rate))), 3.141592653589793, 1e-9);
    for (double f : { 100.0, 1000.0, 7000.0, 20000.0 })
        EXPECT_NEAR(qmvtest::biquadMagnitude(allPass.values, f, rate), 1.0, 1e-9) << f;
}

TEST(BiquadKernel, UnityModeIsExactlyTheIdentity)
{
    // Q and gain are far from neutral, so a unity mode that used either would show. The comparison
    // is exact because the list is constant.
    const auto c = kernel(15, { 1234.0, 0.3, 5.0, 44100.0 });
    const double expected[5] = { 1.0, 0.0, 0.0, 0.0, 0.0 };
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(c.values[k], expected[k]);
}

TEST(BiquadKernel, PeakAtZeroDecibelsPassesEverything)
{
    // With a gain of 1 the square root is 1 too, so numerator and denominator are the same and
    // cancel at every frequency.
    const auto c = kernel(4, { 2000.0, 2.5, 1.0, 48000.0 });
    for (double f : { 20.0, 500.0, 2000.0, 10000.0, 23000.0 })
        EXPECT_NEAR(qmvtest::biquadMagnitude(c.values, f, 48000.0), 1.0, 1e-12) << f;
}

TEST(BiquadKernel, PeakCutOfThreeTenthsDecibelAtItsCentre)
{
    // -0.3 dB is a linear gain of about 0.96605.
    const double gain = std::pow(10.0, -0.3 / 20.0);
    const auto c = kernel(4, { 150.0, 3.0, gain, 44100.0 });
    EXPECT_NEAR(qmvtest::biquadMagnitudeDb(c.values, 150.0, 44100.0), -0.300, 0.0005);
    // Far from the centre the peak leaves the signal alone.
    EXPECT_NEAR(qmvtest::biquadMagnitudeDb(c.values, 10000.0, 44100.0), 0.0, 0.001);
}

struct ShelfCase
{
    int mode;
    double frequency;
    double decibels;
    double q;
    double sampleRate;
    double expectedDcDb;
    double expectedNyquistDb;
};

TEST(BiquadKernel, ShelvesReachTheirGainAtTheEndsAndHalfOfItAtTheCorner)
{
    // The first row should read -16 dB at 0 Hz, -8 dB at 100 Hz and 0 dB at Nyquist. Cuts and
    // boosts are both present for each shelf, and the expected ends change places between modes 5
    // and 6.
    const ShelfCase cases[] = {
        { 5, 100.0, -16.0, 1.0, 44100.0, -16.0, 0.0 },
        { 5, 75.0, 1.5, 1.0, 48000.0, 1.5, 0.0 },
        { 6, 6000.0, -18.0, 1.0, 44100.0, 0.0, -18.0 },
        { 6, 10000.0, 2.5, 0.9, 96000.0, 0.0, 2.5 },
    };
    for (const ShelfCase& shelf : cases)
    {
        const auto c =
            kernel(shelf.mode, { shelf.frequency, shelf.q, std::pow(10.0, shelf.decibels / 20.0), shelf.sampleRate });
        EXPECT_NEAR(qmvtest::biquadMagnitudeDb(c.values, 0.0, shelf.sampleRate), shelf.expectedDcDb, 1e-9);
        EXPECT_NEAR(qmvtest::biquadMagnitudeDb(c.values, shelf.sampleRate / 2.0, shelf.sampleRate),
                    shelf.expectedNyquistDb, 1e-9);
        EXPECT_NEAR(qmvtest::biquadMagnitudeDb(c.values, shelf.frequency, shelf.sampleRate), shelf.decibels / 2.0,
                    1e-9);
    }
}

TEST(BiquadKernel, ZeroGainSilencesTheScaledModesAndTheShelves)
{
    const DesignPoint silent { 1000.0, 1.0, 0.0, 48000.0 };
    // These are the modes whose numerator has the gain or its square root as a factor. The zeros
    // must be exact, and a NaN from a division by the zero gain would fail as well.
    for (int mode : { 5, 6, 9, 10, 11, 12, 13, 14 })
    {
        const auto c = kernel(mode, silent);
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(c.values[k], 0.0) << "mode " << mode;
    }
    // A peak with no gain is a unit response: [1, -2c, 1, -2c, 1].
    const auto peak = kernel(4, silent);
    // The textbook form would divide alpha by 0 here, so the expected list is written by hand.
    // Numerator and denominator are equal and cancel; -2c is about -1.98289.
    const double c = std::cos(twoPi * 1000.0 / 48000.0);
    const double expected[5] = { 1.0, -2.0 * c, 1.0, -2.0 * c, 1.0 };
    for (int k = 0; k < 5; ++k)
        EXPECT_NEAR(peak.values[k], expected[k], 1e-15);
}

TEST(BiquadKernel, LowPassIgnoresItsGainAndPassesDcAtUnity)
{
    const auto c = kernel(0, { 1000.0, 0.7, 2.0, 48000.0 });
    // b0 and b2 are each half of b1, which places a double zero at Nyquist. The gain of 2 passed
    // in would double the response at 0 Hz if the mode used it.
    EXPECT_DOUBLE_EQ(c.values[0], c.values[1] / 2.0);
    EXPECT_DOUBLE_EQ(c.values[2], c.values[1] / 2.0);
    EXPECT_NEAR(qmvtest::biquadMagnitude(c.values, 0.0, 48000.0), 1.0, 1e-12);
}

} // namespace
