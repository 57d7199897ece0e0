// Spherical geometry and the 1-degree direction grid.
#include "ExpectFailure.h"

#include "matkit/geometry.h"

#include <cmath>

using namespace matkit;

namespace
{
constexpr double pi = 3.14159265358979323846;

// Works in double and narrows once at the end, so the float angle carries a single final rounding.
float radians(double degrees)
{
    return static_cast<float>(degrees * pi / 180.0);
}

struct CellCase
{
    // Any turn is allowed: -45 wraps to 315, giving 32400 + 315 = 32715, and 750 wraps to 30.
    double azimuthDegrees;
    double elevationDegrees;
    std::uint64_t cell;
};

// Cell = (elevation + 90) * 360 + azimuth, azimuth counted toward the left.
const CellCase cellCases[] = {
    { 0, 0, 32400 },                                                        // front
    { 90, 0, 32490 },                                                       // left
    { 180, 0, 32580 },                                                      // behind
    { -90, 0, 32670 },                                                      // right
    { 45, 0, 32445 },          { -45, 0, 32715 },      { 359.6, 0, 32400 }, // rounds to 360, which is azimuth 0
    { 0, 100, 61380 }, // folds over the top to azimuth 180, elevation 80
    { 63, -7, 83 * 360 + 63 }, { 720 + 30, 0, 32430 },
};

class GridCells : public testing::TestWithParam<CellCase>
{
};

// The scalar and matrix forms must give the same cell. For azimuth 63 and elevation -7 that is (-7
// + 90) * 360 + 63 = 29943.
TEST_P(GridCells, MatchTheGridRule)
{
    const auto& c = GetParam();
    EXPECT_EQ(sph2idx(radians(c.azimuthDegrees), radians(c.elevationDegrees)), c.cell);
    const auto cells =
        sph2idx(matrix<float> { radians(c.azimuthDegrees) }, matrix<float> { radians(c.elevationDegrees) });
    ASSERT_EQ(cells.numel(), 1u);
    EXPECT_EQ(cells[0], c.cell);
}

INSTANTIATE_TEST_SUITE_P(Sph2idx, GridCells, testing::ValuesIn(cellCases));

// Converting NaN or infinity to an integer is undefined in C++, so such angles need a defined
// result: 90 * 360 + 0 = 32400.
TEST(GridCells, NonFiniteDirectionsGiveTheFrontCell)
{
    EXPECT_EQ(sph2idx(std::nanf(""), 0.0f), 32400u);
    EXPECT_EQ(sph2idx(0.0f, INFINITY), 32400u);
}

TEST(Geometry, CartesianRoundTrip)
{
    const auto [azimuth, elevation, radius] = cart2sph(matrix<float> { 0 }, matrix<float> { 1 }, matrix<float> { 0 });
    EXPECT_FLOAT_EQ(azimuth[0], static_cast<float>(pi / 2));
    EXPECT_FLOAT_EQ(elevation[0], 0.0f);
    EXPECT_FLOAT_EQ(radius[0], 1.0f);

    // Float angles with a double radius give double results.
    const auto [x, y, z] =
        sph2cart(matrix<float> { radians(90) }, matrix<float> { radians(30) }, matrix<double> { 2.0 });
    // The bindings are const, so decay strips that before the types are compared.
    static_assert(std::is_same_v<std::decay_t<decltype(x)>, matrix<double>>);
    // By hand: x = 2 cos 30 cos 90 = 0, y = 2 cos 30 sin 90 = 1.732, z = 2 sin 30 = 1. The
    // tolerance covers the float angles, whose cosine of 90 degrees is not exactly zero.
    EXPECT_NEAR(x[0], 0.0, 1e-6);
    EXPECT_NEAR(y[0], std::sqrt(3.0), 1e-6);
    EXPECT_NEAR(z[0], 1.0, 1e-6);
}

TEST(Geometry, ShapesMustAgree)
{
    const matrix<float> pair { 0, 1 };
    const matrix<float> single { 0 };
    // A one-element matrix is not stretched to match a longer one; the cart2sph call differs in
    // its last argument alone, so that one must be checked too.
    expectFailure([&] { sph2cart(pair, single, single); }, "matkit::sph2cart", "Matrix dimensions must agree.");
    expectFailure([&] { cart2sph(pair, pair, single); }, "matkit::cart2sph", "Matrix dimensions must agree.");
    expectFailure([&] { sph2idx(pair, single); }, "matkit::sph2idx", "Matrix dimensions must agree.");
}
} // namespace
