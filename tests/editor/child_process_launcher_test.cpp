// The launcher behind the update notice's link: every child it starts is reaped (no defunct
// process left in the host), only its own children are waited for, and one that never ends is
// killed and reaped when the launcher goes, after the grace time.

#include "WaitUntil.h"
#include "editor/ChildProcessLauncher.h"
#include "support/ProcessTable.h"
#include "support/ThreadCount.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace
{
// The state /proc shows for this process's child ('Z': ended and not reaped), or 0 when it is no
// child of this process (any more).
char childState(int pid)
{
    const auto entry = qmvtest::readProcessEntry(pid);
    return entry && entry->parent == getpid() ? entry->state : 0;
}

bool eventually(const std::function<bool()>& condition)
{
    return waitUntil(condition, std::chrono::seconds(30));
}

} // namespace

TEST(ChildProcessLauncher, RunsEachProgramAndReapsIt)
{
    const auto record = juce::File::createTempFile(".txt");
    const int threadsBefore = qmvtest::threadCount();
    {
        ChildProcessLauncher launcher;
        std::vector<int> pids;
        for (int i = 0; i < 20; ++i)
            pids.push_back(launcher.launch(
                { "sh", "-c", "echo \"$1\" >> \"$2\"", "sh", juce::String(i), record.getFullPathName() }));
        for (const int pid : pids)
            ASSERT_GT(pid, 0);

        EXPECT_TRUE(eventually([&] { return juce::StringArray::fromLines(record.loadFileAsString().trim()).size() >= 20; }));
        // Each gone: neither running nor left defunct.
        for (const int pid : pids)
            EXPECT_TRUE(eventually([&] { return childState(pid) == 0; })) << pid << " " << childState(pid);
        EXPECT_TRUE(eventually([&] { return launcher.getNumRunning() == 0; }));
    }
    auto lines = juce::StringArray::fromLines(record.loadFileAsString().trim());
    lines.sortNatural();
    ASSERT_EQ(lines.size(), 20);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(lines[i], juce::String(i));
    EXPECT_EQ(qmvtest::threadCount(), threadsBefore);
    record.deleteFile();
}

// The host's own children are the host's: a child the test started itself is still there for it
// to reap after the launcher has reaped all of its own.
TEST(ChildProcessLauncher, LeavesTheHostsChildrenAlone)
{
    pid_t hostChild = -1;
    const char* arguments[] = { "true", nullptr };
    ASSERT_EQ(posix_spawnp(&hostChild, "true", nullptr, nullptr, const_cast<char* const*>(arguments), environ), 0);
    {
        ChildProcessLauncher launcher;
        const int own = launcher.launch({ "true" });
        ASSERT_GT(own, 0);
        EXPECT_TRUE(eventually([&] { return childState(own) == 0 && childState(hostChild) == 'Z'; }));
    }
    int status = -1;
    EXPECT_EQ(waitpid(hostChild, &status, 0), hostChild);
    EXPECT_TRUE(WIFEXITED(status));
}

// A child that never ends holds up the launcher's end only for the grace time; it is then killed
// and reaped. Meanwhile the thread that waits for it carries the launcher's name for it.
TEST(ChildProcessLauncher, KillsAndReapsAChildThatNeverEnds)
{
    int pid = -1;
    {
        ChildProcessLauncher launcher(100);
        pid = launcher.launch({ "sleep", "1000" });
        ASSERT_GT(pid, 0);
        EXPECT_EQ(launcher.getNumRunning(), 1);
        EXPECT_TRUE(eventually([] { return qmvtest::threadCount(ChildProcessLauncher::reaperThreadName) > 0; }))
            << "no thread named " << ChildProcessLauncher::reaperThreadName;
    }
    EXPECT_EQ(childState(pid), 0) << "still running, or left defunct";
}

TEST(ChildProcessLauncher, AProgramThatIsNotThereStartsNothing)
{
    ChildProcessLauncher launcher;
    EXPECT_EQ(launcher.launch({ "qmv-no-such-program" }), -1);
    EXPECT_EQ(launcher.launch({}), -1);
    EXPECT_EQ(launcher.getNumRunning(), 0);
}
