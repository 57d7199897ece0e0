// A browser view going from one instance's editor to another's: the page shows only the instance
// whose editor shows it, a call made in the page for one editor never reaches the next, and a
// first editor closed while its page still loads leaves no blank page behind.

#include "EditorHost.h"
#include "PageScripts.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <thread>
#include <vector>

using namespace editorhost;
namespace ps = pagescripts;

namespace
{
constexpr int sphereIndex = 1, contourIndex = 2;

// An instance with its SPHERE and CONTOUR set (0, 1 or 2 each).
void setSettings(PluginSession& session, int sphere, int contour)
{
    session.parameter(sphereIndex).setValueNotifyingHost(static_cast<float>(sphere) / 2.0f);
    session.parameter(contourIndex).setValueNotifyingHost(static_cast<float>(contour) / 2.0f);
    ASSERT_TRUE(runUntil(
        [&] { return session.engineValue(sphereIndex) == sphere && session.engineValue(contourIndex) == contour; },
        30000));
}

bool pageShowsSettings(PluginSession& session, int sphere, int contour)
{
    return evaluate(session.view(), ps::installHelpers).has_value()
           && waitForScript(session.view(),
                            ps::shows("sphere", sphere, "1") + " && " + ps::shows("contour", contour, "1"));
}

// The moment (wall clock, as the page's Date.now) the view moved into its editor's area: from then
// on what the page shows is what the user sees.
class ShownWatch : private juce::ComponentListener
{
public:
    explicit ShownWatch(PluginSession& session) : editor(*session.editor()), view(session.view())
    {
        if (isShown())
            shownAtMs = juce::Time::currentTimeMillis();
        view.addComponentListener(this);
    }
    ~ShownWatch() override { view.removeComponentListener(this); }

    // The time just before the editor was made, for a view that was in sight at once.
    void shownNoLaterThan(juce::int64 timeMs)
    {
        if (shownAtMs.has_value())
            shownAtMs = std::min(*shownAtMs, timeMs);
    }
    std::optional<juce::int64> shownAt() const { return shownAtMs; }

private:
    bool isShown() const { return view.getBounds().intersects(editor.getLocalBounds()); }
    void componentMovedOrResized(juce::Component&, bool, bool) override
    {
        if (!shownAtMs.has_value() && isShown())
            shownAtMs = juce::Time::currentTimeMillis();
    }

    juce::Component& editor;
    juce::Component& view;
    std::optional<juce::int64> shownAtMs;
};
} // namespace

// A click in A's page whose call is still queued (the message thread busy for 0 to 400 ms) when A's
// editor closes and B's opens on the same view: B keeps its setting, every time; A keeps its own or
// takes the click.
TEST(EditorHandover, ACallQueuedInOnePageNeverReachesTheNextInstance)
{
    PluginSession a, b;
    AudioPump audioA(a.processor()), audioB(b.processor());
    setSettings(b, 0, 1);
    int reachedA = 0;
    const int busyTimesMs[] = { 0, 1, 3, 10, 30, 60, 100, 200, 300, 400 };
    for (const int busyMs : busyTimesMs)
    {
        SCOPED_TRACE("message thread busy for " + std::to_string(busyMs) + " ms");
        setSettings(a, 0, 1);
        a.openEditor();
        ASSERT_TRUE(a.waitForPage());
        ASSERT_TRUE(pageShowsSettings(a, 0, 1));

        // The click runs in A's page, which calls at once; the test's own call runs the loop only
        // after A is gone.
        a.view().evaluateJavascript(ps::buttonClick(ps::groupButton("sphere", 2)));
        std::this_thread::sleep_for(std::chrono::milliseconds(busyMs));
        a.closeEditor();
        b.openEditor();

        ASSERT_TRUE(b.waitForPage());
        EXPECT_TRUE(pageShowsSettings(b, 0, 1));
        // Time for a late call to land and for the blocks that would apply it.
        runFor(500);
        EXPECT_EQ(b.engineValue(sphereIndex), 0.0) << "B took A's click";
        EXPECT_EQ(b.parameter(sphereIndex).getValue(), 0.0f);
        EXPECT_TRUE(a.engineValue(sphereIndex) == 0.0 || a.engineValue(sphereIndex) == 2.0)
            << a.engineValue(sphereIndex);
        reachedA += a.engineValue(sphereIndex) == 2.0 ? 1 : 0;
        b.closeEditor();
    }
    std::cout << "queued clicks that reached A before it closed: " << reachedA << " of " << std::size(busyTimesMs)
              << std::endl;
}

// A's editor closed and B's opened on the same view (at once, or after up to 270 ms), both ways
// round: from the moment the view is in sight in B's editor, the page shows no panel or B's
// settings, never A's (no glow of A's selection fading out either). Read from the page's own
// record of its selected buttons, their glows and its panel.
TEST(EditorHandover, AfterAHandoverThePageNeverShowsTheOtherInstancesValues)
{
    PluginSession a, b;
    AudioPump audioA(a.processor()), audioB(b.processor());
    setSettings(a, 0, 0);
    setSettings(b, 2, 2);

    for (int round = 0; round < 10; ++round)
    {
        auto& from = round % 2 == 0 ? a : b;
        auto& to = round % 2 == 0 ? b : a;
        const int toSetting = round % 2 == 0 ? 2 : 0, fromSetting = 2 - toSetting;
        SCOPED_TRACE("round " + std::to_string(round));

        from.openEditor();
        ASSERT_TRUE(from.waitForPage());
        ASSERT_TRUE(evaluate(from.view(), ps::installHelpers).has_value());
        ASSERT_TRUE(evaluate(from.view(), ps::installHistory).has_value());
        ASSERT_TRUE(pageShowsSettings(from, fromSetting, fromSetting));
        ASSERT_TRUE(evaluate(from.view(), "qmvHistoryRestart()").has_value());
        const auto* view = &from.view();

        from.closeEditor();
        runFor(round * 30);
        const auto beforeOpening = juce::Time::currentTimeMillis();
        to.openEditor();
        ASSERT_EQ(&to.view(), view) << "the view went to the other instance";
        ShownWatch watch(to);
        watch.shownNoLaterThan(beforeOpening);
        ASSERT_TRUE(to.waitForPage());
        ASSERT_TRUE(pageShowsSettings(to, toSetting, toSetting));
        ASSERT_TRUE(watch.shownAt().has_value());

        const auto history = evaluateJson(to.view(), "JSON.stringify(qmvHistory)");
        ASSERT_TRUE(history.isArray());
        const auto shownAt = *watch.shownAt();
        // A panel in sight shows the new instance's settings only, and no other glow.
        const auto showsOnlyTheNewSettings = [toSetting](const juce::var& entry) {
            if (static_cast<bool>(entry["hidden"]))
                return true;
            bool otherGlow = false;
            for (const auto& value : *entry["lit"].getArray())
                otherGlow = otherGlow || static_cast<int>(value) != toSetting;
            return static_cast<int>(entry["sphere"]) == toSetting && static_cast<int>(entry["contour"]) == toSetting
                   && !otherGlow;
        };
        // What the page showed when the view came into sight, and every change after.
        const juce::var* atShowing = nullptr;
        for (const auto& entry : *history.getArray())
        {
            const auto time = static_cast<juce::int64>(entry["t"]);
            if (time <= shownAt)
                atShowing = &entry;
            else
                EXPECT_TRUE(showsOnlyTheNewSettings(entry))
                    << "in sight " << time - shownAt
                    << " ms after the view was shown: " << juce::JSON::toString(entry, true);
        }
        ASSERT_NE(atShowing, nullptr);
        EXPECT_TRUE(showsOnlyTheNewSettings(*atShowing))
            << "when the view came into sight: " << juce::JSON::toString(*atShowing, true);
        to.closeEditor();
    }
}

namespace
{
constexpr const char* earlyCloseRunVariable = "QMV_EARLY_CLOSE_RUN";
constexpr const char* earlyCloseDelayVariable = "QMV_EARLY_CLOSE_DELAY_MS";
} // namespace

// One run of the case below, in a process of its own (the first editor of the process): instance
// A's editor closed 0 to 40 ms after it opened, while its page loads; 0.3 to 3 s later the editor of
// A (even runs) or of B (odd runs) opens and shows that instance's settings.
TEST(EditorEarlyCloseRun, DISABLED_FirstEditorClosedWhileItsPageLoads)
{
    const int run = juce::SystemStats::getEnvironmentVariable(earlyCloseRunVariable, "0").getIntValue();
    const int delayMs = juce::SystemStats::getEnvironmentVariable(earlyCloseDelayVariable, "300").getIntValue();
    PluginSession a, b;
    AudioPump audioA(a.processor()), audioB(b.processor());
    setSettings(a, 0, 1);
    setSettings(b, 2, 0);

    auto& first = a.openEditor();
    runFor(run * 2);
    ASSERT_FALSE(first.getBrowserView()->isPageRunning()) << "the page was running when its editor closed";
    a.closeEditor();
    runFor(delayMs);

    auto& next = run % 2 == 0 ? a : b;
    next.openEditor();
    ASSERT_TRUE(next.waitForPage()) << "blank page";
    EXPECT_TRUE(run % 2 == 0 ? pageShowsSettings(next, 0, 1) : pageShowsSettings(next, 2, 0));
}

// The first editor of a fresh process closed before its page has loaded, the next editor opened
// 0.3 to 3 s later, by the same instance and by another: the page loads and shows that instance's
// settings, 20 times of 20 (each in a new process: QMV_EARLY_CLOSE_RUNS gives another count).
TEST(EditorEarlyClose, FirstEditorOfAFreshProcessClosedWhileItsPageLoads)
{
    const int runs = std::max(2, juce::SystemStats::getEnvironmentVariable("QMV_EARLY_CLOSE_RUNS", "20").getIntValue());
    // Two processes at a time: each waits for its browser most of its time.
    constexpr int atOnce = 2;
    int shown = 0;
    for (int first = 0; first < runs; first += atOnce)
    {
        std::vector<std::unique_ptr<FreshProcess>> processes;
        for (int run = first; run < std::min(runs, first + atOnce); ++run)
        {
            const int delayMs = 300 + run * 2700 / (runs - 1);
            processes.push_back(std::make_unique<FreshProcess>(
                juce::StringArray { "--gtest_filter=EditorEarlyCloseRun.*", "--gtest_also_run_disabled_tests",
                                    "--gtest_brief=1" },
                juce::StringArray { juce::String(earlyCloseRunVariable) + "=" + juce::String(run),
                                    juce::String(earlyCloseDelayVariable) + "=" + juce::String(delayMs) }));
        }
        for (size_t i = 0; i < processes.size(); ++i)
        {
            const int run = first + static_cast<int>(i);
            SCOPED_TRACE("run " + std::to_string(run));
            juce::String output;
            const int status = processes[i]->wait(300000, output);
            EXPECT_EQ(status, 0) << output;
            shown += status == 0 ? 1 : 0;
        }
    }
    std::cout << shown << " of " << runs << " pages showed their instance's settings" << std::endl;
}
