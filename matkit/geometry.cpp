/*
 * Maps directions to cells of the 1-degree grid, going through a unit vector so that angles beyond
 * the usual ranges land on the point they describe; the matrix form applies the scalar form to
 * each pair of elements.
 */
#include "matkit/geometry.h"

namespace matkit
{

std::uint64_t sph2idx(float azimuth, float elevation) noexcept
{
    constexpr float twoPi = static_cast<float>(2.0 * 3.14159265358979323846);
    constexpr float halfPi = static_cast<float>(3.14159265358979323846 / 2.0);
    constexpr float degree = static_cast<float>(3.14159265358979323846 / 180.0);
    constexpr std::uint64_t frontCell = 90 * gridAzimuths;

    float x, y, z;
    detail::sphericalToCartesian(azimuth, elevation, 1.0f, x, y, z);
    float az, el, r;
    detail::cartesianToSpherical(x, y, z, az, el, r);

    // Adding a turn before fmod makes negative azimuths positive: -90 degrees becomes 270, and
    // with elevation 0 shifted to 90 the cell is 90 * 360 + 270 = 32670. An azimuth of 359.7
    // rounds to 360, which the last line wraps to 0.
    const float a = std::round(std::fmod(az + twoPi, twoPi) / degree);
    const float e = std::round((el + halfPi) / degree);
    // Tested before the casts below, since converting NaN to an integer is undefined.
    if (!(std::isfinite(a) && std::isfinite(e)))
        return frontCell;

    // The round trip keeps both inside the grid; the clamps only guard the table lookups.
    const auto azimuthCell = static_cast<std::uint64_t>(std::clamp(a, 0.0f, 360.0f));
    const auto elevationCell = static_cast<std::uint64_t>(std::clamp(e, 0.0f, 180.0f));
    return elevationCell * gridAzimuths + (azimuthCell == gridAzimuths ? 0 : azimuthCell);
}

indices sph2idx(const matrix<float>& azimuth, const matrix<float>& elevation)
{
    if (!azimuth.hasShapeOf(elevation))
        MATKIT_FAIL("matkit::sph2idx", dimensionsMustAgree);
    indices cells(azimuth.rows(), azimuth.cols());
    for (std::size_t k = 0; k < azimuth.numel(); ++k)
        cells[k] = sph2idx(azimuth[k], elevation[k]);
    return cells;
}

} // namespace matkit
