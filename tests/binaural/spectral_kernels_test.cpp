// The spectral multiply-add on every vector path this processor has, against the plain complex
// multiply-add written here (one bin at a time, the pieces in order): the same floats to the last
// bit, for bin counts on and off the vector widths, with the ears' sums kept or started afresh.
// Likewise the moves around the transforms (splitting and joining spectra, conversions between
// doubles and floats with a scale) against one element at a time.
#include "binaural/SpectralKernels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace
{
using Runtime::vectorpath::Path;

// Input for one multiply-add. Each row holds one piece's spectrum as 2 * bins floats, the real
// parts in the first half and the imaginary parts in the second, so bin b is at [b] and [bins +
// b]. The sums left and right have the same layout.
struct Spectra
{
    // The same seed draws the same values in the same order, so each path is given identical input
    // for a case.
    Spectra(int pieces, std::size_t bins, unsigned seed)
    {
        std::mt19937 random(seed);
        // Wide exponents, so rounding differs between orders of evaluation.
        std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
        std::uniform_int_distribution<int> exponent(-12, 12);
        const auto draw = [&] { return std::ldexp(mantissa(random), exponent(random)); };
        for (auto* rows : { &inputs, &leftResponses, &rightResponses })
            for (int p = 0; p < pieces; ++p)
            {
                rows->emplace_back(2 * bins);
                for (float& v : rows->back())
                    v = draw();
            }
        // The sums start from random values, not zeros: a kernel that drops them when it should
        // keep them, or keeps them when it should overwrite, then gives a different result.
        left.resize(2 * bins);
        right.resize(2 * bins);
        for (float& v : left)
            v = draw();
        for (float& v : right)
            v = draw();
    }

    // The pointers are borrowed from the rows and hold only while those rows are neither destroyed
    // nor resized.
    static std::vector<const float*> pointers(const std::vector<std::vector<float>>& rows)
    {
        std::vector<const float*> p;
        for (const auto& row : rows)
            p.push_back(row.data());
        return p;
    }

    std::vector<std::vector<float>> inputs, leftResponses, rightResponses;
    std::vector<float> left, right;
};

// The complex products one bin at a time, as (hr xr - hi xi) and (hr xi + hi xr).
void reference(const Spectra& s, std::size_t bins, bool overwrite, std::vector<float>& left, std::vector<float>& right)
{
    // Works on copies, so s keeps the starting sums that the kernel under test is given
    // afterwards.
    left = s.left;
    right = s.right;
    for (std::size_t b = 0; b < bins; ++b)
    {
        // Clearing happens before the loop over the pieces, so with no pieces an overwrite still
        // leaves zeros, and without overwrite the sums come back unchanged.
        if (overwrite)
            left[b] = left[bins + b] = right[b] = right[bins + b] = 0.0f;
        for (std::size_t p = 0; p < s.inputs.size(); ++p)
        {
            const float xr = s.inputs[p][b], xi = s.inputs[p][bins + b];
            for (auto [h, ear] :
                 { std::pair { &s.leftResponses[p], &left }, std::pair { &s.rightResponses[p], &right } })
            {
                const float hr = (*h)[b], hi = (*h)[bins + b];
                // The two products are combined before they join the sum. Adding hr * xr to the
                // sum and then subtracting hi * xi would round differently and break the bit
                // comparison.
                const float productReal = hr * xr - hi * xi;
                const float productImaginary = hr * xi + hi * xr;
                (*ear)[b] = (*ear)[b] + productReal;
                (*ear)[bins + b] = (*ear)[bins + b] + productImaginary;
            }
        }
    }
}

// Compares bytes, so +0 and -0 count as different, unlike with ==. The empty check keeps memcmp
// from being handed a null data().
bool sameBits(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}
} // namespace

TEST(SpectralKernels, EveryPathGivesThePlainComplexMultiplyAddToTheLastBit)
{
    struct Case
    {
        int pieces;
        std::size_t bins;
    };
    // Bin counts such as 17, 33 and 129 leave one element after the full vectors, and 1 and 3 are
    // shorter than a vector of four floats. The last case has no pieces at all.
    const Case cases[] = { { 1, 1 },  { 1, 3 },   { 2, 4 },   { 3, 8 },    { 5, 16 }, { 5, 17 },
                           { 4, 33 }, { 5, 129 }, { 6, 257 }, { 16, 513 }, { 0, 129 } };
    for (const Path path : { Path::baseline, Path::avx2, Path::avx512 })
    {
        // Calling a path the processor lacks could stop the test with an illegal instruction.
        if (!Runtime::vectorpath::isSupported(path))
            continue;
        const auto multiplyAdd = binauralkernels::accumulateFor(path);
        for (const Case& c : cases)
            for (const bool overwrite : { false, true })
            {
                SCOPED_TRACE(testing::Message() << Runtime::vectorpath::nameOf(path) << ", " << c.pieces << " pieces, "
                                                << c.bins << " bins, overwrite " << overwrite);
                Spectra s(c.pieces, c.bins, static_cast<unsigned>(c.bins * 31 + static_cast<std::size_t>(c.pieces)));
                std::vector<float> expectedLeft, expectedRight;
                reference(s, c.bins, overwrite, expectedLeft, expectedRight);
                std::vector<float> left = s.left, right = s.right;
                // The temporary pointer arrays live until the end of this full expression, which
                // covers the call.
                multiplyAdd(Spectra::pointers(s.inputs).data(), Spectra::pointers(s.leftResponses).data(),
                            Spectra::pointers(s.rightResponses).data(), c.pieces, left.data(), right.data(), c.bins,
                            overwrite);
                EXPECT_TRUE(sameBits(left, expectedLeft));
                EXPECT_TRUE(sameBits(right, expectedRight));
            }
    }
}

TEST(SpectralKernels, EveryPathMovesAndConvertsAsOneElementAtATime)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    for (const Path path : { Path::baseline, Path::avx2, Path::avx512 })
    {
        if (!Runtime::vectorpath::isSupported(path))
            continue;
        const auto& kernels = binauralkernels::kernelsFor(path);
        // A count of 0 must be accepted too; the vectors are then empty.
        for (const std::size_t count : { 0, 1, 3, 8, 15, 16, 17, 33, 128, 129, 257, 513 })
        {
            SCOPED_TRACE(testing::Message() << Runtime::vectorpath::nameOf(path) << ", " << count << " elements");
            std::vector<float> interleaved(2 * count), row(2 * count), joined(2 * count);
            for (float& v : interleaved)
                v = static_cast<float>(value(random));
            // From real and imaginary parts in turn to the two halves of a row: with count 3, bin
            // 2 moves from [4] and [5] to [2] and [5].
            kernels.splitBins(interleaved.data(), count, row.data());
            for (std::size_t b = 0; b < count; ++b)
            {
                ASSERT_EQ(row[b], interleaved[2 * b]) << b;
                ASSERT_EQ(row[count + b], interleaved[2 * b + 1]) << b;
            }
            // Joining must undo the split. The row has just been checked element by element, so a
            // mismatch here points to the join.
            kernels.joinBins(row.data(), count, joined.data());
            EXPECT_TRUE(sameBits(joined, interleaved));

            std::vector<double> doubles(count), widened(count), expectedWide(count);
            std::vector<float> narrowed(count), expectedNarrow(count);
            const float narrowScale = 0.5f * static_cast<float>(value(random));
            const double wideScale = value(random);
            for (std::size_t j = 0; j < count; ++j)
            {
                doubles[j] = value(random) * 1.0e3;
                // Narrows first and multiplies in float, which rounds twice. Scaling in double and
                // narrowing afterwards can differ in the last bit.
                expectedNarrow[j] = static_cast<float>(doubles[j]) * narrowScale;
                // Float to double is exact, so only the multiplication rounds.
                expectedWide[j] = static_cast<double>(interleaved[j]) * wideScale;
            }
            kernels.narrowScaled(doubles.data(), narrowScale, narrowed.data(), count);
            EXPECT_TRUE(sameBits(narrowed, expectedNarrow));
            kernels.widenScaled(interleaved.data(), wideScale, widened.data(), count);
            for (std::size_t j = 0; j < count; ++j)
                ASSERT_EQ(std::memcmp(&widened[j], &expectedWide[j], sizeof(double)), 0) << j;
        }
    }
}
