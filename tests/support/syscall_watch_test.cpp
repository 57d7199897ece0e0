// The system-call watch the real-time tests rely on must see a thread's calls
// inside its window, and only those. It needs seccomp's user notification:
// where it is missing the case is skipped, or fails where CI runs.
#include "support/SyscallWatch.h"
#include "support/Unavailable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <unistd.h>

namespace
{

TEST(SyscallWatch, SeesTheWatchedThreadsCallsInsideTheWindowOnly)
{
    std::string whyNot;
    std::unique_ptr<qmvtest::SyscallWatch> watch;
    std::atomic<int> sum { 0 };
    std::thread watched([&] {
        watch = qmvtest::SyscallWatch::installOnThisThread(whyNot);
        if (watch == nullptr)
            return;
        ::getppid(); // before the window
        watch->open();
        for (int i = 0; i < 1000; ++i)
            sum.fetch_add(i); // no call
        const char text[] = "";
        const auto written = ::write(-1, text, 0); // one call, failing harmlessly
        watch->close();
        ::getppid(); // after the window
        sum.fetch_add(static_cast<int>(written));
    });
    // Calls of other threads are not watched.
    ::getppid();
    watched.join();
    if (watch == nullptr)
        QMV_UNAVAILABLE_HERE(whyNot);
    EXPECT_EQ((std::vector<std::string> { "write" }), watch->calls());
}

} // namespace
