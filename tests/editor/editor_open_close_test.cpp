// The editor opened and closed over and over while audio and parameter changes run, as a user
// flipping the plug-in window (and a host closing it the moment it opened) would: closed before
// the message loop runs again, while its page loads, before the page's first call, or after the
// page shows, some just after a resize, with the message loop run as the framework runs it and as
// a VST3 host's run loop may. No crash, no X error and no blank page (every so often an editor is
// left open until its page shows); and after the first close nothing accumulates: the same
// descriptors, threads and child processes after the last close as after the first, and memory
// within a few megabytes.

#include "EditorHost.h"
#include "editor/OnlineServices.h"
#include "support/ThreadCount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <random>

using namespace editorhost;

namespace
{
int countLinesWith(const juce::String& text, const juce::StringArray& markers)
{
    int count = 0;
    for (const auto& line : juce::StringArray::fromLines(text))
        for (const auto& marker : markers)
            if (line.contains(marker))
            {
                ++count;
                break;
            }
    return count;
}

int environmentNumber(const char* name, int fallback)
{
    const auto text = juce::SystemStats::getEnvironmentVariable(name, {});
    return text.containsOnly("0123456789") && text.isNotEmpty() ? text.getIntValue() : fallback;
}

constexpr int quickOpenMs = 50;
constexpr int longestClosedMs = 300;
constexpr int longestOpenMs = 1500;
// Every this many cycles the editor stays open until its page shows (or is counted blank).
constexpr int cyclesPerLook = 20;

// How long each editor stays open, in an order drawn from the seed: three in ten at 0 ms (the host
// closes the editor before the message loop runs again, so before its page can call), three in
// twenty from 1 to 49 ms, the rest from 50 to 1500 ms.
std::vector<int> drawOpenTimes(int cycles, unsigned seed)
{
    std::mt19937 random(seed);
    const int atOnce = (cycles * 3 + 9) / 10;
    const int quick = atOnce + (cycles * 3 + 19) / 20;
    std::vector<int> times;
    for (int i = 0; i < cycles; ++i)
    {
        if (i < atOnce)
            times.push_back(0);
        else if (i < quick)
            times.push_back(std::uniform_int_distribution<int>(1, quickOpenMs - 1)(random));
        else
            times.push_back(std::uniform_int_distribution<int>(quickOpenMs, longestOpenMs)(random));
    }
    std::shuffle(times.begin(), times.end(), random);
    return times;
}

// What must not grow with the number of opens.
struct Resources
{
    int descriptors = 0, threads = 0, children = 0;
    long residentKiB = 0, descendantsResidentKiB = 0;
    juce::String descriptorTargets, threadNames;
    std::map<int, std::string> threadsById;

    static Resources now()
    {
        return { countOpenFileDescriptors(),
                 countThreads(),
                 countChildProcesses(),
                 editorhost::residentKiB(),
                 editorhost::descendantsResidentKiB(),
                 describeOpenFileDescriptors(),
                 describeThreads(),
                 qmvtest::threadNames() };
    }
    // Threads alive now that were not alive then, as "name (id)". A thread that ended in between (a
    // library's pool retiring an idle worker after a few hundred opens) is not one left behind.
    std::string threadsStartedSince(const Resources& then) const
    {
        std::string started;
        for (const auto& [id, name] : threadsById)
            if (then.threadsById.count(id) == 0)
                started += (started.empty() ? "" : ", ") + name + " (" + std::to_string(id) + ")";
        return started;
    }
    // Threads of the plug-in's own ("qmv-" names): none may end while its instance lives.
    int ownThreads() const
    {
        return static_cast<int>(std::count_if(threadsById.begin(), threadsById.end(),
                                              [](const auto& thread) { return thread.second.rfind("qmv-", 0) == 0; }));
    }
    bool sameCounts(const Resources& other) const
    {
        return descriptors == other.descriptors && threads == other.threads && children == other.children;
    }
};

std::ostream& operator<<(std::ostream& out, const Resources& r)
{
    return out << r.descriptors << " descriptors, " << r.threads << " threads, " << r.children
               << " child processes, " << r.residentKiB << " KiB resident (" << r.descendantsResidentKiB
               << " KiB in the processes below)";
}

// The counts once they have held for holdMs with no version check in flight. The online services
// keep their last finished requests (each with a socket pair of its transfer) until the next one
// starts; one more check, started once the pages' own have ended, leaves exactly one of them.
Resources settledResources(PluginSession& session, int holdMs)
{
    auto& server = session.server();
    const auto answered = [&server] {
        return server.getNumRepliesCompleted() == server.getRequests().size()
               && !describeThreads().contains(OV::Backend::requestThreadName);
    };
    runUntil(answered, 30000);
    const int requests = server.getRequests().size();
    session.processor().backend->checkForUpdate();
    runUntil([&] { return server.getRequests().size() > requests && answered(); }, 30000);

    auto last = Resources::now();
    auto heldSince = juce::Time::getMillisecondCounter();
    runUntil(
        [&] {
            runFor(250);
            const auto current = Resources::now();
            if (!current.sameCounts(last))
                heldSince = juce::Time::getMillisecondCounter();
            last = current;
            return juce::Time::getMillisecondCounter() - heldSince >= static_cast<juce::uint32>(holdMs);
        },
        60000);
    return last;
}
} // namespace

// CI runs 100 cycles; QMV_OPEN_CLOSE_CYCLES and QMV_OPEN_CLOSE_SEED give longer and other runs.
TEST(EditorOpenClose, QuickAndSlowClosesWhileAudioAndParametersChange)
{
    const int cycles = environmentNumber("QMV_OPEN_CLOSE_CYCLES", 100);
    const auto seed = static_cast<unsigned>(environmentNumber("QMV_OPEN_CLOSE_SEED", 23));
    constexpr long allowedGrowthKiB = 5 * 1024;
    const auto openTimes = drawOpenTimes(cycles, seed);

    PluginSession session;
    session.server().setReply(404, {});
    AudioPump audio(session.processor(), AudioPump::ParameterTraffic::sphereAndContour);
    StandardErrorCapture childOutput;
    const int xErrorsBefore = countXErrors();

    Resources afterFirstClose;
    int closedBeforeFirstCall = 0, closedQuickly = 0, looks = 0, blankPages = 0;
    std::mt19937 closedTimes(seed);
    for (int cycle = 0; cycle < cycles; ++cycle)
    {
        SCOPED_TRACE("cycle " + std::to_string(cycle) + ", open " + std::to_string(openTimes[size_t(cycle)]) + " ms");
        auto& editor = session.openEditor();
        // The first editor is looked at: the page shows and its version check is answered, so
        // that whatever the framework makes once for these exists before the counting starts.
        if (cycle == 0)
        {
            ASSERT_TRUE(session.waitForPage());
            ASSERT_TRUE(session.server().waitForRequests(1, 60000));
        }
        else if (cycle % cyclesPerLook == 0 || cycle == cycles - 1)
        {
            ++looks;
            if (!session.waitForPage())
            {
                ++blankPages;
                ADD_FAILURE() << "blank page";
            }
        }
        // Every other cycle served as a VST3 host's run loop may serve it: X events first.
        const auto runLoopFor = [cycle](int milliseconds) {
            if (milliseconds > 0 && cycle % 2 == 0)
                runFor(milliseconds);
            else if (milliseconds > 0)
                runHostLoopFor(milliseconds);
        };
        runLoopFor(openTimes[size_t(cycle)]);
        closedQuickly += openTimes[size_t(cycle)] < quickOpenMs ? 1 : 0;
        closedBeforeFirstCall += editor.isPageReady() ? 0 : 1;
        // Every third editor is resized just before it closes (the smallest size, then the
        // default): the X server's answers to the resize come after the close.
        if (cycle % 3 == 2)
        {
            const bool smallest = cycle / 3 % 2 == 0;
            editor.setSize(smallest ? CustomAudioEditor::minWidth : CustomAudioEditor::defaultWidth,
                           smallest ? CustomAudioEditor::minHeight : CustomAudioEditor::defaultHeight);
        }
        // As a host does: the editor goes, the host's loop runs on, and the next open comes
        // whenever the user asks.
        session.closeEditor();
        EXPECT_EQ(session.processor().numEditors.load(), 0);
        runLoopFor(std::uniform_int_distribution<int>(0, longestClosedMs)(closedTimes));

        // Long enough for the idle threads of the web engine's libraries (which the framework loads
        // into the host with the first browser view) to end.
        if (cycle == 0)
            afterFirstClose = settledResources(session, 10000);
    }
    const auto afterLastClose = settledResources(session, 2000);
    const int xErrors = countXErrors() - xErrorsBefore;
    const auto helperOutput = childOutput.finish();
    const int helperXErrors = countLinesWith(
        helperOutput, { "X Window System error", "BadValue", "BadWindow", "BadMatch", "BadDrawable", "BadAtom" });

    std::cout << "open/close x" << cycles << " (seed " << seed << "): " << closedQuickly << " open below "
              << quickOpenMs << " ms, " << closedBeforeFirstCall << " closed before the page's first call; "
              << blankPages << " blank pages in " << looks << " looks; " << audio.blocksProcessed() << " audio blocks, "
              << audio.parameterChanges() << " parameter changes\n  after the first close: " << afterFirstClose
              << "\n  after the last close:  " << afterLastClose << "\n  X errors: " << xErrors << " in the host, "
              << helperXErrors << " reported by the browser's helper process" << std::endl;
    RecordProperty("closed_before_first_call", closedBeforeFirstCall);
    RecordProperty("resident_growth_kib", static_cast<int>(afterLastClose.residentKiB - afterFirstClose.residentKiB));
    RecordProperty("descendants_resident_growth_kib",
                   static_cast<int>(afterLastClose.descendantsResidentKiB - afterFirstClose.descendantsResidentKiB));

    EXPECT_GE(closedQuickly * 3, cycles);
    EXPECT_GE(closedBeforeFirstCall, std::min(30, cycles / 3));
    EXPECT_EQ(xErrors, 0) << describeLastXError();
    EXPECT_EQ(blankPages, 0);
    EXPECT_EQ(afterLastClose.descriptors, afterFirstClose.descriptors)
        << afterFirstClose.descriptorTargets << "\n" << afterLastClose.descriptorTargets;
    EXPECT_EQ(afterLastClose.threadsStartedSince(afterFirstClose), "")
        << afterFirstClose.threadNames << "\n" << afterLastClose.threadNames;
    EXPECT_EQ(afterLastClose.ownThreads(), afterFirstClose.ownThreads())
        << afterFirstClose.threadNames << "\n" << afterLastClose.threadNames;
    EXPECT_EQ(afterLastClose.children, afterFirstClose.children);
    EXPECT_LT(afterLastClose.residentKiB - afterFirstClose.residentKiB, allowedGrowthKiB);
}

namespace
{
// The SPHERE button the page shows selected, or -1.
int shownSphere(PluginSession& session)
{
    const auto value = evaluate(session.view(), "(() => { const b = document.querySelector("
                                                "'#group_sphere .button.enabled'); return b ? Number(b.dataset.value) "
                                                ": -1; })()");
    return value.has_value() ? static_cast<int>(*value) : -2;
}

bool pageShowsSphere(PluginSession& session, int value)
{
    int shown = -3;
    const bool shows = runUntil([&] { return (shown = shownSphere(session)) == value; }, 30000);
    if (!shows)
        std::cout << "SHOWN " << shown << std::endl;
    return shows;
}

bool pageShowsUpdateNotice(PluginSession& session)
{
    return waitForScript(session.view(), "document.body.classList.contains('outdated')");
}
} // namespace

// Two instances' editors open at once get a browser view each; closed, the views wait in the pool,
// and the next editor, of either instance, takes over the view given back last: its page then shows
// that editor's processor (its parameters, and no update notice of the other's). The last processor
// going leaves the views in the pool (nothing is posted while a host destroys an instance), and the
// next instance's editor takes one of them over.
TEST(EditorOpenClose, ViewsGoFromInstanceToInstance)
{
    const int xErrorsBefore = countXErrors();
    int madeWithTwoOpen = 0;
    {
        PluginSession first, second;
        AudioPump firstAudio(first.processor()), secondAudio(second.processor());
        first.parameter(1).setValueNotifyingHost(0.0f);
        second.parameter(1).setValueNotifyingHost(1.0f);
        ASSERT_TRUE(runUntil([&] { return first.engineValue(1) == 0.0 && second.engineValue(1) == 2.0; }, 30000));
        first.processor().versionCheckReceived(versionReply("1.0.4", 1800000000));

        first.openEditor();
        second.openEditor();
        ASSERT_TRUE(first.waitForPage());
        ASSERT_TRUE(second.waitForPage());
        madeWithTwoOpen = BrowserViewPool::getStatistics().made;
        EXPECT_EQ(BrowserViewPool::getStatistics().inUse, 2);
        EXPECT_TRUE(pageShowsSphere(first, 0));
        EXPECT_TRUE(pageShowsSphere(second, 2));
        EXPECT_TRUE(pageShowsUpdateNotice(first));
        const auto* firstView = &first.view();

        second.closeEditor();
        first.closeEditor();
        EXPECT_EQ(BrowserViewPool::getStatistics().free, 2);

        // Changed while closed.
        second.parameter(1).setValueNotifyingHost(0.5f);
        ASSERT_TRUE(runUntil([&] { return second.engineValue(1) == 1.0; }, 30000));
        second.openEditor();
        EXPECT_EQ(&second.view(), firstView);
        ASSERT_TRUE(second.waitForPage());
        EXPECT_TRUE(pageShowsSphere(second, 1));
        EXPECT_FALSE(static_cast<bool>(
            evaluate(second.view(), "document.body.classList.contains('outdated')").value_or(juce::var(true))));
        EXPECT_EQ(BrowserViewPool::getStatistics().made, madeWithTwoOpen);

        // A reply that arrived while this instance's editor was closed shows on reopening.
        second.closeEditor();
        second.processor().versionCheckReceived(versionReply("1.0.4", 1800000000));
        second.openEditor();
        ASSERT_TRUE(second.waitForPage());
        EXPECT_TRUE(pageShowsUpdateNotice(second));
    }
    EXPECT_EQ(BrowserViewPool::getStatistics().free, madeWithTwoOpen);
    const int childrenAfter = countChildProcesses();
    {
        PluginSession next;
        AudioPump nextAudio(next.processor());
        next.parameter(1).setValueNotifyingHost(0.0f);
        ASSERT_TRUE(runUntil([&] { return next.engineValue(1) == 0.0; }, 30000));
        next.openEditor();
        ASSERT_TRUE(next.waitForPage());
        EXPECT_TRUE(pageShowsSphere(next, 0));
    }
    EXPECT_EQ(BrowserViewPool::getStatistics().made, madeWithTwoOpen);
    EXPECT_EQ(countChildProcesses(), childrenAfter);
    EXPECT_EQ(countXErrors() - xErrorsBefore, 0) << describeLastXError();
}

// The last processor going right after its editor was resized and closed (at once, while the page
// loads or calls, or after it shows), while the X server's answers to the resize are still on
// their way: a view whose page runs waits in the pool for the next editor, which takes it over, one
// whose page was still loading is deleted with its editor; no crash, no X error, no child process
// more than the pool's.
TEST(EditorOpenClose, LastProcessorGoesRightAfterItsEditorCloses)
{
    const int xErrorsBefore = countXErrors();
    for (const int openMs : { 0, 3, 20, 80, 400, 1500, 0 })
    {
        SCOPED_TRACE(openMs);
        const int freeBefore = BrowserViewPool::getStatistics().free;
        int freeAfter = -1;
        {
            PluginSession session;
            auto audio = std::make_unique<AudioPump>(session.processor(), AudioPump::ParameterTraffic::sphereAndContour);
            auto& editor = session.openEditor();
            if (openMs > 0)
                runFor(openMs);
            editor.setSize(CustomAudioEditor::maxWidth, CustomAudioEditor::maxHeight);
            const bool pageRan = editor.getBrowserView()->isPageRunning();
            audio.reset();
            session.destroyProcessor();
            const auto views = BrowserViewPool::getStatistics();
            EXPECT_EQ(views.inUse, 0);
            // Taken from the pool when there was one (its page runs), and kept again once its page
            // runs; one still loading went with its editor.
            freeAfter = views.free;
            EXPECT_EQ(freeAfter, freeBefore - (freeBefore > 0 ? 1 : 0) + (pageRan ? 1 : 0));
        }
        runFor(500);
        // The kept views' helper processes, and no other.
        EXPECT_EQ(countChildProcesses(), freeAfter);
        EXPECT_EQ(countXErrors() - xErrorsBefore, 0) << describeLastXError();
    }
}

// The framework shutting down (as when the host unloads the library) while the pool still holds a
// free browser view, the last processor gone a moment before: the shutdown deletes the view. The
// host's main checks, after the shutdown, for X errors and for child processes left over.
TEST(EditorShutdown, FrameworkShutdownDeletesTheFreeViews)
{
    PluginSession session;
    session.openEditor();
    ASSERT_TRUE(session.waitForPage());
    session.closeEditor();
    runFor(200);
    session.destroyProcessor();
    EXPECT_EQ(BrowserViewPool::getStatistics().free, 1);
    EXPECT_EQ(countChildProcesses(), 1);
}
