#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>

namespace Runtime
{

// Wakes an event handler's drain on the message thread. The thread that signals (the audio
// thread, at the end of a block) only sets atomic flags: no lock, allocation or system call, so it
// cannot wake a thread itself.
// One watcher thread per loaded module (started with the first wake-up, joined when the last one
// stops) looks at the module's flags and posts one message for each wake-up that was signalled;
// while nothing is signalled nothing is posted, so an idle plug-in never wakes the host's run loop.
// Signals before a drain make one drain.
// The watcher wakes for events, not for blocks (a host calls a plug-in while its transport is
// stopped too): every quietIntervalMs (for all wake-ups of the module together), and every
// busyIntervalMs for busySpanMs after it found a signal, so that a run of changes (a controller
// turned) follows closely. With no wake-up prepared it is parked and does not wake at all; a
// signal of a wake-up waits for some wake-up to be prepared.
// Threads: signal on any thread; setPrepared on the threads that prepare and release; the drain on
// the message thread; stop and the destructor on any thread (a VST3 host on Linux may destroy the
// processor on its own thread while the framework's message thread still runs), the drain itself
// included.
class EventWakeUp
{
public:
    // The first change of a run reaches the host or the page within this.
    static constexpr int quietIntervalMs = 30;
    // The following ones within this.
    static constexpr int busyIntervalMs = 4;
    static constexpr int busySpanMs = 250;
    static constexpr const char* watcherThreadName = "qmv-wakeup";

    explicit EventWakeUp(std::function<void()> drain);
    ~EventWakeUp();

    EventWakeUp(const EventWakeUp&) = delete;
    EventWakeUp& operator=(const EventWakeUp&) = delete;

    // Events are queued for the drain.
    void signal() noexcept;

    // Whether the owner is prepared for blocks (from a preparation to its release). The watcher
    // looks only while some wake-up is. A release posts what the last blocks signalled itself (it
    // comes after them), so nothing is posted for the wake-up once its release has returned.
    void setPrepared(bool prepared);

    // What a posted message does: the drain, when a signal came since the last one and the
    // wake-up has not been stopped. True when it ran.
    bool drainIfSignalled();

    // No drain runs once this returns (one in progress on another thread is waited for; one in
    // progress on this thread, the caller's own, finishes but none follows) and nothing more is
    // posted. A message already posted finds the wake-up gone and does nothing.
    void stop();

    // Messages posted so far for every wake-up.
    static uint64_t getNumPosts() noexcept;
    // Looks the watcher has taken at the module's flags so far.
    static uint64_t getNumLooks() noexcept;
    // Whether the module's watcher thread runs (it does while any wake-up is not stopped).
    static bool isWatcherRunning();

    class Link;

private:
    std::shared_ptr<Link> link;
};

} // namespace Runtime
