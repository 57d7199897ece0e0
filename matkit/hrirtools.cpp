/*
 * Loads a set of impulse responses from a binary stream and answers which measured direction
 * serves a given angle. Loading goes through header limits, stream length, data, value checks,
 * scaling and then checkdata, all on a separate local set that replaces the object only once it
 * has passed. The lookups turn angles into a grid cell and return the table entry there; they do
 * not test the entry itself, so they rely on those checks.
 */
#include "matkit/hrirtools.h"

#include <cstring>
#include <limits>

namespace matkit
{

namespace
{
constexpr const char* readFunction = "matkit::hrirtools::readbin";
constexpr const char* checkFunction = "matkit::hrirtools::checkdata";
constexpr const char* tableMismatch = "Corresponding table don't match to measures, please recompute data.";
constexpr std::int64_t largestSetBytes = std::int64_t { 1 } << 30;
constexpr const char* truncated = "HRIR set stream ends before its declared data.";

// Built by shifts, so the result does not depend on the host's byte order. Each byte is widened
// first, because a byte of 128 or more shifted by 24 would overflow a signed int.
std::uint32_t littleEndianWord(const unsigned char* bytes) noexcept
{
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8)
           | (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

/** Reads count 4-byte words into dest (float or int32), or reports a truncated stream. */
template <typename T>
void readWords(std::istream& stream, T* dest, std::size_t count)
{
    static_assert(sizeof(T) == 4);
    // Reading in pieces of 4096 words keeps the stack buffer at 16 KiB, however large count is.
    constexpr std::size_t chunkWords = 4096;
    unsigned char bytes[chunkWords * 4];
    while (count > 0)
    {
        const auto words = std::min(count, chunkWords);
        stream.read(reinterpret_cast<char*>(bytes), static_cast<std::streamsize>(words * 4));
        if (static_cast<std::size_t>(stream.gcount()) != words * 4)
            MATKIT_FAIL(readFunction, truncated);
        for (std::size_t k = 0; k < words; ++k)
        {
            const auto word = littleEndianWord(bytes + 4 * k);
            // Copies the bit pattern, so one path serves floats and integers without converting
            // the value.
            std::memcpy(dest + k, &word, 4);
        }
        dest += words;
        count -= words;
    }
}

std::int32_t readInt(std::istream& stream)
{
    std::int32_t value = 0;
    readWords(stream, &value, 1);
    return value;
}

/** Bytes left in the stream, or -1 when it cannot tell. */
std::int64_t remainingBytes(std::istream& stream)
{
    const auto here = stream.tellg();
    if (here < 0)
        return -1;
    stream.seekg(0, std::ios::end);
    const auto end = stream.tellg();
    stream.seekg(here);
    // A failed seek leaves an error state that would make the next read fail, so it is cleared and
    // the position restored. The caller then goes without a length and depends on readWords to
    // notice a short stream.
    if (end < 0 || !stream)
    {
        stream.clear();
        stream.seekg(here);
        return -1;
    }
    return static_cast<std::int64_t>(end - here);
}

bool allFinite(const matrix<float>& m) noexcept
{
    for (const float x : m)
        if (!std::isfinite(x))
            return false;
    return true;
}

/** Scales a side so its peak becomes 0.9; the factor is computed in double, applied in single precision. */
void normalise(matrix<float>& side, const char* sideName)
{
    const float peak = static_cast<float>(max(abs(side)));
    // Written as a negation so that a NaN peak is refused too. One factor serves the whole side,
    // which keeps level differences between directions: a peak of 0.5 gives 1.8, and a response
    // peaking at 0.25 ends at 0.45.
    if (!(peak > 0.0f))
        MATKIT_FAIL(readFunction, std::string(sideName) + " HRIRs are all zero.");
    const auto factor = static_cast<float>(0.9 / static_cast<double>(peak));
    for (auto& x : side)
        x = x * factor;
}
} // namespace

void hrirtools::readbin(std::istream& stream)
{
    valid = false;
    // Everything is read into this local set, so a failure at any step, allocation included,
    // leaves no half-filled object; the handler empties this one and passes the exception on.
    hrirtools set;
    try
    {
        set.type = readInt(stream);
        const std::int32_t numDirections = readInt(stream);
        const std::int32_t hrirLength = readInt(stream);
        const std::int32_t numTableEntries = readInt(stream);

        if (numDirections < 1 || numDirections > largestDirectionCount)
            MATKIT_FAIL(readFunction, "Number of measured directions must be between 1 and "
                                          + std::to_string(largestDirectionCount) + ".");
        if (hrirLength < 1 || hrirLength > largestLength)
            MATKIT_FAIL(readFunction, "HRIR length must be between 1 and " + std::to_string(largestLength) + ".");
        if (numTableEntries != tableSize)
            MATKIT_FAIL(readFunction, "Direction table must have " + std::to_string(tableSize) + " entries.");

        const auto m = static_cast<std::size_t>(numDirections);
        const auto l = static_cast<std::size_t>(hrirLength);
        const auto t = static_cast<std::size_t>(numTableEntries);

        // Refuse a short stream before allocating for what it claims to hold.
        const auto declaredBytes = static_cast<std::int64_t>(4 * (2 * m + 2 * m * l + t));
        // 1000 directions of 512 samples declare 4 * (2000 + 1024000 + 65160) = 4364640 bytes. The
        // header limits alone would allow about 34 GB, and for a stream that cannot tell its
        // length this is the last bound before allocation.
        if (declaredBytes > largestSetBytes)
            MATKIT_FAIL(readFunction, "HRIR set is larger than " + std::to_string(largestSetBytes) + " bytes.");
        const auto available = remainingBytes(stream);
        // The optional flag word is not part of declaredBytes, so a stream that ends right after
        // the table passes.
        if (available >= 0 && available < declaredBytes)
            MATKIT_FAIL(readFunction, truncated);

        const float nan = std::numeric_limits<float>::quiet_NaN();
        set.azimuth = matrix<float>(1, m, nan);
        set.elevation = matrix<float>(1, m, nan);
        set.left = matrix<float>(m, l, nan);
        set.right = matrix<float>(m, l, nan);
        set.table = matrix<int>(1, t);

        readWords(stream, set.azimuth.data(), m);
        readWords(stream, set.elevation.data(), m);
        readWords(stream, set.left.data(), m * l);
        readWords(stream, set.right.data(), m * l);
        readWords(stream, set.table.data(), t);

        // The flag word may be missing altogether; a part of one is a cut stream.
        unsigned char flagBytes[4] = {};
        stream.read(reinterpret_cast<char*>(flagBytes), 4);
        const auto flagRead = stream.gcount();
        if (flagRead != 0 && flagRead != 4)
            MATKIT_FAIL(readFunction, truncated);
        set.scrambled = flagRead == 4 ? static_cast<std::int32_t>(littleEndianWord(flagBytes)) : 0;
        if (set.scrambled != 0)
            set.crypto();

        if (!allFinite(set.azimuth) || !allFinite(set.elevation))
            MATKIT_FAIL(readFunction, "Directions must be finite numbers.");
        if (!allFinite(set.left) || !allFinite(set.right))
            MATKIT_FAIL(readFunction, "HRIR samples must be finite numbers.");
        for (const int entry : set.table)
            if (entry < 0 || entry >= numDirections)
                MATKIT_FAIL(readFunction, "Direction table entries must lie between 0 and "
                                              + std::to_string(numDirections - 1) + ".");

        normalise(set.left, "Left");
        normalise(set.right, "Right");
        set.checkdata();
    }
    catch (...)
    {
        *this = hrirtools();
        throw;
    }
    set.valid = true;
    *this = std::move(set);
}

// The members are public, so this can run on a set filled without readbin; it therefore repeats
// the table tests before using entries as indices.
void hrirtools::checkdata() const
{
    if (azimuth.numel() != elevation.numel())
        MATKIT_FAIL(checkFunction, "Azimut and elevation dimensions must agree.");
    if (left.numel() != right.numel())
        MATKIT_FAIL(checkFunction, "Left and right HRTF dimensions must agree.");
    if (azimuth.numel() != left.rows())
        MATKIT_FAIL(checkFunction, "Positions and HRTF dimensions must agree.");

    // A table that cannot be looked up cannot match the measures either.
    if (table.numel() != static_cast<std::size_t>(tableSize))
        MATKIT_FAIL(checkFunction, tableMismatch);
    for (const int entry : table)
        if (entry < 0 || static_cast<std::size_t>(entry) >= azimuth.numel())
            MATKIT_FAIL(checkFunction, tableMismatch);

    // Compares each measured direction with the one its table entry names. Points are compared
    // because angles are not unique: azimuths pi and -pi differ by 6.28, yet their points agree
    // within 2e-7. Directions in the same grid cell share one entry, so azimuths of 10.1 and 10.4
    // degrees at elevation 0 cannot both pass.
    const auto found = matrix<std::uint64_t>(hririndex(azimuth, elevation));
    const matrix<float> one = matrix<float>::scalar(1.0f);
    const auto [x, y, z] = sph2cart(azimuth, elevation, one);
    const auto [foundX, foundY, foundZ] = sph2cart(get(azimuth, found), get(elevation, found), one);
    constexpr double tolerance = 1e-6;
    if (static_cast<double>(norm(z - foundZ, "inf")) > tolerance
        || static_cast<double>(norm(y - foundY, "inf")) > tolerance
        || static_cast<double>(norm(x - foundX, "inf")) > tolerance)
        MATKIT_FAIL(checkFunction, tableMismatch);
}

matrix<int> hrirtools::hririndex(const matrix<float>& directionAzimuth, const matrix<float>& directionElevation) const
{
    const auto cells = sph2idx(directionAzimuth, directionElevation);
    if (table.numel() != static_cast<std::size_t>(tableSize))
        MATKIT_FAIL("matkit::hrirtools::hririndex",
                    "Direction table must have " + std::to_string(tableSize) + " entries.");
    matrix<int> result(cells.rows(), cells.cols());
    for (std::size_t k = 0; k < cells.numel(); ++k)
        result[k] = table[cells[k]];
    return result;
}

int hrirtools::hririndex(float directionAzimuth, float directionElevation) const noexcept
{
    // A default-constructed set has an empty table. Once the size matches, the access below stays
    // in bounds, as sph2idx gives cells from 0 to 65159.
    if (table.numel() != static_cast<std::size_t>(tableSize))
        return -1;
    return table[sph2idx(directionAzimuth, directionElevation)];
}

void hrirtools::crypto()
{
    if (scrambled == 0)
        return;
    MATKIT_FAIL("matkit::hrirtools::crypto", "Matrix permutations failed");
}

} // namespace matkit
