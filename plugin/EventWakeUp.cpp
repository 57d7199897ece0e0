#include "plugin/EventWakeUp.h"

#include <mutex>
#include <utility>

namespace Runtime
{

// The timer, apart from its owner: a callback may be under way on the message
// thread while the owner goes on another, so the owner only disconnects (under
// the mutex every callback holds) and the timer is deleted where its callbacks run.
class EventWakeUp::Ticker : private juce::Timer
{
public:
    Ticker(EventWakeUp& ownerToWake, int intervalMs) : owner(&ownerToWake) { startTimer(intervalMs); }
    ~Ticker() override { stopTimer(); }

    void disconnect()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        owner = nullptr;
    }

    // On a thread that is not the message thread (when it cannot post its own deletion).
    void stopTicking() { stopTimer(); }

private:
    void timerCallback() override
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (owner != nullptr)
            owner->drainIfSignalled();
    }

    std::mutex mutex;
    EventWakeUp* owner;
};

EventWakeUp::EventWakeUp(std::function<void()> drainToRun, int intervalMs)
    : drain(std::move(drainToRun)), ticker(new Ticker(*this, intervalMs))
{
}

EventWakeUp::~EventWakeUp()
{
    stop();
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

void EventWakeUp::stop()
{
    auto* stopping = std::exchange(ticker, nullptr);
    if (stopping == nullptr)
        return;
    stopping->disconnect();
    auto* messages = juce::MessageManager::getInstanceWithoutCreating();
    if (messages == nullptr || messages->isThisTheMessageThread())
    {
        delete stopping;
        return;
    }
    // Deleted between two messages of the message thread, never during its callback. If the
    // queue takes no more messages the framework is shutting down: the timer is stopped and
    // left (its callback may still be returning).
    if (!juce::MessageManager::callAsync([stopping] { delete stopping; }))
        stopping->stopTicking();
}

} // namespace Runtime
