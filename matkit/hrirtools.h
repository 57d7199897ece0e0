#pragma once

#include "matkit/geometry.h"

#include <cstdint>
#include <istream>
#include <string>

namespace matkit
{

/** One set of head-related impulse responses: M measured directions (radians, azimuth toward
    the left), a left and a right response of L samples for each, and a table that maps every
    cell of the 1-degree direction grid (sph2idx) to the measured direction used there.

    Binary form (".bino", little-endian, no padding): int32 type, M, L, T; float32 azimuths[M],
    elevations[M], left[M][L], right[M][L]; int32 table[T]; int32 scrambled flag (may be missing,
    then 0).

    readbin() trusts nothing in the stream: a set it rejects is reported through matkit::error,
    left empty and not valid. Loading happens off the audio thread; hririndex(float, float) is the
    only call meant for the audio thread. */
class hrirtools
{
public:
    static constexpr std::int32_t tableSize = static_cast<std::int32_t>(gridCells);
    static constexpr std::int32_t largestDirectionCount = tableSize;
    static constexpr std::int32_t largestLength = 65536;

    hrirtools() = default;
    explicit hrirtools(std::string setName) : name(std::move(setName)) {}
    explicit hrirtools(std::istream& stream) { readbin(stream); }

    /** Reads, restores, normalises (each side's peak becomes 0.9) and checks a set. */
    void readbin(std::istream& stream);

    /** Consistency checks of the Part's order; the table must lead every measured direction back to itself. */
    void checkdata() const;

    /** Table entry of each direction's grid cell. */
    matrix<int> hririndex(const matrix<float>& azimuth, const matrix<float>& elevation) const;

    /** Table entry of one direction; -1 when the set has no complete table. Never throws, never allocates. */
    int hririndex(float azimuth, float elevation) const noexcept;

    /** Restores a scrambled set. Our sets are stored plain, so a scrambled one is refused;
        a plain one is left as it is. */
    void crypto();

    std::size_t numDirections() const noexcept { return left.rows(); }
    std::size_t length() const noexcept { return left.cols(); }

    bool valid = false;
    std::string name;
    std::int32_t type = 0;
    matrix<float> azimuth;
    matrix<float> elevation;
    matrix<float> left;
    matrix<float> right;
    matrix<int> table;
    std::int32_t scrambled = 0;
};

} // namespace matkit
