// What the renderer calls every block neither allocates nor throws: the FFT filter's row and
// block forms, the matrix forms once their shapes are right, and the direction lookup.
// Allocations are counted through the global operator new.
#include "matkit/fftfilt.h"
#include "matkit/hrirtools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace
{
std::atomic<bool> counting{ false };
std::atomic<long> allocations{ 0 };

void* countedAllocate(std::size_t size)
{
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

template <typename Work>
long allocationsDuring(Work&& work)
{
    allocations = 0;
    counting = true;
    work();
    counting = false;
    return allocations.load();
}
} // namespace

void* operator new(std::size_t size)
{
    return countedAllocate(size);
}
void* operator new[](std::size_t size)
{
    return countedAllocate(size);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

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

    const auto count = allocationsDuring([&] {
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
    const auto count = allocationsDuring([&] {
        for (int degree = -180; degree <= 180; ++degree)
            found += set.hririndex(static_cast<float>(degree) * 0.0174533f, 0.1f);
    });
    EXPECT_EQ(count, 0);
    EXPECT_EQ(found, 361 * 3);
}
} // namespace
