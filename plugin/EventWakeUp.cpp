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
    // Whether the owner is prepared for blocks; under the watcher's mutex.
    bool prepared = false;

private:
    std::function<void()> drain;
    // Held while a drain runs; recursive, so that a drain may stop its own wake-up.
    std::recursive_mutex drainMutex;
};

namespace
{

// The module's one watcher: a thread that exists while any wake-up is registered. Registration
// and preparation happen on the threads that create, prepare, release and destroy handlers, under
// a mutex the signalling thread never takes; signalling touches only the atomics.
class Watcher
{
public:
    using Clock = std::chrono::steady_clock;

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
            numPrepared = 0;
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
    void remove(EventWakeUp::Link* link)
    {
        std::thread finished;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            const auto found =
                std::find_if(links.begin(), links.end(), [link](const auto& l) { return l.get() == link; });
            if (found != links.end())
            {
                if (link->prepared)
                    --numPrepared;
                link->prepared = false;
                links.erase(found);
            }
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

    void setPrepared(EventWakeUp::Link& link, bool prepared)
    {
        std::shared_ptr<EventWakeUp::Link> released;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            const auto found =
                std::find_if(links.begin(), links.end(), [&](const auto& l) { return l.get() == &link; });
            if (found == links.end() || link.prepared == prepared)
                return;
            link.prepared = prepared;
            numPrepared += prepared ? 1 : -1;
            if (!prepared)
                released = *found;
        }
        changed.notify_all();
        // What the last blocks signalled is posted here, on the releasing thread, not at the
        // watcher's next look: nothing of this wake-up is posted once the host's release returns.
        if (released != nullptr && released->signalled.load() && !released->posted.exchange(true))
            post(released);
    }

    bool isRunning()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return thread.joinable();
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

    std::atomic<bool> anySignalled { false };
    std::atomic<uint64_t> posts { 0 };
    std::atomic<uint64_t> looks { 0 };

private:
    Watcher() = default;

    void watch(uint64_t mine)
    {
        juce::Thread::setCurrentThreadName(EventWakeUp::watcherThreadName);
        std::unique_lock<std::mutex> lock(mutex);
        // Before any signal: as long ago as makes the interval the quiet one.
        auto lastSignal = Clock::now() - std::chrono::milliseconds(EventWakeUp::busySpanMs);
        for (;;)
        {
            if (numPrepared == 0)
                // Parked: no look and no wake-up until a preparation, or until the thread is to end.
                changed.wait(lock, [&] { return generation != mine || numPrepared > 0; });
            if (generation != mine)
                return;
            const bool busy = Clock::now() - lastSignal < std::chrono::milliseconds(EventWakeUp::busySpanMs);
            const auto interval =
                std::chrono::milliseconds(busy ? EventWakeUp::busyIntervalMs : EventWakeUp::quietIntervalMs);
            // Cut short by the release of the last prepared wake-up: the look below is the last
            // one before parking, for what its last blocks signalled.
            changed.wait_for(lock, interval, [&] { return generation != mine || numPrepared == 0; });
            if (generation != mine)
                return;
            if (look())
                lastSignal = Clock::now();
        }
    }

    // True when some wake-up was signalled.
    bool look()
    {
        looks.fetch_add(1, std::memory_order_relaxed);
        if (!anySignalled.exchange(false))
            return false;
        for (const auto& link : links)
            if (link->signalled.load() && !link->posted.exchange(true))
                post(link);
        return true;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<EventWakeUp::Link>> links;
    // Links prepared for blocks; the thread is parked while there is none.
    int numPrepared = 0;
    // Bumped whenever the thread is told to end, so that a thread started after it never
    // mistakes the other's order for its own.
    uint64_t generation = 0;
    std::thread thread;
};

} // namespace

void EventWakeUp::Link::deliver()
{
    // Before the drain looks at the signal, so that a signal it misses is posted again.
    posted.store(false);
    drainIfSignalled();
}

EventWakeUp::EventWakeUp(std::function<void()> drain) : link(std::make_shared<Link>(std::move(drain)))
{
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

void EventWakeUp::setPrepared(bool prepared)
{
    Watcher::instance().setPrepared(*link, prepared);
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

uint64_t EventWakeUp::getNumLooks() noexcept
{
    return Watcher::instance().looks.load();
}

bool EventWakeUp::isWatcherRunning()
{
    return Watcher::instance().isRunning();
}

} // namespace Runtime
