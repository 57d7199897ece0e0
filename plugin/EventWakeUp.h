#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>

namespace Runtime
{

// Wakes an event handler's drain on the message thread without a lock or a
// system call on the thread that signals (the audio thread, at the end of a
// block): signal only sets a flag, and a timer on the message thread runs the
// drain when it finds the flag set. Signals before a drain make one drain.
// Threads: signal on any thread; the drain on the message thread; stop and the
// destructor on any thread (a VST3 host on Linux destroys the processor on its
// own thread while the framework's message thread still runs timers).
class EventWakeUp
{
public:
    // A few milliseconds: a change reaches the host or the page well within a frame.
    static constexpr int defaultIntervalMs = 5;

    explicit EventWakeUp(std::function<void()> drain, int intervalMs = defaultIntervalMs);
    ~EventWakeUp();

    EventWakeUp(const EventWakeUp&) = delete;
    EventWakeUp& operator=(const EventWakeUp&) = delete;

    void signal() noexcept { signalled.store(true, std::memory_order_release); }

    // What the timer does: the drain, when a signal came since the last one.
    // True when it ran.
    bool drainIfSignalled();

    // No drain runs once this returns (one in progress is waited for) and none
    // starts afterwards. The timer itself is deleted on the message thread.
    void stop();

private:
    class Ticker;

    std::atomic<bool> signalled { false };
    std::function<void()> drain;
    Ticker* ticker = nullptr;
};

} // namespace Runtime
