// The converter that makes the embedded HRIR sets: its direction table, and that the small sets
// it embeds give the renderer exactly what the full set would.
#include "HrirSetBuilder.h"
#include "SofaSource.h"

#include "matkit/hrirtools.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace
{
constexpr std::size_t cell(int azimuthDegrees, int elevationDegrees)
{
    return static_cast<std::size_t>((elevationDegrees + 90) * 360 + (azimuthDegrees + 360) % 360);
}

struct TableCase
{
    const char* name;
    std::vector<double> azimuths;
    std::vector<double> elevations;
    std::size_t cell;
    std::int32_t expected;
};

const TableCase tableCases[] = {
    { "nearest by great circle", { 0, 10, 20 }, { 0, 0, 0 }, cell(12, 0), 1 },
    { "half-way between rings goes away from the horizon (below)", { 30, 30 }, { 0, -10 }, cell(30, -5), 1 },
    { "half-way between rings goes away from the horizon (above)", { 95, 95 }, { 10, 0 }, cell(95, 5), 0 },
    { "half-way along one ring goes to the earlier direction", { 8, 0 }, { 50, 50 }, cell(4, 50), 0 },
    // The cell of (0.49, 0.49) is (0, 0), whose centre is nearer to (0.51, 0); the direction's own
    // cell must still lead back to it.
    { "a direction's own cell leads back to it", { 0.51, 0.49 }, { 0, 0.49 }, cell(0, 0), 1 },
    { "the nearer direction keeps its own cell", { 0.51, 0.49 }, { 0, 0.49 }, cell(1, 0), 0 },
};

class DirectionTable : public testing::TestWithParam<TableCase>
{
};

TEST_P(DirectionTable, PicksTheMeasuredDirectionForACell)
{
    const auto& c = GetParam();
    const auto table = buildDirectionTable(c.azimuths, c.elevations);
    ASSERT_EQ(table.size(), 65160u);
    EXPECT_EQ(table[c.cell], c.expected);
}

INSTANTIATE_TEST_SUITE_P(Sofa2bino, DirectionTable, testing::ValuesIn(tableCases), [](const auto& info) {
    std::string name = info.param.name;
    for (auto& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
});

TEST(Sofa2bino, LayoutsLookUpBothSidesOfEachSpeaker)
{
    // 9 layouts x 6 speakers; (30, -5) is the left speaker at 30 degrees, 5 degrees down, and its mirror.
    EXPECT_EQ(layoutDirections().size(), 54u);
    const auto cells = layoutCells({ -30.0f, -5.0f });
    EXPECT_EQ(cells[0], cell(30, -5));
    EXPECT_EQ(cells[1], cell(-30, -5));
}

TEST(Sofa2bino, RefusesAFileThatIsNotSofa)
{
    const std::string path = testing::TempDir() + "not_sofa.sofa";
    std::ofstream(path) << "plain text";
    EXPECT_THROW(loadSofa(path, 44100), std::runtime_error);
    std::remove(path.c_str());
}

// Resampling keeps the directions, so one table of the measured directions serves every rate.
const std::vector<std::int32_t>& measuredTable(const MeasuredSet& measured)
{
    static const auto table = buildDirectionTable(measured.azimuthDegrees, measured.elevationDegrees);
    return table;
}

matkit::hrirtools readSet(const std::string& bytes)
{
    std::istringstream stream(bytes);
    matkit::hrirtools set;
    set.readbin(stream);
    return set;
}

TEST(Sofa2bino, RefusesASetThePluginsReaderRejects)
{
    const auto measured = loadSofa(QMV_HRIR_SOFA_FILE, 44100);
    auto selection = selectLayoutDirections(measured, measuredTable(measured));
    EXPECT_NO_THROW(verifySet(serialiseSet(measured, selection), measured, selection));

    // The cell of the first measured direction now leads to another one.
    constexpr double radiansPerDegree = 3.14159265358979323846 / 180.0;
    const auto first = selection.rows[0];
    const auto firstCell = matkit::sph2idx(static_cast<float>(measured.azimuthDegrees[first] * radiansPerDegree),
                                           static_cast<float>(measured.elevationDegrees[first] * radiansPerDegree));
    selection.table[firstCell] = 1;
    EXPECT_THROW(verifySet(serialiseSet(measured, selection), measured, selection), std::runtime_error);
}

class ReducedSet : public testing::TestWithParam<int>
{
};

// The reduced set must give every layout direction, on both sides, the very samples the full set
// gives it after the reader's normalisation: the renderer's output is then the same.
TEST_P(ReducedSet, GivesTheLayoutsTheSameResponsesAsTheFullSet)
{
    const auto measured = loadSofa(QMV_HRIR_SOFA_FILE, GetParam());
    const auto& fullTable = measuredTable(measured);
    const auto full = readSet(serialiseSet(measured, selectAllDirections(measured, fullTable)));
    const auto reduced = readSet(serialiseSet(measured, selectLayoutDirections(measured, fullTable)));
    ASSERT_TRUE(full.valid);
    ASSERT_TRUE(reduced.valid);
    EXPECT_LT(reduced.numDirections(), full.numDirections());

    for (const auto& direction : layoutDirections())
        for (const auto gridCell : layoutCells(direction))
        {
            const auto fullRow = static_cast<std::size_t>(full.table[gridCell]);
            const auto reducedRow = static_cast<std::size_t>(reduced.table[gridCell]);
            ASSERT_EQ(reduced.azimuth[reducedRow], full.azimuth[fullRow]) << gridCell;
            ASSERT_EQ(reduced.elevation[reducedRow], full.elevation[fullRow]) << gridCell;
            for (std::size_t j = 0; j < full.length(); ++j)
            {
                ASSERT_EQ(reduced.left(reducedRow, j), full.left(fullRow, j)) << gridCell << " sample " << j;
                ASSERT_EQ(reduced.right(reducedRow, j), full.right(fullRow, j)) << gridCell << " sample " << j;
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Sofa2bino, ReducedSet, testing::Values(44100, 48000, 88200, 96000, 192000));
} // namespace
