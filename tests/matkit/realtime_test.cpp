// What the renderer calls every block neither allocates nor throws: the FFT filter's row and
// block forms, the matrix forms once their shapes are right, and the direction lookup.
#include "matkit/fftfilt.h"
#include "matkit/hrirtools.h"
#include "support/HeapCount.h"

#include <gtest/gtest.h>

namespace
{
using namespace matkit;

constexpr std::size_t blockSize = 512;
constexpr int fftSize = 2048;

TEST(RealtimeCalls, TheFilterRunsBlocksWithoutAllocating)
{
    fftfilt filter(fftSize);
    matrix<float> frames(6, blockSize, 0.25f);
    matrix<ckiss> spectra(6, filter.bins());
    matrix<float> output(6, blockSize);
    filter.prepareBackward(6, blockSize);
    filter.fftforward(frames, spectra);

    static_assert(noexcept(filter.forwardRow(frames.row(0), blockSize, spectra.row(0))));
    static_assert(noexcept(filter.backwardBlock(spectra, output)));

    const auto count = qmvtest::heapAllocationsDuring([&] {
        for (int block = 0; block < 8; ++block)
        {
            for (std::size_t s = 0; s < frames.rows(); ++s)
                filter.forwardRow(frames.row(s), blockSize, spectra.row(s));
            EXPECT_TRUE(filter.backwardBlock(spectra, output));
            // The checked forms allocate only for a wrong shape, which these are not.
            filter.fftforward(frames, spectra);
            filter.fftbackward(spectra, output);
        }
    });
    EXPECT_EQ(count, 0);
    EXPECT_GT(output(5, 100), 0.0f); // the work was done
}

TEST(RealtimeCalls, DirectionLookupNeitherAllocatesNorThrows)
{
    hrirtools set;
    set.table = matrix<int>(1, gridCells, 3);
    static_assert(noexcept(set.hririndex(0.0f, 0.0f)));
    static_assert(noexcept(sph2idx(0.0f, 0.0f)));

    int found = 0;
    const auto count = qmvtest::heapAllocationsDuring([&] {
        for (int degree = -180; degree <= 180; ++degree)
            found += set.hririndex(static_cast<float>(degree) * 0.0174533f, 0.1f);
    });
    EXPECT_EQ(count, 0);
    EXPECT_EQ(found, 361 * 3);
}
} // namespace
