/*
 * Turns a measured impulse response set into the bytes of a ".bino" file. A table from grid cells
 * to measurements is built over the whole set, then a selection keeps either every row or those
 * the layouts need, with a table whose entries count within its own rows. Serialising and the
 * final read-back check both take the same set and selection, so neither may change between these
 * steps.
 */
#include "HrirSetBuilder.h"

#include "matkit/hrirtools.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <sstream>
#include <stdexcept>

namespace
{
constexpr double pi = 3.14159265358979323846;

// The table and the written file both take their angles from here, so a direction's cell is found
// from the same rounded float that the file holds.
float storedRadians(double degrees)
{
    return static_cast<float>(degrees * pi / 180.0);
}

struct UnitVector
{
    double x, y, z;
};

UnitVector unitVector(double azimuthDegrees, double elevationDegrees)
{
    const double az = azimuthDegrees * pi / 180.0;
    const double el = elevationDegrees * pi / 180.0;
    return { std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el) };
}

/** Great-circle angle, accurate for small and large angles alike. */
double angleBetween(const UnitVector& a, const UnitVector& b)
{
    const double cx = a.y * b.z - a.z * b.y;
    const double cy = a.z * b.x - a.x * b.z;
    const double cz = a.x * b.y - a.y * b.x;
    return std::atan2(std::sqrt(cx * cx + cy * cy + cz * cz), a.x * b.x + a.y * b.y + a.z * b.z);
}

// Samples lie row after row: with a length of 256, sample 1000 belongs to row 1000 / 256 = 3.
std::size_t peakRow(const std::vector<float>& side, std::size_t length)
{
    std::size_t best = 0;
    // Starting below zero lets even a silent side settle on row 0, and the strict comparison keeps
    // the earliest of equal peaks.
    float peak = -1.0f;
    for (std::size_t k = 0; k < side.size(); ++k)
        if (std::abs(side[k]) > peak)
        {
            peak = std::abs(side[k]);
            best = k / length;
        }
    return best;
}

// Lowest byte first, whatever the host's byte order: 0x01020304 goes out as 04 03 02 01.
void appendWord(std::string& out, std::uint32_t bits)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((bits >> shift) & 0xffu));
}

void appendFloat(std::string& out, float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    appendWord(out, bits);
}

void appendInt(std::string& out, std::int32_t value)
{
    appendWord(out, static_cast<std::uint32_t>(value));
}
} // namespace

// Built once, on the first call: 3 fronts x 3 contours x 3 pairs x 2 sides give 54 entries,
// starting with azimuths -45, 45, -30, 30, -95, 95.
const std::vector<LayoutDirection>& layoutDirections()
{
    // Front pair by SPHERE (+-45, +-63, +-89), middle and rear pairs by CONTOUR.
    static const std::vector<LayoutDirection> directions = [] {
        const float front[] = { 45, 63, 89 };
        const LayoutDirection middle[] = { { 30, -5 }, { 53, -7 }, { 75, -7 } };
        const LayoutDirection rear[] = { { 95, 5 }, { 135, 7 }, { 150, 7 } };
        std::vector<LayoutDirection> all;
        for (const float f : front)
            for (int contour = 0; contour < 3; ++contour)
                for (const auto& pair : { LayoutDirection { f, 0 }, middle[contour], rear[contour] })
                {
                    all.push_back({ -pair.azimuthDegrees, pair.elevationDegrees });
                    all.push_back({ pair.azimuthDegrees, pair.elevationDegrees });
                }
        return all;
    }();
    return directions;
}

std::array<std::uint64_t, 2> layoutCells(const LayoutDirection& direction)
{
    // The same single-precision steps as the renderer: degrees times -pi/180 and pi/180.
    const float azimuth = direction.azimuthDegrees * static_cast<float>(-pi / 180.0);
    const float elevation = direction.elevationDegrees * static_cast<float>(pi / 180.0);
    return { matkit::sph2idx(std::abs(azimuth), elevation), matkit::sph2idx(-std::abs(azimuth), elevation) };
}

// Needs at least one direction and an elevation for each azimuth. Entries are positions in these
// lists, so a table fits only the rows it was built from.
std::vector<std::int32_t> buildDirectionTable(const std::vector<double>& azimuthDegrees,
                                              const std::vector<double>& elevationDegrees)
{
    constexpr double tieTolerance = 1e-12; // radians; far below any real difference of measured directions
    std::vector<UnitVector> measured;
    for (std::size_t i = 0; i < azimuthDegrees.size(); ++i)
        measured.push_back(unitVector(azimuthDegrees[i], elevationDegrees[i]));

    std::vector<std::int32_t> table(matkit::gridCells, 0);
    for (std::size_t cell = 0; cell < table.size(); ++cell)
    {
        // Cells step through whole degrees of azimuth, with one row per degree of elevation from
        // -90 up: cell 90 * gridAzimuths + 30 is azimuth 30, elevation 0.
        const auto centre = unitVector(static_cast<double>(cell % matkit::gridAzimuths),
                                       static_cast<double>(cell / matkit::gridAzimuths) - 90.0);
        std::size_t best = 0;
        double bestAngle = angleBetween(centre, measured[0]);
        for (std::size_t i = 1; i < measured.size(); ++i)
        {
            const double angle = angleBetween(centre, measured[i]);
            // With measurements at elevations 0 and 10 on one azimuth, the cell at 5 is equally
            // far from both except for rounding. The tolerance keeps that rounding from deciding,
            // so 10 wins in whichever order they come.
            const bool closer = angle < bestAngle - tieTolerance;
            const bool tie = !closer && angle <= bestAngle + tieTolerance;
            if (closer || (tie && std::abs(elevationDegrees[i]) > std::abs(elevationDegrees[best])))
            {
                best = i;
                bestAngle = angle;
            }
        }
        table[cell] = static_cast<std::int32_t>(best);
    }

    // Must follow the search, whose result it overrides. If two directions share a cell, the later
    // one wins here.
    for (std::size_t i = 0; i < measured.size(); ++i)
        table[matkit::sph2idx(storedRadians(azimuthDegrees[i]), storedRadians(elevationDegrees[i]))] =
            static_cast<std::int32_t>(i);
    return table;
}

SetSelection selectAllDirections(const MeasuredSet& set, const std::vector<std::int32_t>& fullTable)
{
    SetSelection selection;
    for (std::size_t i = 0; i < set.numDirections(); ++i)
        selection.rows.push_back(i);
    selection.table = fullTable;
    return selection;
}

SetSelection selectLayoutDirections(const MeasuredSet& set, const std::vector<std::int32_t>& fullTable)
{
    // The ordered set merges rows chosen by several cells and returns them ascending, which keeps
    // file order.
    std::set<std::size_t> chosen;
    for (const auto& direction : layoutDirections())
        for (const auto cell : layoutCells(direction))
            chosen.insert(static_cast<std::size_t>(fullTable[cell]));
    const auto length = static_cast<std::size_t>(set.length);
    // Without the loudest row the reader would divide by a smaller peak, and the remaining rows
    // would change level.
    chosen.insert(peakRow(set.left, length));
    chosen.insert(peakRow(set.right, length));

    SetSelection selection;
    selection.rows.assign(chosen.begin(), chosen.end());
    std::vector<double> azimuths, elevations;
    for (const auto row : selection.rows)
    {
        azimuths.push_back(set.azimuthDegrees[row]);
        elevations.push_back(set.elevationDegrees[row]);
    }
    // Positions shift in the smaller set: if rows 4, 9 and 20 are kept, row 9 becomes entry 1, so
    // entries of the full table cannot be copied.
    selection.table = buildDirectionTable(azimuths, elevations);

    // The two tables number rows differently, so the new entry is turned back into a row of the
    // full set before comparing.
    for (const auto& direction : layoutDirections())
        for (const auto cell : layoutCells(direction))
            if (selection.rows[static_cast<std::size_t>(selection.table[cell])]
                != static_cast<std::size_t>(fullTable[cell]))
                throw std::runtime_error(
                    "the reduced set would give the layout direction (" + std::to_string(direction.azimuthDegrees)
                    + ", " + std::to_string(direction.elevationDegrees) + ") another measurement than the full set");
    return selection;
}

std::string serialiseSet(const MeasuredSet& set, const SetSelection& selection)
{
    const auto length = static_cast<std::size_t>(set.length);
    std::string out;
    // Four header integers take 16 bytes; each row takes 8 for its angles and 4 per sample on two
    // sides; each table entry and the closing flag take 4.
    out.reserve(16 + selection.rows.size() * (8 + 8 * length) + 4 * selection.table.size() + 4);
    appendInt(out, 0); // type
    appendInt(out, static_cast<std::int32_t>(selection.rows.size()));
    appendInt(out, set.length);
    appendInt(out, static_cast<std::int32_t>(selection.table.size()));
    // Each block is complete before the next begins, and all follow the order of selection.rows,
    // because table entries are positions in that order.
    for (const auto row : selection.rows)
        appendFloat(out, storedRadians(set.azimuthDegrees[row]));
    for (const auto row : selection.rows)
        appendFloat(out, storedRadians(set.elevationDegrees[row]));
    for (const auto* side : { &set.left, &set.right })
        for (const auto row : selection.rows)
            for (std::size_t j = 0; j < length; ++j)
                appendFloat(out, (*side)[row * length + j]);
    for (const auto entry : selection.table)
        appendInt(out, entry);
    appendInt(out, 0); // stored plain, not scrambled
    return out;
}

void verifySet(const std::string& bytes, const MeasuredSet& set, const SetSelection& selection)
{
    std::istringstream stream(bytes);
    matkit::hrirtools reader;
    try
    {
        reader.readbin(stream);
        reader.checkdata();
    }
    catch (const matkit::Error& e)
    {
        // Rethrown as std::runtime_error, so a caller handles one type for a rejected set and for
        // the mismatches below.
        throw std::runtime_error(std::string("the plug-in's reader rejects the set: ") + e.what());
    }
    if (!reader.valid || reader.numDirections() != selection.rows.size()
        || reader.length() != static_cast<std::size_t>(set.length))
        throw std::runtime_error("the plug-in's reader reads another shape than was written");
    for (const auto& direction : layoutDirections())
        for (const auto cell : layoutCells(direction))
            if (reader.table[cell] != selection.table[cell])
                throw std::runtime_error("the plug-in's reader finds another table than was written");
}
