// The HRIR sets the build makes from the MIT KEMAR measurements and embeds. The pinned values
// below change only when the source data or the converter does, which must be noticed.
#include "resources/EmbeddedResources.h"

#include "matkit/hrirtools.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

namespace
{
constexpr double pi = 3.14159265358979323846;

matkit::hrirtools readEmbeddedSet(int rate)
{
    int size = 0;
    const char* data = findEmbeddedResource(("hrtf_" + std::to_string(rate) + "_bino").c_str(), size);
    EXPECT_NE(data, nullptr);
    std::istringstream stream(std::string(data, data != nullptr ? static_cast<std::size_t>(size) : 0));
    matkit::hrirtools set("unknown");
    set.readbin(stream);
    return set;
}

struct SetFacts
{
    int rate;
    std::size_t directions;
    std::size_t length;
    float firstLeft[3]; // row 0 (30 degrees, -10 degrees), after reading
    float firstRight[3];
    double peakAzimuth; // the direction holding the left ear's peak; the right ear's is its mirror
    double peakElevation;
};

const SetFacts setFacts[] = {
    { 44100,
      20,
      512,
      { 3.35908626e-05f, -3.35908626e-05f, -6.71817252e-05f },
      { -6.71817252e-05f, -3.35908626e-05f, 3.35908626e-05f },
      70.7143,
      40 },
    { 48000,
      20,
      558,
      { -2.54984388e-05f, 4.08803717e-05f, -0.000137044859f },
      { -6.94110786e-05f, -3.89345732e-05f, 2.59897042e-05f },
      56,
      50 },
    { 88200,
      20,
      1024,
      { -2.52234531e-05f, 3.49978764e-05f, 3.00322208e-05f },
      { -6.86625208e-05f, -6.93629845e-05f, -3.10537544e-05f },
      64,
      50 },
    { 96000,
      20,
      1115,
      { -2.53718208e-05f, 3.04420992e-05f, 4.06773725e-05f },
      { -6.90664019e-05f, -7.15237475e-05f, -3.87412365e-05f },
      64,
      50 },
    { 192000,
      20,
      2230,
      { -2.52560676e-05f, -8.67216556e-07f, 3.0303212e-05f },
      { -6.8751302e-05f, -7.51350453e-05f, -7.11974353e-05f },
      56,
      50 },
};

double degrees(float radians)
{
    return static_cast<double>(radians) * 180.0 / pi;
}

/** A layout direction (as the renderer stores it, degrees) and the measurement nearest to it. */
struct LayoutRow
{
    float azimuth;
    float elevation;
    double measuredAzimuth;
    double measuredElevation;
};

// The MIT grid has 5-degree azimuth steps at elevations -10, 0 and 10. (30, -5) and (95, 5) lie
// exactly between two rings: the tie goes to the ring farther from the horizontal plane.
const LayoutRow layoutRows[] = {
    { 45, 0, 45, 0 },    { 63, 0, 65, 0 },  { 89, 0, 90, 0 },    { 30, -5, 30, -10 }, { 53, -7, 55, -10 },
    { 75, -7, 75, -10 }, { 95, 5, 95, 10 }, { 135, 7, 135, 10 }, { 150, 7, 150, 10 },
};

class EmbeddedHrirSet : public testing::TestWithParam<SetFacts>
{
};

TEST_P(EmbeddedHrirSet, ReadsChecksAndKeepsItsPinnedShape)
{
    const auto& facts = GetParam();
    const auto set = readEmbeddedSet(facts.rate);
    ASSERT_TRUE(set.valid);
    EXPECT_NO_THROW(set.checkdata());
    EXPECT_EQ(set.scrambled, 0);
    EXPECT_EQ(set.numDirections(), facts.directions);
    EXPECT_EQ(set.length(), facts.length);
    for (int j = 0; j < 3; ++j)
    {
        EXPECT_NEAR(set.left(0, j), facts.firstLeft[j], 1e-4 * std::abs(facts.firstLeft[j]) + 1e-10) << j;
        EXPECT_NEAR(set.right(0, j), facts.firstRight[j], 1e-4 * std::abs(facts.firstRight[j]) + 1e-10) << j;
    }
    EXPECT_NEAR(degrees(set.azimuth[0]), 30.0, 1e-4);
    EXPECT_NEAR(degrees(set.elevation[0]), -10.0, 1e-4);
}

TEST_P(EmbeddedHrirSet, HoldsEachEarsPeakDirection)
{
    const auto& facts = GetParam();
    const auto set = readEmbeddedSet(facts.rate);
    ASSERT_TRUE(set.valid);
    const auto rowHoldingPeak = [](const matkit::matrix<float>& side) {
        std::size_t row = 0;
        float peak = 0.0f;
        for (std::size_t k = 0; k < side.numel(); ++k)
            if (std::abs(side[k]) > peak)
            {
                peak = std::abs(side[k]);
                row = k / side.cols();
            }
        return row;
    };
    const auto leftPeak = rowHoldingPeak(set.left);
    const auto rightPeak = rowHoldingPeak(set.right);
    EXPECT_NEAR(degrees(set.azimuth[leftPeak]), facts.peakAzimuth, 1e-3);
    EXPECT_NEAR(degrees(set.elevation[leftPeak]), facts.peakElevation, 1e-3);
    EXPECT_NEAR(degrees(set.azimuth[rightPeak]), 360.0 - facts.peakAzimuth, 1e-3);
    EXPECT_NEAR(degrees(set.elevation[rightPeak]), facts.peakElevation, 1e-3);
}

TEST_P(EmbeddedHrirSet, GivesEachLayoutDirectionItsNearestMeasurementOnBothSides)
{
    const auto set = readEmbeddedSet(GetParam().rate);
    ASSERT_TRUE(set.valid);
    for (const auto& row : layoutRows)
    {
        // As the renderer computes them: stored degrees times -pi/180 (the left speaker) and pi/180.
        const float azimuth = -row.azimuth * static_cast<float>(-pi / 180.0);
        const float elevation = row.elevation * static_cast<float>(pi / 180.0);
        const int left = set.hririndex(std::abs(azimuth), elevation);
        const int right = set.hririndex(-std::abs(azimuth), elevation);
        ASSERT_GE(left, 0);
        ASSERT_GE(right, 0);
        EXPECT_NEAR(degrees(set.azimuth[static_cast<std::size_t>(left)]), row.measuredAzimuth, 1e-4) << row.azimuth;
        EXPECT_NEAR(degrees(set.elevation[static_cast<std::size_t>(left)]), row.measuredElevation, 1e-4) << row.azimuth;
        EXPECT_NEAR(degrees(set.azimuth[static_cast<std::size_t>(right)]), 360.0 - row.measuredAzimuth, 1e-4)
            << row.azimuth;
        EXPECT_NEAR(degrees(set.elevation[static_cast<std::size_t>(right)]), row.measuredElevation, 1e-4)
            << row.azimuth;
    }
}

INSTANTIATE_TEST_SUITE_P(Resources, EmbeddedHrirSet, testing::ValuesIn(setFacts),
                         [](const auto& info) { return std::to_string(info.param.rate); });
} // namespace
