// The framework's Linux browser view itself, as the plug-in's fixes of it (scripts/juce-patches)
// leave it: a view leaves no descriptor behind, a load that replaces a page still loading from the
// resource provider shows, a view whose helper process does not end is still deleted, and neither
// side of a view spins when the other has ended.

#include "EditorHost.h"
#include "support/ProcessTable.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>

using namespace editorhost;

namespace
{
// The view's helper process: the child this process gained while the view was made.
int newChildProcess(const std::vector<int>& before)
{
    for (const int pid : childProcessIds())
        if (std::find(before.begin(), before.end(), pid) == before.end())
            return pid;
    return -1;
}

// Whether a process has ended (gone, or ended and not reaped yet by whoever its parent is now).
bool hasEnded(int pid)
{
    const auto process = qmvtest::readProcessEntry(pid);
    return !process || process->state == 'Z';
}

bool isProcessOf(int pid)
{
    const auto ids = childProcessIds();
    return std::find(ids.begin(), ids.end(), pid) != ids.end();
}

// A view that shows no error page of its own when a load fails (a cancelled load reports one),
// as the editor's view does.
class QuietView : public juce::WebBrowserComponent
{
public:
    using juce::WebBrowserComponent::WebBrowserComponent;
    bool pageLoadHadNetworkError(const juce::String&) override { return false; }
};

// A window on the test's display holding a browser view, as an editor does.
struct ViewInAWindow
{
    explicit ViewInAWindow(const juce::WebBrowserComponent::Options& options = {})
        : view(std::make_unique<QuietView>(options))
    {
        window.setSize(400, 300);
        window.addToDesktop(0);
        window.setVisible(true);
        window.addAndMakeVisible(*view);
        view->setBounds(window.getLocalBounds());
    }

    juce::Component window;
    std::unique_ptr<juce::WebBrowserComponent> view;
};
// Deletes the view; a deletion that does not return within 30 s would hang the test: it is
// reported, and the test program ends instead (with the browser's processes).
void deleteOrEndTheTest(std::unique_ptr<ViewInAWindow>& holder, const char* what)
{
    std::mutex mutex;
    std::condition_variable done;
    bool deleted = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!done.wait_for(lock, std::chrono::seconds(30), [&] { return deleted; }))
        {
            std::cout << "\nDeleting " << what << " did not return in 30 s" << std::endl;
            killChildProcesses();
            std::_Exit(1);
        }
    });
    holder.reset();
    {
        const std::lock_guard<std::mutex> lock(mutex);
        deleted = true;
    }
    done.notify_all();
    watchdog.join();
}

} // namespace

// Made and deleted, a view leaves the process with the descriptors it had before (the pipes to
// its helper process and its reader thread's wake-up pipe are closed).
TEST(EditorViews, AViewLeavesNoDescriptorBehind)
{
    // The first view loads the browser's libraries, whose threads and descriptors stay.
    {
        ViewInAWindow first;
        runFor(1000);
    }
    runFor(500);
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE(round);
        const int before = countOpenFileDescriptors();
        const auto beforeTargets = describeOpenFileDescriptors();
        {
            ViewInAWindow view;
            runFor(300);
        }
        runFor(200);
        EXPECT_EQ(countOpenFileDescriptors(), before) << beforeTargets << "\n" << describeOpenFileDescriptors();
    }
}

// A page loading from the resource provider is replaced by a new load while the provider is still
// answering its first request: the answer comes after the first load was cancelled. The new page
// shows, and the view's helper process lives on.
TEST(EditorViews, ALoadThatReplacesALoadingPageShowsIt)
{
    std::unique_ptr<ViewInAWindow> holder;
    int requests = 0;
    const auto page = juce::String("<!DOCTYPE html><html><head><title>page</title></head><body>page</body></html>");
    const auto root = juce::WebBrowserComponent::getResourceProviderRoot();
    auto options = juce::WebBrowserComponent::Options {}.withNativeIntegrationEnabled().withResourceProvider(
        [&](const juce::String&) -> std::optional<juce::WebBrowserComponent::Resource> {
            if (++requests == 1)
            {
                // The new load reaches the helper first; this answer comes long after.
                holder->view->goToURL(root + "?second");
                juce::Thread::sleep(1000);
            }
            const auto utf8 = page.toStdString();
            std::vector<std::byte> bytes(utf8.size());
            std::memcpy(bytes.data(), utf8.data(), utf8.size());
            return juce::WebBrowserComponent::Resource { std::move(bytes), "text/html" };
        });
    // What the helper process says of the requests it finishes.
    StandardErrorCapture helperOutput;
    const auto childrenBefore = childProcessIds();
    holder = std::make_unique<ViewInAWindow>(options);
    const int helper = newChildProcess(childrenBefore);
    ASSERT_GT(helper, 0);

    holder->view->goToURL(root + "?first");
    EXPECT_TRUE(
        waitForScript(*holder->view, "location.search === '?second' && document.readyState === 'complete'", 60000))
        << requests << " requests served; the view shows "
        << evaluate(*holder->view, "location.href + ' ' + document.readyState + ' ' + document.body.innerText", 5000)
               .value_or("nothing")
               .toString();
    EXPECT_TRUE(isProcessOf(helper)) << "the view's helper process is gone";
    EXPECT_EQ(countDefunctChildProcesses(), 0);
    holder.reset();
    // Finishing the freed request of the cancelled load: WebKit's type check on freed memory.
    EXPECT_FALSE(helperOutput.finish().contains("webkit_uri_scheme_request_finish"))
        << "the helper finished a request of the cancelled load";
}

// The view's helper process stopped (as one that hangs, or is starved, and does not end when told
// to): deleting the view still returns, and the helper is ended and reaped.
TEST(EditorViews, AViewWhoseHelperDoesNotEndIsStillDeleted)
{
    const auto childrenBefore = childProcessIds();
    auto holder = std::make_unique<ViewInAWindow>();
    const int helper = newChildProcess(childrenBefore);
    ASSERT_GT(helper, 0);
    runFor(500);
    ASSERT_EQ(kill(helper, SIGSTOP), 0);

    const auto start = std::chrono::steady_clock::now();
    deleteOrEndTheTest(holder, "a view whose helper process does not end");
    std::cout << "deleted in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
              << " ms" << std::endl;
    EXPECT_FALSE(isProcessOf(helper)) << "the helper process was not reaped";
    EXPECT_EQ(countDefunctChildProcesses(), 0);
}

// The view's helper process killed while the view lives (as one that crashes): the view's reader
// thread stops reading the closed pipe (else it spins on it, and never sees the request to stop),
// what is still sent to the page goes nowhere (without ending this process: no SIGPIPE), and
// deleting the view returns.
TEST(EditorViews, AViewWhoseHelperHasEndedIsSafeToUseAndDelete)
{
    const auto childrenBefore = childProcessIds();
    auto holder = std::make_unique<ViewInAWindow>();
    const int helper = newChildProcess(childrenBefore);
    ASSERT_GT(helper, 0);
    runFor(500);

    ASSERT_EQ(kill(helper, SIGKILL), 0);
    runFor(1000);
    holder->view->evaluateJavascript("document.title");
    holder->view->emitEventIfBrowserIsVisible("ping", juce::var());
    runFor(100);
    deleteOrEndTheTest(holder, "a view whose helper process has ended");
    EXPECT_FALSE(isProcessOf(helper)) << "the helper process was not reaped";
}

// One run of the case below, in a process of its own: a view, then the process ends at once,
// without deleting it (as a host that crashes). Writes its view's helper's pid.
TEST(EditorViewsRun, DISABLED_HostEndsWithAViewOpen)
{
    const auto childrenBefore = childProcessIds();
    auto holder = std::make_unique<ViewInAWindow>();
    const int helper = newChildProcess(childrenBefore);
    ASSERT_GT(helper, 0);
    runFor(1000);
    std::cout << "helper " << helper << std::endl;
    std::_Exit(0);
}

// A host that ends with a view open (a crash): the view's helper process sees its pipe closed and
// ends too, instead of spinning on its own for ever.
TEST(EditorViews, AHelperEndsWhenItsHostIsGone)
{
    FreshProcess host({ "--gtest_filter=EditorViewsRun.*", "--gtest_also_run_disabled_tests", "--gtest_brief=1" }, {});
    juce::String output;
    ASSERT_EQ(host.wait(120000, output), 0) << output;
    const int helper = output.fromFirstOccurrenceOf("helper ", false, false).getIntValue();
    ASSERT_GT(helper, 0) << output;
    EXPECT_TRUE(runUntil([helper] { return hasEnded(helper); }, 10000))
        << "the helper of a view whose host is gone still runs";
}
