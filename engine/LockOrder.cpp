#include "engine/LockOrder.h"

#include <cstdio>
#include <cstdlib>

namespace Runtime
{

namespace
{
#ifdef QMV_CHECK_LOCK_ORDER
// Bit r set: this thread holds a lock of rank r.
thread_local unsigned heldRanks = 0;

unsigned bitOf(LockRank rank)
{
    return 1u << static_cast<int>(rank);
}

const char* nameOf(int rank)
{
    switch (static_cast<LockRank>(rank))
    {
        case LockRank::processorPreparation:
            return "processorPreparation";
        case LockRank::stateTraffic:
            return "stateTraffic";
        case LockRank::interfaces:
            return "interfaces";
    }
    return "?";
}
#endif
} // namespace

void RankedMutex::lock()
{
#ifdef QMV_CHECK_LOCK_ORDER
    // Any held rank at or above this one: the bits from this rank up.
    if (const unsigned later = heldRanks & ~(bitOf(rank) - 1u); later != 0)
    {
        int held = 0;
        while (((later >> held) & 1u) == 0)
            ++held;
        std::fprintf(stderr, "lock order violated: %s taken while holding %s\n", nameOf(static_cast<int>(rank)),
                     nameOf(held));
        std::abort();
    }
#endif
    mutex.lock();
#ifdef QMV_CHECK_LOCK_ORDER
    heldRanks |= bitOf(rank);
#endif
}

void RankedMutex::unlock()
{
#ifdef QMV_CHECK_LOCK_ORDER
    heldRanks &= ~bitOf(rank);
#endif
    mutex.unlock();
}

bool RankedMutex::checksOrder() noexcept
{
#ifdef QMV_CHECK_LOCK_ORDER
    return true;
#else
    return false;
#endif
}

} // namespace Runtime
