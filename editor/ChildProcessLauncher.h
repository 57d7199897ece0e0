#pragma once

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

// Starts programs (the desktop's URL opener) and reaps each child it started, by its pid, on a
// thread of that child's own: a plug-in must leave no defunct process in its host, and must not
// wait for the host's other children (waitpid(-1)) or take SIGCHLD, which belong to the host.
// Threads: launch on any thread. The destructor waits for children still running at most for the
// grace time, then kills them (one that never ends must not hold up the host), reaps them and
// joins every thread.
class ChildProcessLauncher
{
public:
    static constexpr int defaultGraceMs = 2000;
    // The name of every reaping thread.
    static constexpr const char* reaperThreadName = "qmv-reaper";

    explicit ChildProcessLauncher(int graceMs = defaultGraceMs);
    ~ChildProcessLauncher();

    ChildProcessLauncher(const ChildProcessLauncher&) = delete;
    ChildProcessLauncher& operator=(const ChildProcessLauncher&) = delete;

    // Starts arguments[0], searched on PATH, with its standard input from /dev/null, no descriptor
    // of the host's but the standard output and error, and the default signal handling. Its
    // process id, or -1 when it could not be started.
    int launch(const juce::StringArray& arguments);

    // Children started and not yet reaped.
    int getNumRunning() const;

private:
    struct Child;

    void waitFor(Child& child);
    // Joins the threads of children already reaped.
    void forgetReaped();

    const int graceMs;
    mutable std::mutex mutex;
    std::condition_variable childReaped;
    std::vector<std::unique_ptr<Child>> children;
};

// Opens a web address in the desktop's browser: on Linux through xdg-open, started and reaped by a
// launcher that ends with the framework (before the library is unloaded).
void openInDesktopBrowser(const juce::String& url);
