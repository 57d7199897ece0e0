// The page in the real browser view, driven through its own scripts: what a user clicks reaches
// the processor, what the host changes reaches the page, the title fits, the update notice shows
// for a newer version only.

#include "EditorHost.h"
#include "PageScripts.h"

#include <gtest/gtest.h>

using namespace editorhost;
namespace ps = pagescripts;

namespace
{
constexpr int bypassIndex = 0, sphereIndex = 1, contourIndex = 2;

class EditorPage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        xErrorsBefore = countXErrors();
        audio = std::make_unique<AudioPump>(session.processor());
    }

    void TearDown() override
    {
        session.closeEditor();
        audio.reset();
        EXPECT_EQ(countXErrors() - xErrorsBefore, 0) << describeLastXError();
    }

    // Opens the editor, waits for its page and installs the test helpers in it.
    void openPage()
    {
        session.openEditor();
        ASSERT_TRUE(session.waitForPage());
        ASSERT_TRUE(evaluate(session.view(), ps::installHelpers).has_value());
    }

    bool pageShows(const juce::String& script) { return waitForScript(session.view(), script); }

    // A host's automation: the normalised value, as the host sends it.
    void automate(int index, float normalised) { session.parameter(index).setValueNotifyingHost(normalised); }

    bool engineReaches(int index, double value)
    {
        return runUntil([&] { return session.engineValue(index) == value; }, 30000);
    }

    juce::var pageValue(const juce::String& expression)
    {
        return evaluateJson(session.view(), "JSON.stringify(" + expression + ")");
    }

    // Sets the editor's height through the page's own setting (0: the default size, 1: the
    // smallest, 100000: the largest); true once the editor and the page's window have that size.
    bool setHeightThroughThePage(int requestedHeight)
    {
        if (!evaluate(session.view(),
                      ps::call(session.view(), "setSettingValue", "['ui_h', " + juce::String(requestedHeight) + "]"))
                 .has_value())
            return false;
        auto& editor = *session.editor();
        const int expectedHeight = requestedHeight == 0   ? CustomAudioEditor::defaultHeight
                                   : requestedHeight == 1 ? CustomAudioEditor::minHeight
                                                          : CustomAudioEditor::maxHeight;
        return runUntil([&] { return editor.getHeight() == expectedHeight; }, 30000)
               && pageShows("window.innerWidth === " + juce::String(editor.getWidth())
                            + " && window.innerHeight === " + juce::String(editor.getHeight()));
    }

    PluginSession session;
    std::unique_ptr<AudioPump> audio;
    int xErrorsBefore = 0;
};
} // namespace

TEST_F(EditorPage, ClicksSetTheProcessorsParameters)
{
    openPage();
    for (const auto& [group, index] : { std::pair<const char*, int> { "sphere", sphereIndex },
                                        std::pair<const char*, int> { "contour", contourIndex } })
        for (int value : { 2, 0, 1 })
        {
            SCOPED_TRACE(juce::String(group) + " " + juce::String(value));
            ASSERT_TRUE(evaluate(session.view(), ps::buttonClick(ps::groupButton(group, value))).has_value());
            EXPECT_TRUE(engineReaches(index, value));
            EXPECT_FLOAT_EQ(session.parameter(index).getValue(), static_cast<float>(value) / 2.0f);
            EXPECT_TRUE(pageShows(ps::shows(group, value, "1")));
        }

    // The bypass switch sends 1 for on: the host's switch reads fully on, not half-way.
    ASSERT_TRUE(evaluate(session.view(), ps::buttonClick("#button_bypass")).has_value());
    EXPECT_TRUE(engineReaches(bypassIndex, 1.0));
    EXPECT_EQ(session.parameter(bypassIndex).getValue(), 1.0f);
    EXPECT_TRUE(pageShows("qmvTest.bypassed()"));
    ASSERT_TRUE(evaluate(session.view(), ps::buttonClick("#button_bypass")).has_value());
    EXPECT_TRUE(engineReaches(bypassIndex, 0.0));
    EXPECT_EQ(session.parameter(bypassIndex).getValue(), 0.0f);
    EXPECT_TRUE(pageShows("!qmvTest.bypassed()"));
}

// The selected button of each group glows: the group is a stacking context of its own, so the
// glow (z-index -1) lies above the group's plate, and it is fully opaque (a quarter while bypassed).
TEST_F(EditorPage, HostChangesSelectAndLightTheButtons)
{
    openPage();
    for (int value : { 0, 2, 1 })
    {
        SCOPED_TRACE(value);
        automate(sphereIndex, static_cast<float>(value) / 2.0f);
        automate(contourIndex, static_cast<float>(2 - value) / 2.0f);
        EXPECT_TRUE(pageShows(ps::shows("sphere", value, "1")));
        EXPECT_TRUE(pageShows(ps::shows("contour", 2 - value, "1")));
    }

    for (const char* group : { "sphere", "contour" })
    {
        const auto state = pageValue("qmvTest.group('" + juce::String(group) + "')");
        EXPECT_EQ(state["position"].toString(), "relative") << group;
        EXPECT_EQ(state["zIndex"].toString(), "0") << group;
        for (const auto& button : *state["buttons"].getArray())
            EXPECT_EQ(button["glowZ"].toString(), "-1") << group;
    }

    automate(bypassIndex, 1.0f);
    EXPECT_TRUE(pageShows("qmvTest.bypassed()"));
    EXPECT_TRUE(pageShows(ps::shows("sphere", 1, "0.25")));
    EXPECT_TRUE(pageShows(ps::shows("contour", 1, "0.25")));
    automate(bypassIndex, 0.0f);
    EXPECT_TRUE(pageShows("!qmvTest.bypassed()"));
    EXPECT_TRUE(pageShows(ps::shows("sphere", 1, "1")));
}

TEST_F(EditorPage, SettingsBeforeOpeningAndRestoredStatesShow)
{
    // Set while the editor is closed: the page shows them when it loads.
    automate(sphereIndex, 1.0f);
    automate(contourIndex, 0.0f);
    ASSERT_TRUE(engineReaches(sphereIndex, 2.0) && engineReaches(contourIndex, 0.0));
    openPage();
    EXPECT_TRUE(pageShows(ps::shows("sphere", 2, "1")));
    EXPECT_TRUE(pageShows(ps::shows("contour", 0, "1")));

    automate(bypassIndex, 1.0f);
    ASSERT_TRUE(engineReaches(bypassIndex, 1.0));
    // The patch takes the change at its next block; the state is saved after that.
    const auto blocks = audio->blocksProcessed();
    ASSERT_TRUE(runUntil([&] { return audio->blocksProcessed() > blocks + 2; }, 30000));
    juce::MemoryBlock saved;
    session.processor().getStateInformation(saved);
    const auto patcher = juce::JSON::parse(juce::JSON::parse(saved.toString())["patcher"].toString());
    ASSERT_EQ(static_cast<int>(patcher["bypass"]["value"]), 1);
    ASSERT_EQ(static_cast<int>(patcher["SPHERE"]["value"]), 2);
    ASSERT_EQ(static_cast<int>(patcher["CONTOUR"]["value"]), 0);

    automate(sphereIndex, 0.0f);
    automate(contourIndex, 1.0f);
    automate(bypassIndex, 0.0f);
    EXPECT_TRUE(
        pageShows(ps::shows("sphere", 0, "1") + " && " + ps::shows("contour", 2, "1") + " && !qmvTest.bypassed()"));

    // A host restoring its project while the editor is open.
    session.processor().setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    EXPECT_TRUE(pageShows("qmvTest.bypassed()"));
    EXPECT_TRUE(pageShows(ps::shows("sphere", 2, "0.25")));
    EXPECT_TRUE(pageShows(ps::shows("contour", 0, "0.25")));
}

// The title's two lines, in the embedded font, stay inside the title's box at the editor's
// smallest, default and largest sizes.
TEST_F(EditorPage, TitleFitsItsBoxInTheEmbeddedFont)
{
    openPage();
    // SPHERE 1 (two bars) and CONTOUR 2 (three bars), as a user would leave them.
    ASSERT_TRUE(evaluate(session.view(), ps::buttonClick(ps::groupButton("sphere", 1))).has_value());
    ASSERT_TRUE(evaluate(session.view(), ps::buttonClick(ps::groupButton("contour", 2))).has_value());
    ASSERT_TRUE(pageShows("qmvTest.title().fontFaces.join() === 'loaded'"));

    const auto screenshots = juce::SystemStats::getEnvironmentVariable("QMV_EDITOR_SCREENSHOTS", {});
    for (const int requestedHeight : { 0, 1, 100000 })
    {
        SCOPED_TRACE(requestedHeight);
        ASSERT_TRUE(setHeightThroughThePage(requestedHeight));
        auto& editor = *session.editor();
        ASSERT_TRUE(pageShows(ps::shows("sphere", 1, "1") + " && " + ps::shows("contour", 2, "1")));

        const auto title = pageValue("qmvTest.title()");
        EXPECT_EQ(title["family"].toString().removeCharacters("\"'"), "coolvetica, sans-serif");
        const auto& box = title["box"];
        // The title's steel texture fills only its box: every glyph must lie inside it.
        for (const char* line : { "quillmarsh", "vorrant" })
        {
            const auto& ink = title[line];
            const auto where = juce::String(line) + " at " + juce::String(editor.getWidth()) + " px";
            EXPECT_GE(static_cast<double>(ink["left"]), static_cast<double>(box["left"])) << where;
            EXPECT_LE(static_cast<double>(ink["right"]), static_cast<double>(box["right"])) << where;
            EXPECT_GE(static_cast<double>(ink["top"]), static_cast<double>(box["top"])) << where;
            EXPECT_LE(static_cast<double>(ink["bottom"]), static_cast<double>(box["bottom"])) << where;
            const double inkWidth = static_cast<double>(ink["right"]) - static_cast<double>(ink["left"]);
            const double boxWidth = static_cast<double>(box["right"]) - static_cast<double>(box["left"]);
            RecordProperty(std::string(line) + "_width_at_" + std::to_string(editor.getWidth()),
                           juce::String(inkWidth / boxWidth, 3).toStdString());
        }

        if (screenshots.isNotEmpty() && requestedHeight != 1)
        {
            runFor(500);
            const auto file = juce::File(screenshots)
                                  .getChildFile("editor_" + juce::String(editor.getWidth()) + "x"
                                                + juce::String(editor.getHeight()) + ".png");
            EXPECT_TRUE(saveScreenshot(session.window().getScreenBounds(), file)) << file.getFullPathName();
        }
    }
}

// The version check's answer, from a server on 127.0.0.1, shows the update notice only for a
// newer version. The server holds its answer until the test listens for it.
TEST_F(EditorPage, UpdateNoticeOnlyForANewerVersion)
{
    struct Case
    {
        const char* name;
        juce::String reply;
        bool shown;
    };
    const Case cases[] = {
        { "newer", versionReply("1.0.4", 1800000000), true },
        { "same version, newer build time", versionReply("1.0.3", 1900000000), false },
        { "other version, older build time", versionReply("1.0.2", 1700000000), false },
        { "not JSON", "<html>Service Unavailable</html>", false },
        { "status not success", R"({"status":"error","data":{"version":"1.0.4","timestamp":1800000000}})", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto& server = session.server();
        const int requestsBefore = server.getRequests().size();
        server.hold();
        server.setReply(200, c.reply);
        openPage();
        ASSERT_TRUE(server.waitForRequests(requestsBefore + 1, 60000));
        EXPECT_TRUE(server.getRequests()[requestsBefore].startsWith("GET /v01/versioncheck.php?p=QMV&v=1.0.3.5 "));
        server.release();

        ASSERT_TRUE(pageShows("qmvTest.events['juce::versioncheck'] === 1"));
        EXPECT_EQ(pageValue("qmvTest.versionPayloads[0]").toString(), c.reply);
        EXPECT_EQ(static_cast<bool>(pageValue("document.body.classList.contains('outdated')")), c.shown);
        EXPECT_EQ(pageValue("getComputedStyle(document.getElementById('notification_update')).display").toString(),
                  c.shown ? "block" : "none");
        if (c.shown)
        {
            EXPECT_EQ(pageValue("document.querySelector('.field_latestProductVersion').textContent").toString(),
                      "1.0.4");
        }
        session.closeEditor();
    }
}

namespace
{
// Where an element's middle is on the screen.
juce::Point<int> screenCentre(PluginSession& session, const juce::String& selector)
{
    const auto box = evaluateJson(session.view(), "JSON.stringify((() => { const r = document.querySelector('"
                                                      + selector
                                                      + "').getBoundingClientRect(); return [r.left + r.width / 2, "
                                                        "r.top + r.height / 2]; })())");
    return session.view().getScreenPosition()
           + juce::Point<int>(juce::roundToInt(static_cast<double>(box[0])), juce::roundToInt(static_cast<double>(box[1])));
}

// Moves the pointer there in a few steps, as a hand does, letting the page see each.
void glideTo(juce::Point<int> from, juce::Point<int> to)
{
    constexpr int steps = 8;
    for (int i = 1; i <= steps; ++i)
    {
        pointer::moveTo(from + (to - from) * i / steps);
        runFor(15);
    }
}
} // namespace

// A press that ends outside the button it began on is no click: pressed on SPHERE II and released on
// SPHERE III (real pointer input), SPHERE keeps its value, and neither button stays drawn pressed
// (the inset shadow of a pressed, unselected button). The same input released on the button it
// pressed is a click.
TEST_F(EditorPage, PressReleasedOnAnotherButtonNeitherClicksNorStaysPressed)
{
    openPage();
    automate(sphereIndex, 0.0f);
    ASSERT_TRUE(engineReaches(sphereIndex, 0.0));
    ASSERT_TRUE(pageShows(ps::shows("sphere", 0, "1")));

    const auto second = ps::groupButton("sphere", 1), third = ps::groupButton("sphere", 2);
    const auto pressedLook = [this](const juce::String& selector) {
        return "getComputedStyle(document.querySelector('" + selector + "')).boxShadow";
    };
    const auto secondCentre = screenCentre(session, second), thirdCentre = screenCentre(session, third);
    ASSERT_EQ(pageValue(pressedLook(second)).toString(), "none");

    pointer::moveTo(secondCentre);
    runFor(50);
    pointer::pressLeft();
    ASSERT_TRUE(pageShows(pressedLook(second) + ".startsWith('rgba(0, 0, 0, 0.6) 0px 4px 12px 0px inset')"))
        << pageValue(pressedLook(second)).toString();
    glideTo(secondCentre, thirdCentre);
    EXPECT_TRUE(pageShows(pressedLook(second) + " === 'none'")) << "still drawn pressed with the pointer outside";
    pointer::releaseLeft();

    // Time for a click to reach the processor, had there been one.
    const auto blocks = audio->blocksProcessed();
    ASSERT_TRUE(runUntil([&] { return audio->blocksProcessed() > blocks + 20; }, 30000));
    EXPECT_EQ(session.engineValue(sphereIndex), 0.0);
    EXPECT_TRUE(pageShows(ps::shows("sphere", 0, "1")));
    for (const auto& button : { second, third })
        EXPECT_EQ(pageValue(pressedLook(button)).toString(), "none") << button;
    EXPECT_EQ(static_cast<int>(pageValue("document.querySelectorAll('.pressed').length")), 0);

    pointer::pressLeft();
    runFor(50);
    pointer::releaseLeft();
    EXPECT_TRUE(engineReaches(sphereIndex, 2.0));
    EXPECT_TRUE(pageShows(ps::shows("sphere", 2, "1")));
}

// The about dialog and the update notice scale with the editor like the rest of the page: at the
// smallest (600 x 154), the default and the largest size (1919 x 493) the dialog's box and its
// close control lie inside the window, and both keep their share of the window.
TEST_F(EditorPage, OverlaysScaleWithTheEditorAndFitIt)
{
    openPage();
    ASSERT_TRUE(evaluate(session.view(), ps::buttonClick("#context_about")).has_value());
    ASSERT_TRUE(evaluate(session.view(), "document.body.classList.add('outdated'); true").has_value());
    const auto box = [this](const juce::String& selector) {
        return pageValue("(() => { const r = document.querySelector('" + selector
                         + "').getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: "
                           "r.bottom, width: r.width, height: r.height }; })()");
    };

    std::optional<double> dialogShare, noticeShare;
    for (const int requestedHeight : { 1, 0, 100000 })
    {
        ASSERT_TRUE(setHeightThroughThePage(requestedHeight));
        auto& editor = *session.editor();
        const auto where = juce::String(editor.getWidth()) + " x " + juce::String(editor.getHeight());
        const double width = editor.getWidth(), height = editor.getHeight();

        for (const char* selector : { "#dialog_content", "#dialog_content .close", "#notification_update" })
        {
            const auto b = box(selector);
            EXPECT_GE(static_cast<double>(b["left"]), 0.0) << selector << " at " << where;
            EXPECT_GE(static_cast<double>(b["top"]), 0.0) << selector << " at " << where;
            EXPECT_LE(static_cast<double>(b["right"]), width) << selector << " at " << where;
            EXPECT_LE(static_cast<double>(b["bottom"]), height) << selector << " at " << where;
            RecordProperty(std::string(selector) + " at " + where.toStdString(),
                           juce::JSON::toString(b, true).toStdString());
        }

        // The same share of the window's height at every size, within a pixel.
        const double dialog = static_cast<double>(box("#dialog_content")["height"]) / height;
        const double notice = static_cast<double>(box("#notification_update")["height"]) / height;
        EXPECT_NEAR(dialog, dialogShare.value_or(dialog), 1.0 / CustomAudioEditor::minHeight) << where;
        EXPECT_NEAR(notice, noticeShare.value_or(notice), 1.0 / CustomAudioEditor::minHeight) << where;
        dialogShare = dialog;
        noticeShare = notice;
    }
}

namespace
{
// A stand-in for the desktop's opener, first on PATH while it lives: it only writes down its
// arguments, so no browser starts and nothing leaves the machine.
class StubUrlOpener
{
public:
    StubUrlOpener() : folder(juce::File::createTempFile(".bin")), record(folder.getChildFile("opened.txt"))
    {
        folder.createDirectory();
        const auto opener = folder.getChildFile("xdg-open");
        opener.replaceWithText("#!/bin/sh\necho \"$@\" >> '" + record.getFullPathName() + "'\n", false, false, "\n");
        opener.setExecutePermission(true);
        savedPath = juce::SystemStats::getEnvironmentVariable("PATH", {});
        setenv("PATH", (folder.getFullPathName() + ":" + savedPath).toRawUTF8(), 1);
    }

    ~StubUrlOpener()
    {
        setenv("PATH", savedPath.toRawUTF8(), 1);
        folder.deleteRecursively();
    }

    juce::StringArray opened() const { return juce::StringArray::fromLines(record.loadFileAsString().trim()); }

private:
    juce::File folder, record;
    juce::String savedPath;
};
} // namespace

// A click on the update notice opens the store page through the desktop's opener, which the
// plug-in starts and reaps itself: at most one opening in 2 s however fast the clicks come, and no
// defunct process in the host.
TEST_F(EditorPage, UpdateNoticeOpensTheStorePageAtMostEveryTwoSeconds)
{
    StubUrlOpener opener;
    session.processor().versionCheckReceived(versionReply("1.0.4", 1800000000));
    openPage();
    ASSERT_TRUE(pageShows("getComputedStyle(document.getElementById('notification_update')).display === 'block'"));
    const int children = countChildProcesses();

    const auto clickBurst = [this] {
        for (int i = 0; i < 10; ++i)
            ASSERT_TRUE(evaluate(session.view(), ps::buttonClick("#notification_update")).has_value());
    };
    const auto start = juce::Time::getMillisecondCounterHiRes();
    clickBurst();
    ASSERT_TRUE(runUntil([&] { return opener.opened().size() == 1; }, 30000));
    // The burst itself took less than the interval: none of its other clicks opened anything.
    const bool burstWithinInterval = juce::Time::getMillisecondCounterHiRes() - start < 1500.0;
    runFor(2100);
    if (burstWithinInterval)
    {
        EXPECT_EQ(opener.opened().size(), 1);
    }
    clickBurst();
    ASSERT_TRUE(runUntil([&] { return opener.opened().size() >= 2; }, 30000)) << opener.opened().size();
    runFor(500);
    EXPECT_LE(opener.opened().size(), 3);
    for (const auto& line : opener.opened())
        EXPECT_EQ(line, PageBridge::productUrl);
    EXPECT_TRUE(runUntil([&] { return countChildProcesses() == children; }, 30000))
        << countChildProcesses() << " child processes, " << children << " before the clicks";
    EXPECT_EQ(countDefunctChildProcesses(), 0);
}
