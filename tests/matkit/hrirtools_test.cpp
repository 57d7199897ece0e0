// HRIR sets read from small hand-made streams: reading, normalising, checking and every rejection.
#include "ExpectFailure.h"

#include "matkit/hrirtools.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>

using namespace matkit;

namespace
{
constexpr double pi = 3.14159265358979323846;

// The product is worked out in double and narrowed once, so equal degrees give bit-identical
// floats. The plain read test relies on this when it compares a stored azimuth with radians(90) by
// exact equality.
float radians(double degrees)
{
    return static_cast<float>(degrees * pi / 180.0);
}

/** The fields of a ".bino" stream, written out word by word in little-endian order. */
struct SetImage
{
    // The defaults describe a set that reads without error: 2 directions of 4 samples, so each
    // side holds 8 values, direction after direction. The counts are plain fields, not taken from
    // the vectors, which lets a case declare one thing and store another.
    std::int32_t type = 3;
    std::int32_t numDirections = 2;
    std::int32_t length = 4;
    // This is 181 * 360, one cell per whole degree of elevation and azimuth.
    std::int32_t numTableEntries = 65160;
    std::vector<float> azimuths { radians(0), radians(90) };
    std::vector<float> elevations { 0.0f, 0.0f };
    std::vector<float> left { 0.1f, 0.2f, -0.45f, 0.0f, 0.3f, 0.1f, 0.0f, 0.0f };
    std::vector<float> right { 0.3f, -0.1f, 0.0f, 0.2f, 0.05f, 0.0f, 0.0f, 0.1f };
    // The table is filled before a test changes the directions, so a case that moves an azimuth
    // must also supply a table that fits it.
    std::vector<std::int32_t> table = frontAndLeftTable();
    // An empty optional writes no word at all, which differs from a stored 0: the stream then ends
    // right after the table.
    std::optional<std::int32_t> scrambledFlag = 0;

    /** Cells with azimuth 45..134 degrees go to the left direction (1), all others to the front (0). */
    static std::vector<std::int32_t> frontAndLeftTable()
    {
        std::vector<std::int32_t> cells(65160, 0);
        // A cell number is row * 360 + azimuth, so the remainder by 360 is the azimuth whatever
        // the elevation. Cell 32490 is 90 * 360 + 90 and gets 1; cell 32535 has azimuth 135 and
        // stays 0.
        for (std::size_t cell = 0; cell < cells.size(); ++cell)
            if (cell % 360 >= 45 && cell % 360 < 135)
                cells[cell] = 1;
        return cells;
    }

    // The image becomes 16 header bytes, 8 for the azimuths, 8 for the elevations, 32 per side,
    // 260640 for the table and 4 for the flag: 260740 in all by default. The cut cases count their
    // offsets from this layout, so a new field or another order would move their cuts.
    std::string bytes() const
    {
        std::string out;
        // The argument must be exactly four bytes wide, as int32 and float are, because its bit
        // pattern is copied and not its numeric value.
        const auto word = [&out](auto value) {
            std::uint32_t bits;
            std::memcpy(&bits, &value, 4);
            // The lowest byte goes out first whatever the host's byte order. For example, 65160 is
            // 0xFE88 and becomes 88 FE 00 00.
            for (int shift = 0; shift < 32; shift += 8)
                out.push_back(static_cast<char>((bits >> shift) & 0xff));
        };
        word(type);
        word(numDirections);
        word(length);
        word(numTableEntries);
        for (const auto& values : { azimuths, elevations, left, right })
            for (const float v : values)
                word(v);
        for (const auto entry : table)
            word(entry);
        if (scrambledFlag)
            word(*scrambledFlag);
        return out;
    }
};

// A rejected stream leaves through the exception, so a caller gets a set back only after a
// complete read. The set starts with a placeholder name, which lets the plain read test see that
// reading replaces it.
hrirtools readSet(const std::string& bytes)
{
    std::istringstream stream(bytes);
    hrirtools set("unknown");
    set.readbin(stream);
    return set;
}

// The absolute value comes first because the largest deflection may be negative: the default left
// side peaks at -0.45, while its largest signed sample is 0.3.
float peak(const matrix<float>& side)
{
    return static_cast<float>(max(abs(side)));
}

TEST(HrirSet, ReadsAPlainSet)
{
    const auto set = readSet(SetImage {}.bytes());
    EXPECT_TRUE(set.valid);
    EXPECT_EQ(set.name, "");
    EXPECT_EQ(set.type, 3);
    EXPECT_EQ(set.scrambled, 0);
    EXPECT_EQ(set.numDirections(), 2u);
    EXPECT_EQ(set.length(), 4u);
    EXPECT_EQ(set.azimuth[1], radians(90));
    // Azimuth 80 lies within 45..134 and gives direction 1. The next check passes -80, which is
    // 280 on the circle and so belongs to the front.
    EXPECT_EQ(set.hririndex(radians(80), radians(10)), 1);
    EXPECT_EQ(set.hririndex(radians(-80), 0.0f), 0);
    // The matrix form pairs azimuths and elevations by position and gives one direction for each
    // pair.
    const auto rows = set.hririndex(matrix<float> { radians(0), radians(100) }, matrix<float> { 0, 0 });
    EXPECT_EQ(rows, (matrix<int> { 0, 1 }));
}

TEST(HrirSet, AStreamWithoutTheFlagWordReadsAsUnscrambled)
{
    SetImage image;
    image.scrambledFlag.reset();
    const auto set = readSet(image.bytes());
    EXPECT_TRUE(set.valid);
    EXPECT_EQ(set.scrambled, 0);
}

TEST(HrirSet, EachSideIsScaledToAPeakOfNineTenths)
{
    const auto set = readSet(SetImage {}.bytes()); // left peaks at 0.45, right at 0.3
    // Each side has its own factor, here 0.9 / 0.45 = 2 on the left and 0.9 / 0.3 = 3 on the
    // right. One shared factor would leave the right side peaking at 0.6.
    EXPECT_FLOAT_EQ(peak(set.left), 0.9f);
    EXPECT_FLOAT_EQ(peak(set.right), 0.9f);
    // Row 0, column 1 is the second stored value, 0.2 * 2 = 0.4. On the right, row 1, column 3 is
    // the eighth, 0.1 * 3 = 0.3, which also pins one row per direction.
    EXPECT_FLOAT_EQ(set.left(0, 1), 0.4f);
    EXPECT_FLOAT_EQ(set.right(1, 3), 0.3f);
}

TEST(HrirSet, ATableLeadingTwoDegreesAwayFails)
{
    SetImage image;
    // Both directions keep elevation 0, so just the azimuth separates a direction from the one its
    // cell names.
    image.azimuths = { radians(0), radians(2) };
    image.table.assign(65160, 0); // the cell of 2 degrees points at 0 degrees
    expectFailure([&] { readSet(image.bytes()); }, "matkit::hrirtools::checkdata",
                  "Corresponding table don't match to measures, please recompute data.");

    // Cell 32402 is 90 * 360 + 2: row 90 holds elevation 0 and column 2 is azimuth 2. Once that
    // cell names direction 1, both directions find themselves through the table and the same image
    // reads.
    image.table[32402] = 1;
    EXPECT_TRUE(readSet(image.bytes()).valid);
}

TEST(HrirSet, CheckdataReportsMismatchedShapesInOrder)
{
    auto set = readSet(SetImage {}.bytes());
    set.right.resize(2, 3);
    expectFailure([&] { set.checkdata(); }, "matkit::hrirtools::checkdata",
                  "Left and right HRTF dimensions must agree.");
    // The sides still disagree at this point, yet the report changes to the positions, so azimuth
    // against elevation must be compared before left against right.
    set.elevation.resize(1, 3);
    expectFailure([&] { set.checkdata(); }, "matkit::hrirtools::checkdata",
                  "Azimut and elevation dimensions must agree.");
    // A fresh set restores matching sides. Azimuth and elevation then shrink together, so they
    // agree with each other and only their count, 1 against 2 rows of responses, is wrong.
    set = readSet(SetImage {}.bytes());
    set.azimuth.resize(1, 1);
    set.elevation.resize(1, 1);
    expectFailure([&] { set.checkdata(); }, "matkit::hrirtools::checkdata",
                  "Positions and HRTF dimensions must agree.");
}

struct RejectionCase
{
    const char* name;
    // The bytes are made when the test runs, so the table of cases does not hold a quarter of a
    // megabyte for each entry.
    std::function<std::string()> stream;
    const char* function;
    const char* message;
};

constexpr const char* readFunction = "matkit::hrirtools::readbin";
constexpr const char* cut = "HRIR set stream ends before its declared data.";

std::string with(const std::function<void(SetImage&)>& change)
{
    SetImage image;
    change(image);
    return image.bytes();
}

// Offset 10 falls inside the third header word, and 76 comes after three of the eight right
// samples. The range cases leave the data as it was: 65161 directions would also need far more
// bytes than are there, yet the range is reported, so the counts must be checked before the
// stream's length. Three directions pass the range check but need 260776 bytes, more than the
// image holds. Negative zeros count as silence.
const RejectionCase rejectionCases[] = {
    { "cut inside the header", [] { return SetImage {}.bytes().substr(0, 10); }, readFunction, cut },
    { "cut inside the right HRIRs", [] { return SetImage {}.bytes().substr(0, 16 + 8 * 2 + 4 * 8 + 12); }, readFunction,
      cut },
    { "cut inside the table", [] { return SetImage {}.bytes().substr(0, 100000); }, readFunction, cut },
    { "part of a flag word", [] { return with([](SetImage& s) { s.scrambledFlag.reset(); }) + std::string(2, '\x01'); },
      readFunction, cut },
    { "declares more directions than it holds", [] { return with([](SetImage& s) { s.numDirections = 3; }); },
      readFunction, cut },
    { "no directions", [] { return with([](SetImage& s) { s.numDirections = 0; }); }, readFunction,
      "Number of measured directions must be between 1 and 65160." },
    { "negative direction count", [] { return with([](SetImage& s) { s.numDirections = -2; }); }, readFunction,
      "Number of measured directions must be between 1 and 65160." },
    { "too many directions", [] { return with([](SetImage& s) { s.numDirections = 65161; }); }, readFunction,
      "Number of measured directions must be between 1 and 65160." },
    { "empty responses", [] { return with([](SetImage& s) { s.length = 0; }); }, readFunction,
      "HRIR length must be between 1 and 65536." },
    { "absurd response length", [] { return with([](SetImage& s) { s.length = 1 << 20; }); }, readFunction,
      "HRIR length must be between 1 and 65536." },
    { "short table",
      [] {
          return with([](SetImage& s) {
              // The count and the data shrink together, so the stream is complete for what it
              // declares and the wrong count is the one thing left to report.
              s.numTableEntries = 65159;
              s.table.pop_back();
          });
      },
      readFunction, "Direction table must have 65160 entries." },
    { "table entry past the last direction", [] { return with([](SetImage& s) { s.table[7] = 2; }); }, readFunction,
      "Direction table entries must lie between 0 and 1." },
    { "negative table entry", [] { return with([](SetImage& s) { s.table[65159] = -1; }); }, readFunction,
      "Direction table entries must lie between 0 and 1." },
    { "NaN sample", [] { return with([](SetImage& s) { s.left[5] = std::numeric_limits<float>::quiet_NaN(); }); },
      readFunction, "HRIR samples must be finite numbers." },
    { "infinite sample", [] { return with([](SetImage& s) { s.right[0] = INFINITY; }); }, readFunction,
      "HRIR samples must be finite numbers." },
    { "NaN azimuth", [] { return with([](SetImage& s) { s.azimuths[1] = std::nanf(""); }); }, readFunction,
      "Directions must be finite numbers." },
    { "silent left side", [] { return with([](SetImage& s) { s.left.assign(8, 0.0f); }); }, readFunction,
      "Left HRIRs are all zero." },
    { "silent right side", [] { return with([](SetImage& s) { s.right.assign(8, -0.0f); }); }, readFunction,
      "Right HRIRs are all zero." },
    { "scrambled set", [] { return with([](SetImage& s) { s.scrambledFlag = 1; }); }, "matkit::hrirtools::crypto",
      "Matrix permutations failed" },
};

class HrirRejections : public testing::TestWithParam<RejectionCase>
{
};

TEST_P(HrirRejections, LeaveNoValidSetBehind)
{
    std::istringstream stream(GetParam().stream());
    auto set = readSet(SetImage {}.bytes()); // a valid set before must not survive a failed read
    expectFailure([&] { set.readbin(stream); }, GetParam().function, GetParam().message);
    EXPECT_FALSE(set.valid);
    // After a failed read the lookup must answer -1, not a direction of the set held before.
    EXPECT_EQ(set.hririndex(0.0f, 0.0f), -1);
    EXPECT_EQ(set.numDirections(), 0u);
}

// The case names contain spaces, which GoogleTest does not accept in test names, so they pass
// through caseName. Two cases must not end up with the same name.
INSTANTIATE_TEST_SUITE_P(Hrirtools, HrirRejections, testing::ValuesIn(rejectionCases),
                         [](const auto& info) { return caseName(info.param.name); });

/** A stream that cannot seek, so a short stream is only found while reading. */
class UnseekableBuffer : public std::stringbuf
{
public:
    using std::stringbuf::stringbuf;

protected:
    // Returning -1 is how a stream buffer reports a failed seek. tellg asks through this function
    // too, so a reader can learn neither its position nor the remaining length.
    pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override
    {
        return pos_type(off_type(-1));
    }
    pos_type seekpos(pos_type, std::ios_base::openmode) override { return pos_type(off_type(-1)); }
};

TEST(HrirSet, AShortUnseekableStreamIsRejectedWhileReading)
{
    // The first 96 bytes hold the header, positions and samples, so 200 bytes end after 26 table
    // entries.
    UnseekableBuffer buffer(SetImage {}.bytes().substr(0, 200));
    std::istream stream(&buffer);
    hrirtools set;
    expectFailure([&] { set.readbin(stream); }, readFunction, cut);
    EXPECT_FALSE(set.valid);

    // The complete stream reads through the same kind of buffer, so failing to seek is no reason
    // for rejection in itself. It goes into the set that has just failed, which must be usable
    // again.
    UnseekableBuffer whole(SetImage {}.bytes());
    std::istream wholeStream(&whole);
    set.readbin(wholeStream);
    EXPECT_TRUE(set.valid);
}
} // namespace
