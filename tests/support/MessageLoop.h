#pragma once

// The framework's message loop, run by a test whose thread is the message thread (it created the
// framework's message manager), one message at a time, as the framework's plug-in wrappers run it
// on Linux.

#include <juce_events/juce_events.h>

#include <chrono>
#include <functional>
#include <thread>

namespace juce::detail
{
// The framework's own step of its message loop (what its plug-in wrappers call on Linux).
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce::detail

namespace qmvtest
{

// Dispatches one pending message; false when none was pending.
inline bool dispatchOneMessage()
{
    return juce::detail::dispatchNextMessageOnSystemQueue(true);
}

// Runs the message loop for this long; how many messages it dispatched.
inline int runMessageLoopFor(std::chrono::milliseconds duration)
{
    int dispatched = 0;
    const auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until)
    {
        if (dispatchOneMessage())
            ++dispatched;
        else
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return dispatched;
}

// Runs the message loop until the condition holds; false when the time-out came first.
inline bool runMessageLoopUntil(const std::function<bool()>& condition,
                                std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        if (!dispatchOneMessage())
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// Runs what is pending, and what that posts (at most this many messages).
inline void runPendingMessages(int atMost = 10000)
{
    for (int i = 0; i < atMost && dispatchOneMessage(); ++i)
    {
    }
}

} // namespace qmvtest
