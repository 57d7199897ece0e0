#pragma once

#include <mutex>

namespace Runtime
{

// The locks that may be held together, in the one order a thread takes them: while holding one,
// a thread takes only locks of a later rank.
//   processorPreparation  the processor's preparations (a restore settles under it, and the
//                         preparation reads the patcher's state form under stateTraffic)
//   stateTraffic          the state exchange's captures and restores (a capture lays the
//                         interfaces' sets over its values under it)
//   interfaces            the engine's list of parameter interfaces
// None of them is ever taken on the audio thread.
enum class LockRank : int
{
    processorPreparation = 1,
    stateTraffic = 2,
    interfaces = 3
};

// A mutex with its rank. Builds with checks (sanitizer and debug builds) end the process at once,
// naming both locks, when a thread takes it while holding one of the same or a later rank, the
// order that can deadlock against a thread keeping the written order.
// Threads: as std::mutex.
class RankedMutex
{
public:
    explicit RankedMutex(LockRank rank) noexcept : rank(rank) {}
    RankedMutex(const RankedMutex&) = delete;
    RankedMutex& operator=(const RankedMutex&) = delete;

    void lock();
    void unlock();

    // Whether this build checks the order.
    static bool checksOrder() noexcept;

private:
    std::mutex mutex;
    const LockRank rank;
};

} // namespace Runtime
