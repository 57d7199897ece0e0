// The framework's message thread for plug-ins: it runs a plug-in's messages while the host offers
// no run loop. It sleeps until there is work (a message, a ready descriptor, the request to stop),
// and it is gone, joined, when its owner is: a host may unload the plug-in's library right after.
#include <juce_events/juce_events.h>

#include <juce_audio_plugin_client/detail/juce_LinuxMessageThread.h>

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace
{

using Clock = std::chrono::steady_clock;

pid_t threadId()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// The thread's voluntary context switches so far: how often it went to sleep.
long wakeUpsOf(pid_t thread)
{
    std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

bool threadExists(pid_t thread)
{
    return std::filesystem::exists("/proc/self/task/" + std::to_string(thread));
}

template <typename Condition>
bool comesTrue(Condition&& condition)
{
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (!condition())
    {
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The thread the framework's messages run on now.
pid_t messageThreadId()
{
    std::atomic<pid_t> id { 0 };
    juce::MessageManager::callAsync([&] { id.store(threadId()); });
    EXPECT_TRUE(comesTrue([&] { return id.load() != 0; })) << "no message ran";
    return id.load();
}

// Ends a thread slowly: as the thread ends it waits in this object's destructor.
struct SlowToEnd
{
    ~SlowToEnd() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }
};

} // namespace

TEST(PluginMessageThread, SleepsUntilThereIsWork)
{
    const juce::ScopedJuceInitialiser_GUI framework;
    juce::detail::MessageThread thread;
    const pid_t id = messageThreadId();
    ASSERT_NE(id, 0);

    const long before = wakeUpsOf(id);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Polling every millisecond, it would wake a thousand times.
    EXPECT_LE(wakeUpsOf(id) - before, 10) << "wake-ups in a second with nothing to do";

    // A descriptor registered while it sleeps is watched from then on.
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    std::atomic<bool> read { false };
    juce::LinuxEventLoop::registerFdCallback(pipeEnds[0], [&](int fd) {
        char byte;
        [[maybe_unused]] const auto got = ::read(fd, &byte, 1);
        read.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(write(pipeEnds[1], "x", 1), 1);
    EXPECT_TRUE(comesTrue([&] { return read.load(); })) << "the descriptor's callback never ran";
    juce::LinuxEventLoop::unregisterFdCallback(pipeEnds[0]);
    close(pipeEnds[0]);
    close(pipeEnds[1]);

    EXPECT_EQ(messageThreadId(), id) << "a message posted while it sleeps";
}

TEST(PluginMessageThread, IsGoneWhenItsOwnerIs)
{
    for (int round = 0; round < 3; ++round)
    {
        // The thread's end stops the message manager's dispatching: a manager of its own each round.
        const juce::ScopedJuceInitialiser_GUI framework;
        auto thread = std::make_unique<juce::detail::MessageThread>();
        std::atomic<pid_t> id { 0 };
        juce::MessageManager::callAsync([&] {
            static thread_local SlowToEnd endsSlowly;
            (void) endsSlowly;
            id.store(threadId());
        });
        ASSERT_TRUE(comesTrue([&] { return id.load() != 0; }));
        thread.reset();
        EXPECT_FALSE(threadExists(id.load())) << "the thread still runs after its owner went";
    }
}
