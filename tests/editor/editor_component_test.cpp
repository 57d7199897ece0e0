// CustomAudioEditor with the real processor in the real browser view: size rules, the timer's
// events, the version reply's hand-over, the editor count and a clean close.

#include "EditorHost.h"
#include "PageScripts.h"

#include <gtest/gtest.h>

#include <climits>

using namespace editorhost;
namespace ps = pagescripts;

namespace
{
class EditorComponent : public ::testing::Test
{
protected:
    void SetUp() override { xErrorsBefore = countXErrors(); }
    void TearDown() override
    {
        session.closeEditor();
        EXPECT_EQ(countXErrors() - xErrorsBefore, 0) << describeLastXError();
    }

    void openPage()
    {
        session.openEditor();
        ASSERT_TRUE(session.waitForPage());
        ASSERT_TRUE(evaluate(session.view(), ps::installHelpers).has_value());
    }

    juce::var pageValue(const juce::String& expression)
    {
        return evaluateJson(session.view(), "JSON.stringify(" + expression + ")");
    }

    // A state blob as a host stores it, with this editor height.
    juce::MemoryBlock blobWithHeight(int height)
    {
        juce::MemoryBlock blob;
        session.processor().getStateInformation(blob);
        auto parsed = juce::JSON::parse(blob.toString());
        parsed.getDynamicObject()->setProperty("ui_h", height);
        const auto text = juce::JSON::toString(parsed);
        juce::MemoryBlock result(text.toRawUTF8(), text.getNumBytesAsUTF8() + 1);
        return result;
    }

    int storedHeight()
    {
        juce::MemoryBlock blob;
        session.processor().getStateInformation(blob);
        return juce::JSON::parse(blob.toString())["ui_h"];
    }

    PluginSession session;
    int xErrorsBefore = 0;
};

bool keepsAspectRatio(const juce::Component& editor)
{
    return std::abs(editor.getHeight() * CustomAudioEditor::aspectRatio - editor.getWidth())
           <= CustomAudioEditor::aspectRatio;
}
} // namespace

// The stored height (from a restored state) gives the editor's size: the default for 0 or less, the
// height times 627/161 in width, anything outside the limits brought inside them.
TEST_F(EditorComponent, SizeFollowsTheStoredHeight)
{
    struct Case
    {
        int storedHeight;
        int width, height;
    };
    const Case cases[] = {
        { 0, 800, 205 },   { -5, 800, 205 },   { 300, 1168, 300 },  { 205, 798, 205 },      { 154, 600, 154 },
        { 100, 600, 154 }, { 493, 1919, 493 }, { 1000, 1919, 493 }, { INT_MAX, 1919, 493 }, { INT_MIN, 800, 205 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.storedHeight);
        const auto blob = blobWithHeight(c.storedHeight);
        session.processor().setStateInformation(blob.getData(), static_cast<int>(blob.getSize()));
        auto& editor = session.openEditor();
        EXPECT_EQ(editor.getWidth(), c.width);
        EXPECT_EQ(editor.getHeight(), c.height);
        EXPECT_TRUE(keepsAspectRatio(editor) || c.storedHeight <= 0);
        EXPECT_GE(editor.getWidth(), CustomAudioEditor::minWidth - 1);
        EXPECT_LE(editor.getWidth(), CustomAudioEditor::maxWidth);
        // The size the editor ended at is what the host stores.
        EXPECT_EQ(storedHeight(), editor.getHeight());
        session.closeEditor();
    }
}

// The page's own settings: "Reset Window Size" returns to the default size; heights and skins it
// sends are kept inside their ranges.
TEST_F(EditorComponent, PageSettingsAreKeptInRange)
{
    const auto blob = blobWithHeight(300);
    session.processor().setStateInformation(blob.getData(), static_cast<int>(blob.getSize()));
    openPage();
    auto& editor = *session.editor();
    EXPECT_EQ(editor.getHeight(), 300);
    EXPECT_EQ(session.window().getHeight(), 300) << "the host window follows the editor";

    ASSERT_TRUE(evaluate(session.view(), ps::buttonClick("#context_ui_reset")).has_value());
    ASSERT_TRUE(runUntil([&] { return editor.getHeight() == 205; }, 30000));
    EXPECT_EQ(editor.getWidth(), 800);
    EXPECT_EQ(storedHeight(), 205);

    struct Case
    {
        const char* arguments;
        int height;
    };
    const Case heights[] = {
        { "['ui_h', 100000]", 493 }, { "['ui_h', 1]", 154 }, { "['UI_H', -7]", 205 }, { "['ui_h', 400]", 400 }
    };
    for (const auto& c : heights)
    {
        SCOPED_TRACE(c.arguments);
        ASSERT_TRUE(evaluate(session.view(), ps::call(session.view(), "setSettingValue", c.arguments)).has_value());
        EXPECT_TRUE(runUntil([&] { return editor.getHeight() == c.height; }, 30000)) << editor.getHeight();
        EXPECT_TRUE(keepsAspectRatio(editor) || c.height == 205);
        EXPECT_EQ(storedHeight(), c.height);
    }

    struct SkinCase
    {
        const char* arguments;
        int skin;
    };
    const SkinCase skins[] = { { "['ui_skin', 1]", 1 }, { "['ui_skin', 7]", 1 }, { "['ui_skin', -3]", 0 } };
    for (const auto& c : skins)
    {
        SCOPED_TRACE(c.arguments);
        ASSERT_TRUE(evaluate(session.view(),
                             "qmvTest.completions = {}; " + ps::call(session.view(), "setSettingValue", c.arguments))
                        .has_value());
        ASSERT_TRUE(waitForScript(session.view(), "qmvTest.completions.setSettingValue === 'true'"));
        ASSERT_TRUE(evaluate(session.view(), ps::call(session.view(), "getPluginState", "[]")).has_value());
        ASSERT_TRUE(waitForScript(session.view(), "qmvTest.completions.getPluginState !== undefined"));
        const auto state = juce::JSON::parse(pageValue("qmvTest.completions.getPluginState").toString());
        EXPECT_EQ(static_cast<int>(state["settings"]["ui_skin"]), c.skin);
        evaluate(session.view(), "delete qmvTest.completions.getPluginState");
    }
}

// A drag of the page's resize corner (at the editor's bottom right, above everything) by this
// offset, as a hand makes it with the mouse.
void dragResizeCorner(PluginSession& session, juce::Point<int> offset)
{
    const auto corner = session.view().getScreenBounds().getBottomRight() - juce::Point<int>(3, 3);
    pointer::moveTo(corner);
    runFor(50);
    pointer::pressLeft();
    constexpr int steps = 8;
    for (int step = 1; step <= steps; ++step)
    {
        runFor(30);
        pointer::moveTo(corner + offset * step / steps);
    }
    runFor(100);
    pointer::releaseLeft();
}

// A host's window that passes through 0 x 0 or its own minimum as the editor opens (under some
// window managers), whether the host sets that size as it is or asks the editor's limits first:
// the editor keeps to its limits for the moment and then comes back to the height the user chose,
// which stays saved, also once the page asks for its state; a new editor opens at that height.
// Nobody's hand was on the mouse. The page's resize corner is the user's: its drags are saved,
// also where the limits clamp them.
TEST_F(EditorComponent, OnlyTheUsersSizeIsStored)
{
    using HostResize = PluginSession::HostResize;
    struct Case
    {
        const char* name;
        juce::Rectangle<int> passing;
        HostResize how;
    };
    const Case cases[] = {
        { "0 x 0 set as it is", { 0, 0 }, HostResize::setWithoutAsking },
        { "the window's minimum set as it is", { 120, 40 }, HostResize::setWithoutAsking },
        { "0 x 0 asked first", { 0, 0 }, HostResize::askedFirst },
        { "the window's minimum asked first", { 120, 40 }, HostResize::askedFirst },
        { "the window's frame, 6 px off, asked first", { 1162, 294 }, HostResize::askedFirst },
        { "the window's frame, 6 px off, set as it is", { 1162, 294 }, HostResize::setWithoutAsking },
    };
    const auto blob = blobWithHeight(300);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        session.processor().setStateInformation(blob.getData(), static_cast<int>(blob.getSize()));
        auto& editor = session.openEditor();
        ASSERT_EQ(editor.getHeight(), 300);
        session.resizeAsHost(c.passing, c.how);
        if (!CustomAudioEditor::isWithinLimits(c.passing.getWidth(), c.passing.getHeight()))
        {
            EXPECT_EQ(editor.getWidth(), CustomAudioEditor::minWidth);
            EXPECT_EQ(editor.getHeight(), CustomAudioEditor::minHeight);
        }
        EXPECT_EQ(storedHeight(), 300);
        ASSERT_TRUE(session.waitForPage());
        EXPECT_EQ(storedHeight(), 300) << "after the page asked for its state";
        EXPECT_TRUE(runUntil([&] { return editor.getHeight() == 300 && editor.getWidth() == 1168; }, 30000))
            << "the editor did not come back: " << editor.getBounds().toString();

        session.resizeAsHost({ 1168, 300 }, c.how);
        EXPECT_EQ(editor.getHeight(), 300);
        EXPECT_EQ(storedHeight(), 300);
        session.closeEditor();
        EXPECT_EQ(session.openEditor().getHeight(), 300);
        session.closeEditor();
    }

    struct CornerCase
    {
        juce::Point<int> drag;
        int height;
    };
    const CornerCase drags[] = { { { 390, 100 }, 400 }, { { -1100, -300 }, CustomAudioEditor::minHeight } };
    session.processor().setStateInformation(blob.getData(), static_cast<int>(blob.getSize()));
    openPage();
    auto& editor = *session.editor();
    for (const auto& c : drags)
    {
        SCOPED_TRACE(c.drag.toString());
        dragResizeCorner(session, c.drag);
        EXPECT_TRUE(runUntil([&] { return editor.getHeight() == c.height && storedHeight() == c.height; }, 30000))
            << editor.getBounds().toString() << ", saved " << storedHeight();
        EXPECT_TRUE(keepsAspectRatio(editor));
        ASSERT_TRUE(runUntil([&] { return embeddedWindowCovers(session.view()); }, 30000));
    }
}

// Every 33 ms the page gets "juce::draw" and fetches the meter; "juce::bypass" is for Ableton Live
// and Bitwig Studio only, which this host is not.
TEST_F(EditorComponent, TimerDrivesTheMeter)
{
    AudioPump audio(session.processor());
    openPage();
    EXPECT_EQ(session.editor()->getTimerInterval(), CustomAudioEditor::timerIntervalMs);
    EXPECT_TRUE(waitForScript(session.view(), "qmvTest.events['juce::draw'] >= 10"));
    EXPECT_TRUE(waitForScript(session.view(), "!document.getElementById('led_peak').classList.contains('enabled')"));

    // Peaks above full scale light the overload LED through "level.json".
    audio.setAmplitude(1.5f);
    EXPECT_TRUE(waitForScript(session.view(), "document.getElementById('led_peak').classList.contains('enabled')"));
    audio.setAmplitude(0.1f);
    EXPECT_TRUE(waitForScript(session.view(), "!document.getElementById('led_peak').classList.contains('enabled')"));
    EXPECT_EQ(static_cast<int>(pageValue("qmvTest.events['juce::bypass']")), 0);
}

// A reply stored while no page listens (the editor closed, or its page still loading) reaches the
// page once it is ready, exactly once; one arriving while the page is open is sent once too.
TEST_F(EditorComponent, VersionReplyIsHandedOverOnce)
{
    const auto newer = versionReply("1.0.4", 1800000000);
    session.processor().versionCheckReceived(newer);
    openPage();
    EXPECT_TRUE(waitForScript(session.view(), "document.body.classList.contains('outdated')"));
    EXPECT_TRUE(session.processor().versionCheckReply.isEmpty());

    // Not sent again: the notice, once taken away, stays away over many timer ticks. (The helpers
    // may or may not have been in place for the first hand-over: their count starts afresh.)
    ASSERT_TRUE(evaluate(session.view(), "document.body.classList.remove('outdated'); "
                                         "qmvTest.events['juce::versioncheck'] = 0; true")
                    .has_value());
    const int drawsBefore = pageValue("qmvTest.events['juce::draw']");
    ASSERT_TRUE(waitForScript(session.view(), "qmvTest.events['juce::draw'] >= " + juce::String(drawsBefore + 15)));
    EXPECT_EQ(static_cast<int>(pageValue("qmvTest.events['juce::versioncheck']")), 0);
    EXPECT_FALSE(static_cast<bool>(pageValue("document.body.classList.contains('outdated')")));

    session.processor().versionCheckReceived(newer);
    EXPECT_TRUE(waitForScript(session.view(), "qmvTest.events['juce::versioncheck'] === 1"));
    const int drawsAfter = pageValue("qmvTest.events['juce::draw']");
    ASSERT_TRUE(waitForScript(session.view(), "qmvTest.events['juce::draw'] >= " + juce::String(drawsAfter + 15)));
    EXPECT_EQ(static_cast<int>(pageValue("qmvTest.events['juce::versioncheck']")), 1);
    EXPECT_EQ(pageValue("qmvTest.versionPayloads[0]").toString(), newer);
    EXPECT_TRUE(session.processor().versionCheckReply.isEmpty());
}

TEST_F(EditorComponent, ReplyKeptWhileThePageLoads)
{
    auto& editor = session.openEditor();
    // The editor's timer runs from the start; the page is not ready yet.
    ASSERT_FALSE(editor.isPageReady());
    session.processor().versionCheckReceived(versionReply("1.0.4", 1800000000));
    ASSERT_TRUE(session.waitForPage());
    EXPECT_TRUE(waitForScript(session.view(), "document.body.classList.contains('outdated')"))
        << (session.processor().versionCheckReply.isEmpty() ? "sent, but the page did not take it" : "never sent");
    EXPECT_TRUE(session.processor().versionCheckReply.isEmpty());
}

// A host that closes its plug-in window right after destroying the editor, before its own event
// loop runs again: the browser view, kept for the next editor, must upset neither X in the host
// nor the browser's helper process, and shows the page again in the next editor.
TEST_F(EditorComponent, HostWindowClosedRightAfterTheEditor)
{
    for (const bool waitForPage : { true, false })
    {
        SCOPED_TRACE(waitForPage ? "page loaded" : "page loading");
        session.openEditor();
        if (waitForPage)
        {
            ASSERT_TRUE(session.waitForPage());
        }
        session.closeEditor();
        session.removeWindow();
        runFor(300);
        EXPECT_EQ(countXErrors() - xErrorsBefore, 0) << describeLastXError();
        session.restoreWindow();

        session.openEditor();
        EXPECT_TRUE(session.waitForPage());
        session.closeEditor();
    }
    EXPECT_EQ(BrowserViewPool::getStatistics().free, 1);
    EXPECT_EQ(BrowserViewPool::getStatistics().inUse, 0);
}

// The processor counts its editors; closing one, even before its page has loaded, unregisters it
// from the engine (audio and parameter changes go on without it) and gives its browser view back
// for the next editor: no thread and no child process beyond those of the first open.
TEST_F(EditorComponent, EditorCountAndCleanClose)
{
    AudioPump audio(session.processor());
    auto& processor = session.processor();

    // A first open and close, so that the framework's lazily made threads and the pool's browser
    // view exist before counting.
    session.openEditor();
    ASSERT_TRUE(session.waitForPage());
    session.closeEditor();
    const int children = countChildProcesses();
    const int threads = countThreads();
    const auto threadNames = describeThreads();
    const int viewsMade = BrowserViewPool::getStatistics().made;

    for (const bool waitForPage : { true, false })
    {
        SCOPED_TRACE(waitForPage ? "closed after the page loaded" : "closed while the page loads");
        EXPECT_EQ(processor.numEditors.load(), 0);
        session.openEditor();
        EXPECT_EQ(processor.numEditors.load(), 1);
        EXPECT_EQ(processor.getActiveEditor(), session.editor());
        if (waitForPage)
        {
            ASSERT_TRUE(session.waitForPage());
        }
        session.closeEditor();

        EXPECT_EQ(processor.numEditors.load(), 0);
        EXPECT_EQ(processor.getActiveEditor(), nullptr);
        EXPECT_EQ(BrowserViewPool::getStatistics().made, viewsMade);
        EXPECT_EQ(countChildProcesses(), children);
        // (A thread of the framework's own or of a version check may end meanwhile; none may be left over.)
        EXPECT_TRUE(runUntil([&] { return countThreads() <= threads; }, 30000))
            << "threads before: " << threadNames << "; now: " << describeThreads();

        // Parameter changes after the close reach the host's side only.
        for (float value : { 1.0f, 0.0f, 0.5f })
        {
            session.parameter(1).setValueNotifyingHost(value);
            EXPECT_TRUE(runUntil([&] { return session.engineValue(1) == value * 2.0f; }, 30000));
        }
        const auto blocks = audio.blocksProcessed();
        EXPECT_TRUE(runUntil([&] { return audio.blocksProcessed() > blocks + 10; }, 30000));
    }
}
