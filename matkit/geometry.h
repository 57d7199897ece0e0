#pragma once

#include "matkit/matrix.h"

namespace matkit
{

/** Angles are radians; azimuth counts from the front (x) toward the left (y),
    elevation from the horizontal plane upward. */

namespace detail
{
template <typename A, typename R>
void sphericalToCartesian(A azimuth, A elevation, R radius, R& x, R& y, R& z) noexcept
{
    const A cosElevation = std::cos(elevation);
    x = radius * static_cast<R>(cosElevation) * static_cast<R>(std::cos(azimuth));
    y = radius * static_cast<R>(cosElevation) * static_cast<R>(std::sin(azimuth));
    z = radius * static_cast<R>(std::sin(elevation));
}

template <typename T>
void cartesianToSpherical(T x, T y, T z, T& azimuth, T& elevation, T& radius) noexcept
{
    const double squares = static_cast<double>(x) * x + static_cast<double>(y) * y + static_cast<double>(z) * z;
    radius = static_cast<T>(std::sqrt(squares));
    elevation = std::asin(z / radius);
    azimuth = std::atan2(y, x);
}
} // namespace detail

/** (x, y, z); with float angles and a double radius the results are double.
    A 1 x 1 radius applies to every direction. */
template <typename A, typename R>
std::tuple<matrix<R>, matrix<R>, matrix<R>> sph2cart(const matrix<A>& azimuth, const matrix<A>& elevation,
                                                     const matrix<R>& radius)
{
    if (!azimuth.hasShapeOf(elevation) || !(radius.isScalar() || radius.hasShapeOf(azimuth)))
        MATKIT_FAIL("matkit::sph2cart", dimensionsMustAgree);
    matrix<R> x(azimuth.rows(), azimuth.cols());
    matrix<R> y(x);
    matrix<R> z(x);
    for (std::size_t k = 0; k < azimuth.numel(); ++k)
        detail::sphericalToCartesian(azimuth[k], elevation[k], radius.isScalar() ? radius[0] : radius[k], x[k], y[k],
                                     z[k]);
    return { x, y, z };
}

/** (azimuth, elevation, radius); azimuth in (-pi, pi], elevation in [-pi/2, pi/2]. */
template <typename T>
std::tuple<matrix<T>, matrix<T>, matrix<T>> cart2sph(const matrix<T>& x, const matrix<T>& y, const matrix<T>& z)
{
    if (!x.hasShapeOf(y) || !x.hasShapeOf(z))
        MATKIT_FAIL("matkit::cart2sph", dimensionsMustAgree);
    matrix<T> azimuth(x.rows(), x.cols());
    matrix<T> elevation(azimuth);
    matrix<T> radius(azimuth);
    for (std::size_t k = 0; k < x.numel(); ++k)
        detail::cartesianToSpherical(x[k], y[k], z[k], azimuth[k], elevation[k], radius[k]);
    return { azimuth, elevation, radius };
}

/** Cells of the 1-degree direction grid: 181 elevations (from straight down) x 360 azimuths. */
inline constexpr std::size_t gridAzimuths = 360;
inline constexpr std::size_t gridElevations = 181;
inline constexpr std::size_t gridCells = gridAzimuths * gridElevations;

/** Grid cell of one direction: elevation degree (0 = straight down) x 360 + azimuth degree,
    both rounded in single precision after a Cartesian round trip, so any input folds onto the sphere.
    A non-finite direction gives the front cell. Never throws, never allocates. */
std::uint64_t sph2idx(float azimuth, float elevation) noexcept;

/** Grid cells of directions given element by element. */
indices sph2idx(const matrix<float>& azimuth, const matrix<float>& elevation);

} // namespace matkit
