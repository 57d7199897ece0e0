#include "plugin/EventWakeUp.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace Runtime
{

// What a wake-up shares with the messages posted for it: a message that arrives after its
// wake-up stopped (or went) finds that out here instead of reaching a handler being destroyed.
class EventWakeUp::Link
{
public:
    explicit Link(std::function<void()> drainToRun) : drain(std::move(drainToRun)) {}

    bool drainIfSignalled()
    {
        const std::lock_guard<std::recursive_mutex> lock(drainMutex);
        // Cleared before the drain: events queued during it signal again.
        if (stopped.load() || !signalled.exchange(false))
            return false;
        if (drain)
            drain();
        return true;
    }

    // Waits for a drain on another thread; inside a drain on this one it only marks the stop.
    void stop()
    {
        const std::lock_guard<std::recursive_mutex> lock(drainMutex);
        stopped.store(true);
    }

    // A message posted for this link has arrived on the message thread.
    void deliver();

    std::atomic<bool> signalled { false };
    // A message for this link is on its way (at most one at a time).
    std::atomic<bool> posted { false };
    std::atomic<bool> stopped { false };

private:
    std::function<void()> drain;
    // Held while a drain runs; recursive, so that a drain may stop its own wake-up.
    std::recursive_mutex drainMutex;
};

namespace
{

// The message thread: where the drains run and the wake-ups are made. Told apart by this rather
// than by the framework's own test, which takes a lock (request may run on the audio thread). Not
// a member of the watcher: a message delivered late never meets it destroyed.
std::atomic<std::thread::id> messageThread;

// The module's one watcher: a thread that exists while any wake-up is registered. Registration
// happens on the threads that create and destroy handlers, under a mutex the signalling thread
// never takes; signalling touches only the atomics.
class Watcher
{
public:
    static Watcher& instance()
    {
        static Watcher watcher;
        return watcher;
    }

    // The module is being unloaded with wake-ups still registered (a host that leaked an
    // instance): the thread goes with it all the same.
    ~Watcher()
    {
        std::thread finished;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            links.clear();
            ++generation;
            finished = std::move(thread);
        }
        changed.notify_all();
        if (finished.joinable())
            finished.join();
    }

    void add(std::shared_ptr<EventWakeUp::Link> link)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        links.push_back(std::move(link));
        if (!thread.joinable())
            thread = std::thread([this, mine = generation] { watch(mine); });
    }

    // Once this returns nothing more is posted for the link; the last one out joins the thread.
    void remove(const EventWakeUp::Link* link)
    {
        std::thread finished;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            links.erase(std::remove_if(links.begin(), links.end(), [link](const auto& l) { return l.get() == link; }),
                        links.end());
            if (links.empty() && thread.joinable())
            {
                ++generation;
                finished = std::move(thread);
            }
        }
        changed.notify_all();
        if (finished.joinable())
            finished.join();
    }

    bool isRunning()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return thread.joinable();
    }

    // One message for the link, unless one is on its way already.
    void postOnce(const std::shared_ptr<EventWakeUp::Link>& link)
    {
        if (!link->posted.exchange(true))
            post(link);
    }

    std::atomic<bool> anySignalled { false };
    std::atomic<uint64_t> posts { 0 };

private:
    Watcher() = default;

    void watch(uint64_t mine)
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (generation == mine)
        {
            if (changed.wait_for(lock, std::chrono::milliseconds(EventWakeUp::pollIntervalMs),
                                 [&] { return generation != mine; }))
                return;
            if (!anySignalled.exchange(false))
                continue;
            for (const auto& link : links)
                if (link->signalled.load())
                    postOnce(link);
        }
    }

    void post(const std::shared_ptr<EventWakeUp::Link>& link)
    {
        // The message holds the link weakly: it drains only a wake-up that still exists.
        const std::weak_ptr<EventWakeUp::Link> target = link;
        if (juce::MessageManager::callAsync([target] {
                if (const auto alive = target.lock())
                    alive->deliver();
            }))
            posts.fetch_add(1);
        else
            link->posted.store(false); // no message loop (yet, or any more): nothing to wake
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<EventWakeUp::Link>> links;
    // Bumped whenever the thread is told to end, so that a thread started after it never
    // mistakes the other's order for its own.
    uint64_t generation = 0;
    std::thread thread;
};

} // namespace

void EventWakeUp::Link::deliver()
{
    messageThread.store(std::this_thread::get_id());
    // Before the drain looks at the signal, so that a signal it misses is posted again.
    posted.store(false);
    drainIfSignalled();
}

EventWakeUp::EventWakeUp(std::function<void()> drain) : link(std::make_shared<Link>(std::move(drain)))
{
    messageThread.store(std::this_thread::get_id());
    Watcher::instance().add(link);
}

EventWakeUp::~EventWakeUp()
{
    stop();
}

void EventWakeUp::signal() noexcept
{
    link->signalled.store(true);
    Watcher::instance().anySignalled.store(true);
}

void EventWakeUp::request()
{
    signal();
    if (std::this_thread::get_id() == messageThread.load() && !link->stopped.load())
        Watcher::instance().postOnce(link);
}

bool EventWakeUp::drainIfSignalled()
{
    // Kept here: the drain may destroy the wake-up's owner.
    const auto keep = link;
    return keep->drainIfSignalled();
}

void EventWakeUp::stop()
{
    Watcher::instance().remove(link.get());
    link->stop();
}

uint64_t EventWakeUp::getNumPosts() noexcept
{
    return Watcher::instance().posts.load();
}

bool EventWakeUp::isWatcherRunning()
{
    return Watcher::instance().isRunning();
}

} // namespace Runtime
