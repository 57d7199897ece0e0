#include "editor/ChildProcessLauncher.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#if JUCE_LINUX
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;
#endif

struct ChildProcessLauncher::Child
{
    int pid = -1;
    // Set once the child is reaped (or the host reaped it first); under the mutex.
    bool reaped = false;
    std::thread waiter;
};

ChildProcessLauncher::ChildProcessLauncher(int graceMsToUse) : graceMs(graceMsToUse) {}

ChildProcessLauncher::~ChildProcessLauncher()
{
    std::unique_lock<std::mutex> lock(mutex);
    childReaped.wait_for(lock, std::chrono::milliseconds(graceMs), [this] {
        return std::all_of(children.begin(), children.end(), [](const auto& child) { return child->reaped; });
    });
#if JUCE_LINUX
    // Under the lock: a child not marked reaped is not reaped yet, so its pid is still its own.
    for (auto& child : children)
        if (!child->reaped)
            kill(child->pid, SIGKILL);
#endif
    lock.unlock();
    for (auto& child : children)
        child->waiter.join();
}

int ChildProcessLauncher::launch(const juce::StringArray& arguments)
{
#if JUCE_LINUX
    if (arguments.isEmpty())
        return -1;
    forgetReaped();

    std::vector<std::string> argumentTexts;
    for (const auto& argument : arguments)
        argumentTexts.push_back(argument.toStdString());
    std::vector<char*> argv;
    for (auto& text : argumentTexts)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    // The host may block or ignore signals; the program starts with none blocked or ignored.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int signal = 1; signal < 32; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP)
            sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const auto spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;

    const std::lock_guard<std::mutex> lock(mutex);
    auto& child = *children.emplace_back(std::make_unique<Child>());
    child.pid = pid;
    try
    {
        child.waiter = std::thread([this, &child] { waitFor(child); });
    }
    catch (const std::system_error&)
    {
        // No thread to wait for it: it is ended and reaped at once rather than left behind.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        children.pop_back();
        return -1;
    }
    return pid;
#else
    juce::ignoreUnused(arguments);
    return -1;
#endif
}

int ChildProcessLauncher::getNumRunning() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(
        std::count_if(children.begin(), children.end(), [](const auto& child) { return !child->reaped; }));
}

void ChildProcessLauncher::waitFor(Child& child)
{
#if JUCE_LINUX
    juce::Thread::setCurrentThreadName(reaperThreadName);
    // Waits without reaping, so that the pid stays this child's until the lock below is held.
    siginfo_t info {};
    while (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT) == -1 && errno == EINTR)
    {
    }
    const std::lock_guard<std::mutex> lock(mutex);
    waitpid(child.pid, nullptr, WNOHANG);
    child.reaped = true;
    childReaped.notify_all();
#else
    juce::ignoreUnused(child);
#endif
}

void ChildProcessLauncher::forgetReaped()
{
    std::vector<std::unique_ptr<Child>> reaped;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        const auto end = std::stable_partition(children.begin(), children.end(),
                                               [](const auto& child) { return !child->reaped; });
        std::move(end, children.end(), std::back_inserter(reaped));
        children.erase(end, children.end());
    }
    for (auto& child : reaped)
        child->waiter.join();
}

namespace
{
// The editors' launcher. The framework deletes it at its shutdown, which comes before the library
// is unloaded; an opener still running then gets the grace time.
class EditorLauncher : public ChildProcessLauncher, private juce::DeletedAtShutdown
{
public:
    ~EditorLauncher() override { clearSingletonInstance(); }

    JUCE_DECLARE_SINGLETON_INLINE(EditorLauncher, false)
};
} // namespace

void openInDesktopBrowser(const juce::String& url)
{
#if JUCE_LINUX
    EditorLauncher::getInstance()->launch({ "xdg-open", url });
#else
    juce::URL(url).launchInDefaultBrowser();
#endif
}
