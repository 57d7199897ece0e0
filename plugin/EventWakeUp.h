#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>

namespace Runtime
{

// Wakes an event handler's drain on the message thread. The thread that signals (the audio
// thread, at the end of a block) only sets two atomic flags: no lock, allocation or system call.
// One watcher thread per loaded module (started with the first wake-up, joined when the last one
// stops) looks at the module's flag every couple of milliseconds and posts one message for each
// wake-up that was signalled; while nothing is signalled nothing is posted, so an idle plug-in
// never wakes the host's run loop. Signals before a drain make one drain.
// Threads: signal and request on any thread; construction, and the drain, on the message thread;
// stop and the destructor on any thread (a VST3 host on Linux may destroy the processor on its own
// thread while the framework's message thread still runs), the drain itself included.
class EventWakeUp
{
public:
    // How often the watcher looks: a change reaches the host or the page well within a frame.
    static constexpr int pollIntervalMs = 2;

    explicit EventWakeUp(std::function<void()> drain);
    ~EventWakeUp();

    EventWakeUp(const EventWakeUp&) = delete;
    EventWakeUp& operator=(const EventWakeUp&) = delete;

    void signal() noexcept;

    // As signal(); called on the message thread (the one the drains run on), it also posts the
    // drain at once, so that it runs as soon as that thread is back in its loop, before anything
    // posted later. On any other thread (the audio thread too) it does no more than signal().
    void request();

    // What a posted message does: the drain, when a signal came since the last one and the
    // wake-up has not been stopped. True when it ran.
    bool drainIfSignalled();

    // No drain runs once this returns (one in progress on another thread is waited for; one in
    // progress on this thread, the caller's own, finishes but none follows) and nothing more is
    // posted. A message already posted finds the wake-up gone and does nothing.
    void stop();

    // Messages posted so far for every wake-up (by the watcher, and by request()).
    static uint64_t getNumPosts() noexcept;
    // Whether the module's watcher thread runs (it does while any wake-up is not stopped).
    static bool isWatcherRunning();

    class Link;

private:
    std::shared_ptr<Link> link;
};

} // namespace Runtime
