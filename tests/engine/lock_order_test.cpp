// The engine's locks in their written order: builds with checks end the process, naming both
// locks, when a thread takes them the other way round.

#include "engine/LockOrder.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace Runtime;

namespace
{

TEST(LockOrder, LocksTakenAgainstTheirRankEndTheProcess)
{
    if (!RankedMutex::checksOrder())
        GTEST_SKIP() << "this build does not check the lock order";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    RankedMutex preparation { LockRank::processorPreparation };
    RankedMutex traffic { LockRank::stateTraffic };
    RankedMutex interfaces { LockRank::interfaces };

    // The written order, and each lock again once the others are gone.
    {
        const std::lock_guard<RankedMutex> first(preparation);
        const std::lock_guard<RankedMutex> second(traffic);
        const std::lock_guard<RankedMutex> third(interfaces);
    }
    {
        const std::lock_guard<RankedMutex> alone(traffic);
    }

    EXPECT_DEATH(
        {
            const std::lock_guard<RankedMutex> later(interfaces);
            const std::lock_guard<RankedMutex> earlier(traffic);
        },
        "lock order violated: stateTraffic taken while holding interfaces");
    EXPECT_DEATH(
        {
            const std::lock_guard<RankedMutex> later(traffic);
            const std::lock_guard<RankedMutex> earlier(preparation);
        },
        "lock order violated: processorPreparation taken while holding stateTraffic");
}

} // namespace
