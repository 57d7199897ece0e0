/*
 * Runs planner calls one at a time behind a process-wide mutex, while a separate entry counter
 * records a thread that gets in beside another.
 */
#include "matkit/fftplanner.h"

#include <cassert>
#include <mutex>

namespace matkit
{

onethreadcheck::inside::inside(onethreadcheck& check) noexcept : owner(check)
{
    if (owner.occupants.fetch_add(1, std::memory_order_acq_rel) != 0)
    {
        owner.overlapCount.fetch_add(1, std::memory_order_relaxed);
        assert(!"two threads inside a section for one thread at a time");
    }
}

onethreadcheck::inside::~inside()
{
    owner.occupants.fetch_sub(1, std::memory_order_acq_rel);
}

namespace
{
// Constant-initialised and trivially destroyed: usable from any static constructor or destructor.
struct planner
{
    std::mutex lock;
    onethreadcheck check;
};
planner thePlanner;
} // namespace

void plannercall(const std::function<void()>& work)
{
    // Declared before the check, so it is released after it; otherwise the next thread could enter
    // while occupants is still 1 and be counted as an overlap. The mutex is not recursive, so work
    // must not call plannercall itself.
    const std::lock_guard<std::mutex> held(thePlanner.lock);
    const onethreadcheck::inside inside(thePlanner.check);
    work();
}

std::uint64_t planneroverlaps() noexcept
{
    return thePlanner.check.overlaps();
}

} // namespace matkit
