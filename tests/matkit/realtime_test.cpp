// What the renderer calls every block neither allocates nor throws: the FFT filter's row and
// block forms, the matrix forms once their shapes are right, and the direction lookup. Nor does
// the filter call the system, at any size, on rows of any alignment.
#include "matkit/fftfilt.h"
#include "matkit/hrirtools.h"
#include "support/HeapCount.h"
#include "support/SyscallWatch.h"
#include "support/Unavailable.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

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

/** Filters of every size the renderer may use, with spectra and samples at every alignment a caller's
    rows have, and what one block asks of each. */
struct EverySize
{
    EverySize()
    {
        for (int size = 2; size <= (1 << 16); size *= 2)
            filters.push_back(std::make_unique<Sized>(size));
    }

    struct Sized
    {
        explicit Sized(int size)
            : filter(size), samples(2, static_cast<std::size_t>(size) + 1, 0.25f), spectra(3, filter.bins()),
              output(3, static_cast<std::size_t>(size) / 2)
        {
            filter.prepareBackward(3, output.cols());
        }

        void run()
        {
            const auto n = static_cast<std::size_t>(filter.size());
            for (std::size_t r = 0; r < spectra.rows(); ++r)
            {
                filter.forwardRow(samples.data() + r % 2, n, spectra.row(r)); // full rows, both alignments
                filter.forwardRow(samples.data() + 1, n / 2, spectra.row(r)); // zero-padded
                filter.inverseRow(spectra.row(r), samples.row(1) + r % 2);
            }
            filter.backwardBlock(spectra, output);
        }

        fftfilt filter;
        matrix<float> samples;
        matrix<ckiss> spectra;
        matrix<float> output;
    };

    void run()
    {
        for (auto& sized : filters)
            sized->run();
    }

    std::vector<std::unique_ptr<Sized>> filters;
};

TEST(RealtimeCalls, TheFilterAllocatesNothingAtAnySizeOrAlignment)
{
    EverySize filters; // made, so planned; never run before
    for (auto& sized : filters.filters)
        EXPECT_EQ(qmvtest::heapAllocationsDuring([&] { sized->run(); }), 0) << "size " << sized->filter.size();
}

TEST(RealtimeCalls, TheFilterCallsTheSystemAtNoSizeOrAlignment)
{
    EverySize filters;
    std::string whyNot;
    std::unique_ptr<qmvtest::SyscallWatch> watch;
    std::thread audio([&] {
        watch = qmvtest::SyscallWatch::installOnThisThread(whyNot);
        if (watch == nullptr)
            return;
        for (int round = 0; round < 2; ++round)
        {
            watch->open();
            filters.run();
            watch->close();
        }
    });
    audio.join();
    if (watch == nullptr)
        QMV_UNAVAILABLE_HERE(whyNot);
    EXPECT_EQ(std::vector<std::string> {}, watch->calls());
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
