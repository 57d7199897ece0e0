// The FFT library's planner is used by one thread at a time, however many threads make filters at
// once, and what each makes transforms alike. The library under test is not built with the
// sanitizers, so the planner's own check is what catches two threads inside it at once.
#include "RandomRows.h"

#include "matkit/fftfilt.h"
#include "matkit/fftplanner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace matkit;

namespace
{

/** Lets a group of threads wait until all of them have arrived. */
class Meeting
{
public:
    explicit Meeting(int expected) : remaining(expected) {}

    void arriveAndWait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (--remaining == 0)
            arrived.notify_all();
        arrived.wait(lock, [this] { return remaining == 0; });
    }

private:
    std::mutex mutex;
    std::condition_variable arrived;
    int remaining;
};

/** Two threads inside the check at once, each waiting there for the other. */
void enterFromTwoThreadsAtOnce(onethreadcheck& check)
{
    Meeting bothInside(2);
    std::thread second([&] {
        onethreadcheck::inside inside(check);
        bothInside.arriveAndWait();
    });
    {
        onethreadcheck::inside inside(check);
        bothInside.arriveAndWait();
    }
    second.join();
}

#ifdef NDEBUG
TEST(OneThreadCheck, CountsASecondThreadInsideAndNothingElse)
{
    onethreadcheck check;
    for (int i = 0; i < 3; ++i)
        onethreadcheck::inside alone(check);
    std::thread([&] { onethreadcheck::inside afterwards(check); }).join();
    EXPECT_EQ(check.overlaps(), 0u);

    enterFromTwoThreadsAtOnce(check);
    EXPECT_EQ(check.overlaps(), 1u);
}
#else
TEST(OneThreadCheckDeathTest, StopsAtASecondThreadInside)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            onethreadcheck check;
            enterFromTwoThreadsAtOnce(check);
        },
        "two threads inside");
}
#endif

/** A filter of this size made here: the spectrum of a fixed row, then its inverse. */
std::vector<float> roundTrip(int size)
{
    fftfilt filter(size);
    const auto input = randomRows(1, static_cast<std::size_t>(size), static_cast<unsigned>(size));
    std::vector<ckiss> spectrum(filter.bins());
    filter.forwardRow(input.data(), input.numel(), spectrum.data());
    std::vector<float> result(static_cast<std::size_t>(size));
    filter.inverseRow(spectrum.data(), result.data());
    result.reserve(result.size() + 2 * spectrum.size());
    for (const ckiss& bin : spectrum)
    {
        result.push_back(bin.r);
        result.push_back(bin.i);
    }
    return result;
}

TEST(FftPlanner, FiltersMadeOnEightThreadsAtOnceNeverMeetInThePlannerAndTransformAlike)
{
    const int sizes[] = { 32, 64, 128, 256, 512, 1024, 2048, 4096 };
    std::vector<std::vector<float>> alone;
    for (const int size : sizes)
        alone.push_back(roundTrip(size));

    const auto overlapsBefore = planneroverlaps();
    constexpr int numThreads = 8, rounds = 25;
    Meeting start(numThreads);
    std::atomic<int> differing { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < numThreads; ++t)
        threads.emplace_back([&, t] {
            start.arriveAndWait();
            for (int round = 0; round < rounds; ++round)
            {
                // Each thread walks the sizes from another place, so different sizes are planned at once.
                const std::size_t s = static_cast<std::size_t>(t + round) % std::size(sizes);
                // Two filters alive at once, one made while the other is released below.
                fftfilt kept(sizes[(s + 3) % std::size(sizes)]);
                if (roundTrip(sizes[s]) != alone[s])
                    ++differing;
            }
        });
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(planneroverlaps() - overlapsBefore, 0u);
    EXPECT_EQ(differing.load(), 0);
}

} // namespace
