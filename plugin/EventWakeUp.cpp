#include "plugin/EventWakeUp.h"

namespace Runtime
{

EventWakeUp::EventWakeUp(std::function<void()> drainToRun, int intervalMs) : drain(std::move(drainToRun))
{
    startTimer(intervalMs);
}

EventWakeUp::~EventWakeUp()
{
    stopTimer();
}

bool EventWakeUp::drainIfSignalled()
{
    // Cleared before the drain: events queued during it signal again.
    if (!signalled.exchange(false, std::memory_order_acquire))
        return false;
    if (drain)
        drain();
    return true;
}

} // namespace Runtime
