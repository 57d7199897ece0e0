// The built VST3's editor, with its real browser view, in a plug-in window as a framework-based
// Linux host makes it: a document window with the system's title bar and border, under a window
// manager (openbox), the plug-in loaded through the SDK's module loader and its descriptors and
// timers served by the host's own message loop. The host passes the sizes hosts pass while an
// editor opens and settles (0 x 0, below the minimum, its own echo of the clamped size, a size a
// few pixels off, asked of the view's size constraint first or set as they are): the height saved
// with the instance stays the user's, and the editor comes back to it. The user drags the window's
// border and the editor's resize corner with the mouse (real input through XTest): each final size
// is saved, and a reopened editor and a new instance restored from the save come up at it.
#include "Vst3SdkHost.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <public.sdk/source/vst/hosting/hostclasses.h>

#include <pluginterfaces/gui/iplugview.h>

#include <gtest/gtest.h>

#include "support/MessageLoop.h"
#include "support/Unavailable.h"
#include "support/WindowManagerAtoms.h"

// After the framework and GoogleTest: Xlib's macros (None, Bool) would rename their types.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace
{

using namespace Steinberg;
using namespace std::chrono_literals;
using qmvtest::runMessageLoopFor;
using qmvtest::runMessageLoopUntil;

constexpr double aspectRatio = 627.0 / 161.0;

int widthFor(int height)
{
    return static_cast<int>(height * aspectRatio);
}

//==============================================================================
// The host.

// The plug-in's descriptors and timers, served by the host's message loop (the framework's), as a
// framework-based host offers its run loop to plug-ins on Linux.
class HostRunLoop : public Linux::IRunLoop
{
public:
    tresult PLUGIN_API registerEventHandler(Linux::IEventHandler* handler, Linux::FileDescriptor fd) override
    {
        handlers.push_back({ handler, fd });
        juce::LinuxEventLoop::registerFdCallback(fd, [this, handler](int ready) {
            // Only while it is registered: an earlier callback of the same round may have removed it.
            if (std::find(handlers.begin(), handlers.end(), Handler { handler, ready }) != handlers.end())
                handler->onFDIsSet(ready);
        });
        return kResultTrue;
    }
    tresult PLUGIN_API unregisterEventHandler(Linux::IEventHandler* handler) override
    {
        for (auto it = handlers.begin(); it != handlers.end();)
            if (it->handler == handler)
            {
                juce::LinuxEventLoop::unregisterFdCallback(it->fd);
                it = handlers.erase(it);
            }
            else
                ++it;
        return kResultTrue;
    }
    tresult PLUGIN_API registerTimer(Linux::ITimerHandler* handler, Linux::TimerInterval milliseconds) override
    {
        timers.push_back(std::make_unique<HandlerTimer>(handler));
        timers.back()->startTimer(static_cast<int>(milliseconds));
        return kResultTrue;
    }
    tresult PLUGIN_API unregisterTimer(Linux::ITimerHandler* handler) override
    {
        for (auto& timer : timers)
            if (timer != nullptr && timer->handler == handler)
            {
                timer->stopTimer();
                // Not deleted here: the call may come from that timer's own callback.
                juce::MessageManager::callAsync([ended = std::shared_ptr<HandlerTimer>(std::move(timer))] {});
            }
        timers.erase(std::remove(timers.begin(), timers.end(), nullptr), timers.end());
        return kResultTrue;
    }
    tresult PLUGIN_API queryInterface(const TUID, void** object) override
    {
        *object = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }

private:
    struct Handler
    {
        Linux::IEventHandler* handler;
        int fd;
        bool operator==(const Handler& other) const { return handler == other.handler && fd == other.fd; }
    };
    struct HandlerTimer : juce::Timer
    {
        explicit HandlerTimer(Linux::ITimerHandler* h) : handler(h) {}
        void timerCallback() override { handler->onTimer(); }
        Linux::ITimerHandler* handler;
    };
    std::vector<Handler> handlers;
    std::vector<std::unique_ptr<HandlerTimer>> timers;
};

HostRunLoop& runLoop()
{
    static HostRunLoop loop;
    return loop;
}

qmvvst3::ContextWithRunLoop& hostContext()
{
    static qmvvst3::ContextWithRunLoop context(runLoop());
    return context;
}

// The host's plug-in window: the system's title bar and border, resizable when the view is, the
// view embedded in it. A size the window takes (the user's border, the window manager) is asked of
// the view's size constraint and then applied, as the framework's own hosting does; a size the
// view asks for is applied and confirmed with onSize.
class PluginWindow : public juce::DocumentWindow, public IPlugFrame
{
public:
    explicit PluginWindow(IPtr<IPlugView> viewToShow)
        : juce::DocumentWindow("Quillmarsh Vorrant", juce::Colours::black, 0, true), view(std::move(viewToShow))
    {
        setUsingNativeTitleBar(true);
        view->setFrame(this);
        ViewRect size {};
        view->getSize(&size);
        openedAt = { size.getWidth(), size.getHeight() };
        content.setSize(size.getWidth(), size.getHeight());
        content.addAndMakeVisible(embed);
        embed.setBounds(content.getLocalBounds());
        setContentNonOwned(&content, true);
        setResizable(view->canResize() == kResultTrue, false);
        setTopLeftPosition(60, 60);
        setVisible(true);
        attached = view->attached(reinterpret_cast<void*>(embed.getHostWindowID()), kPlatformTypeX11EmbedWindowID)
                   == kResultTrue;
    }

    ~PluginWindow() override
    {
        embed.removeClient();
        if (attached)
            view->removed();
        view->setFrame(nullptr);
    }

    bool isAttached() const { return attached; }
    // The size the view asked for when the window opened.
    juce::Rectangle<int> openingSize() const { return openedAt; }
    // The size the host gives the view now.
    juce::Rectangle<int> hostSize() const { return content.getLocalBounds(); }
    unsigned long embeddingWindow() { return embed.getHostWindowID(); }

    // The host passes this size to the view: asked of its size constraint first, or set as it is.
    void pass(int width, int height, bool askFirst)
    {
        ViewRect size { 0, 0, width, height };
        if (askFirst)
            view->checkSizeConstraint(&size);
        apply(size);
        view->onSize(&size);
    }

    tresult PLUGIN_API resizeView(IPlugView* resized, ViewRect* newSize) override
    {
        if (resized != view.get() || newSize == nullptr)
            return kInvalidArgument;
        apply(*newSize);
        ViewRect now { 0, 0, content.getWidth(), content.getHeight() };
        view->onSize(&now);
        return kResultTrue;
    }

    tresult PLUGIN_API queryInterface(const TUID iid, void** object) override
    {
        return qmvvst3::queryFrame(*this, &runLoop(), iid, object);
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }

    void closeButtonPressed() override {}

    // Resizable by the window manager's border (the framework marks a native title bar's window so
    // only on Windows and macOS).
    int getDesktopWindowStyleFlags() const override
    {
        return juce::DocumentWindow::getDesktopWindowStyleFlags() | juce::ComponentPeer::windowIsResizable;
    }

private:
    class Content : public juce::Component
    {
    public:
        explicit Content(PluginWindow& w) : window(w) {}
        void resized() override { window.windowResized(); }

    private:
        PluginWindow& window;
    };

    void apply(const ViewRect& size)
    {
        const juce::ScopedValueSetter<bool> applying(applyingSize, true);
        content.setSize(size.getWidth(), size.getHeight());
        if (!content.getLocalBounds().isEmpty())
            embed.setBounds(content.getLocalBounds());
    }

    // The window's own size changed (the window manager, the user's border).
    void windowResized()
    {
        if (applyingSize || view == nullptr)
            return;
        ViewRect size { 0, 0, content.getWidth(), content.getHeight() };
        view->checkSizeConstraint(&size);
        if (size.getWidth() != content.getWidth() || size.getHeight() != content.getHeight())
            apply(size);
        else if (!content.getLocalBounds().isEmpty())
            embed.setBounds(content.getLocalBounds());
        view->onSize(&size);
    }

    IPtr<IPlugView> view;
    Content content { *this };
    juce::XEmbedComponent embed { true, false };
    juce::Rectangle<int> openedAt;
    bool attached = false, applyingSize = false;
};

// The window manager, on this test's display, started once for the process (a fresh process of
// a round finds it running) and ended with it.
class WindowManager
{
public:
    WindowManager()
    {
        if (isManaging())
            return;
        const char* arguments[] = { "openbox", "--sm-disable", nullptr };
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid, "openbox", &actions, nullptr, const_cast<char* const*>(arguments), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid > 0 && !runMessageLoopUntil([] { return isManaging(); }, 30s))
            stop();
    }
    ~WindowManager() { stop(); }

    // A window manager that runs announces itself on the root window.
    static bool isManaging()
    {
        auto* display = XOpenDisplay(nullptr);
        if (display == nullptr)
            return false;
        const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
        bool managing = false;
        if (check != 0)
        {
            Atom type = 0;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type, &format,
                                   &count, &after, &data)
                    == Success
                && data != nullptr)
            {
                managing = count == 1;
                XFree(data);
            }
        }
        XCloseDisplay(display);
        return managing;
    }

private:
    void stop()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }

    pid_t pid = -1;
};

std::optional<WindowManager> windowManager;

//==============================================================================
// What the test sees: the display as a user's eye and hand.

class Screen
{
public:
    Screen() : display(XOpenDisplay(nullptr)) {}
    ~Screen()
    {
        if (display != nullptr)
            XCloseDisplay(display);
    }
    bool isOpen() const { return display != nullptr; }

    // The size of the plug-in's window inside the host's embedding window: what the user sees.
    juce::Rectangle<int> shownSize(unsigned long embedding) const
    {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        juce::Rectangle<int> size;
        XSync(display, False);
        if (XQueryTree(display, embedding, &root, &parent, &children, &count) != 0 && count > 0)
        {
            XWindowAttributes attributes {};
            if (XGetWindowAttributes(display, children[count - 1], &attributes) != 0)
                size = { attributes.width, attributes.height };
        }
        if (children != nullptr)
            XFree(children);
        return size;
    }

    // Where a window lies on the screen, in root coordinates.
    juce::Rectangle<int> screenArea(unsigned long window) const
    {
        XWindowAttributes attributes {};
        if (XGetWindowAttributes(display, window, &attributes) == 0)
            return {};
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
        return { x, y, attributes.width, attributes.height };
    }

    // The window manager's frame around a window of the host.
    unsigned long frameOf(unsigned long window) const
    {
        for (;;)
        {
            Window root = 0, parent = 0;
            Window* children = nullptr;
            unsigned int count = 0;
            if (XQueryTree(display, window, &root, &parent, &children, &count) == 0)
                return 0;
            if (children != nullptr)
                XFree(children);
            if (parent == root)
                return window;
            window = parent;
        }
    }

    // The colour of one pixel on the screen (0xRRGGBB).
    unsigned long pixelAt(juce::Point<int> position) const
    {
        auto* image = XGetImage(display, DefaultRootWindow(display), position.x, position.y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr)
            return 0;
        const auto pixel = XGetPixel(image, 0, 0) & 0xffffff;
        XDestroyImage(image);
        return pixel;
    }

    // The mouse, as a hand moves it; each step waits until the server has taken it.
    void moveTo(juce::Point<int> position)
    {
        XTestFakeMotionEvent(display, -1, position.x, position.y, CurrentTime);
        XSync(display, False);
    }
    void press()
    {
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        XSync(display, False);
    }
    void release()
    {
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
        XSync(display, False);
    }

private:
    Display* display;
};

//==============================================================================

// One instance of the plug-in and its editor in the host's window.
class HostedEditor
{
public:
    explicit HostedEditor(qmvvst3::Vst3Host& hostToUse) : host(hostToUse) {}

    void open()
    {
        window.reset();
        auto view = owned(host.controller->createView(Vst::ViewType::kEditor));
        ASSERT_NE(view, nullptr);
        window = std::make_unique<PluginWindow>(view);
        ASSERT_TRUE(window->isAttached());
    }
    void close()
    {
        window.reset();
        runMessageLoopFor(20ms);
    }
    PluginWindow& plugInWindow() { return *window; }

private:
    qmvvst3::Vst3Host& host;
    std::unique_ptr<PluginWindow> window;
};

// The editor height in the state the instance saves now (-1 when there is none).
int savedHeight(qmvvst3::Vst3Host& host)
{
    const auto text = host.componentStateText();
    std::smatch match;
    static const std::regex uiHeight("\"ui_h\":\\s*(-?[0-9]+)");
    return std::regex_search(text, match, uiHeight) ? std::stoi(match[1]) : -1;
}

// A saved state of the instance with the editor height replaced.
qmvvst3::Vst3Host::Preset savedWithHeight(qmvvst3::Vst3Host& host, int height)
{
    auto preset = host.save();
    const std::string text(preset.component->getData(), static_cast<size_t>(preset.component->getSize()));
    static const std::regex uiHeight("\"ui_h\":\\s*-?[0-9]+");
    const auto changed = std::regex_replace(text, uiHeight, "\"ui_h\":" + std::to_string(height),
                                            std::regex_constants::format_first_only);
    qmvvst3::Vst3Host::Preset result;
    result.component->write(const_cast<char*>(changed.data()), static_cast<int32>(changed.size()), nullptr);
    preset.controller->seek(0, IBStream::kIBSeekSet, nullptr);
    result.controller->write(preset.controller->getData(), static_cast<int32>(preset.controller->getSize()), nullptr);
    return result;
}

// The page's resize corner shows its marks (the page has loaded, shows this editor, and the
// corner lies above everything) at the editor's bottom right.
constexpr unsigned long cornerMarkColour = 0x8e8f8f;

class HostEditorSize : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!screen.isOpen())
            QMV_UNAVAILABLE_HERE("no display (run it through run_with_display.sh)");
        else if (!windowManager.has_value())
            windowManager.emplace();
        ready = screen.isOpen() && WindowManager::isManaging();
        if (screen.isOpen() && !ready)
            QMV_UNAVAILABLE_HERE("no window manager: openbox did not start (scripts/setup installs openbox)");
    }

    // Until the host's size and the plug-in's shown size are both this size.
    bool waitUntilShownAt(HostedEditor& editor, juce::Rectangle<int> size, std::chrono::milliseconds timeout = 30s)
    {
        auto& window = editor.plugInWindow();
        return runMessageLoopUntil(
            [&] { return window.hostSize() == size && screen.shownSize(window.embeddingWindow()) == size; }, timeout);
    }

    // Until the page shows in the editor (its background is not the black of the empty editor).
    bool waitForPage(HostedEditor& editor, std::chrono::milliseconds timeout = 60s)
    {
        return runMessageLoopUntil(
            [&] {
                const auto area = screen.screenArea(editor.plugInWindow().embeddingWindow());
                return !area.isEmpty() && screen.pixelAt({ area.getX() + 4, area.getCentreY() }) != 0;
            },
            timeout);
    }

    // Until the page's resize corner shows at the editor's bottom right.
    bool waitForCorner(HostedEditor& editor, std::chrono::milliseconds timeout = 60s)
    {
        return runMessageLoopUntil(
            [&] { return screen.pixelAt(cornerPoint(editor)) == cornerMarkColour; }, timeout);
    }

    juce::Point<int> cornerPoint(HostedEditor& editor)
    {
        const auto area = screen.screenArea(editor.plugInWindow().embeddingWindow());
        return { area.getRight() - 3, area.getBottom() - 3 };
    }

    // A drag with the left button from one point by an offset, in steps, as a hand makes it.
    void drag(juce::Point<int> from, juce::Point<int> by)
    {
        screen.moveTo(from);
        runMessageLoopFor(50ms);
        screen.press();
        constexpr int steps = 8;
        for (int step = 1; step <= steps; ++step)
        {
            runMessageLoopFor(40ms);
            screen.moveTo(from + by * step / steps);
        }
        // Held until what the last move made has come through (the host's and the shown size
        // unchanged over 300 ms), as a hand rests before letting go.
        auto last = std::make_pair(juce::Rectangle<int>(), juce::Rectangle<int>());
        int still = 0;
        runMessageLoopUntil(
            [&] {
                runMessageLoopFor(100ms);
                auto& window = editorBeingDragged->plugInWindow();
                const auto now = std::make_pair(window.hostSize(), screen.shownSize(window.embeddingWindow()));
                still = now == last && now.first == now.second ? still + 1 : 0;
                last = now;
                return still >= 3;
            },
            30s);
        screen.release();
    }

    HostedEditor* editorBeingDragged = nullptr;

    Screen screen;
    bool ready = false;
};

} // namespace

// While the editor opens, the host passes sizes no user chose (each case in a fresh window of an
// instance restored with the editor height 300): the saved height stays 300 after every pass and
// once the page has shown, and the editor comes back to 1168 x 300 in the host's window and on
// the screen.
TEST_F(HostEditorSize, HostSizesWhileTheEditorOpensAreNotSaved)
{
    if (!ready)
        return;
    struct Pass
    {
        int width, height;
        bool askFirst;
    };
    struct Case
    {
        const char* name;
        std::vector<Pass> passes;
    };
    const Case cases[] = {
        { "0 x 0 set as it is", { { 0, 0, false } } },
        { "0 x 0 asked first", { { 0, 0, true } } },
        { "below the minimum set as it is", { { 120, 40, false } } },
        { "below the minimum asked first", { { 120, 40, true } } },
        { "0 x 0, then the host's echo of the clamped size", { { 0, 0, true }, { 600, 154, true } } },
        { "the window's frame, 6 px off, asked first", { { 1162, 294, true } } },
        { "the window's frame, 6 px off, set as it is", { { 1162, 294, false } } },
        { "all of them in a row",
          { { 0, 0, false }, { 600, 154, true }, { 120, 40, true }, { 600, 154, false }, { 1162, 294, true } } },
    };
    constexpr int rounds = 2;
    const juce::Rectangle<int> users { widthFor(300), 300 };
    int passes = 0, savedChanged = 0, opens = 0, cameBack = 0;
    for (int round = 0; round < rounds; ++round)
        for (const auto& c : cases)
        {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            qmvvst3::Vst3Host host { qmvvst3::Vst3Host::Start::prepared, &hostContext() };
            {
                qmvvst3::Vst3Host source { qmvvst3::Vst3Host::Start::prepared, &hostContext() };
                auto preset = savedWithHeight(source, 300);
                host.load(preset);
            }
            ASSERT_EQ(savedHeight(host), 300);
            HostedEditor editor(host);
            editor.open();
            EXPECT_EQ(editor.plugInWindow().openingSize(), users);
            for (const auto& pass : c.passes)
            {
                editor.plugInWindow().pass(pass.width, pass.height, pass.askFirst);
                ++passes;
                const int saved = savedHeight(host);
                EXPECT_EQ(saved, 300) << "after " << pass.width << " x " << pass.height;
                savedChanged += saved != 300 ? 1 : 0;
            }
            ++opens;
            const bool back = waitUntilShownAt(editor, users);
            cameBack += back ? 1 : 0;
            EXPECT_TRUE(back) << "host " << editor.plugInWindow().hostSize().toString() << ", shown "
                              << screen.shownSize(editor.plugInWindow().embeddingWindow()).toString();
            EXPECT_TRUE(waitForPage(editor)) << "the page did not show";
            EXPECT_EQ(savedHeight(host), 300) << "once the page has shown";
            editor.close();
            EXPECT_EQ(savedHeight(host), 300) << "after the close";
        }
    std::cout << "[ counts ] saved height changed after " << savedChanged << " of " << passes
              << " host passes; the editor came back to the saved size in " << cameBack << " of " << opens
              << " opens" << std::endl;
}

// The user drags the host window's border, and then the editor's own resize corner: each final
// size is saved, a reopened editor comes up at it, and so does a new instance restored from the
// saved state.
TEST_F(HostEditorSize, TheUsersDragsAreSavedAndComeBack)
{
    if (!ready)
        return;
    qmvvst3::Vst3Host host { qmvvst3::Vst3Host::Start::prepared, &hostContext() };
    HostedEditor editor(host);
    editor.open();
    const juce::Rectangle<int> opened { widthFor(205), 205 };
    ASSERT_TRUE(waitUntilShownAt(editor, opened));
    bool cornerShown = waitForCorner(editor);
    EXPECT_TRUE(cornerShown) << "the page did not show its corner";

    struct Drag
    {
        const char* name;
        bool border;
        juce::Point<int> by;
    };
    const Drag drags[] = {
        { "the window's border", true, { 260, 70 } },
        { "the editor's corner", false, { -120, 40 } },
        { "the window's border, below the minimum", true, { -900, -300 } },
        { "the editor's corner, larger", false, { 200, 110 } },
    };
    int stored = 0;
    editorBeingDragged = &editor;
    for (const auto& d : drags)
    {
        SCOPED_TRACE(d.name);
        auto& window = editor.plugInWindow();
        const auto before = window.hostSize();
        if (!d.border && !cornerShown)
        {
            ADD_FAILURE() << "no corner to drag";
            continue;
        }
        if (d.border)
        {
            const auto frame = screen.screenArea(screen.frameOf(
                reinterpret_cast<unsigned long>(window.getPeer()->getNativeHandle())));
            drag({ frame.getRight() - 2, frame.getBottom() - 2 }, d.by);
        }
        else
            drag(cornerPoint(editor), d.by);
        // Settled: the host's size and the shown size agree and the save holds that height.
        const bool settled = runMessageLoopUntil(
            [&] {
                const auto size = window.hostSize();
                return size != before && screen.shownSize(window.embeddingWindow()) == size
                       && savedHeight(host) == size.getHeight();
            },
            30s);
        EXPECT_TRUE(settled) << "host " << window.hostSize().toString() << ", shown "
                             << screen.shownSize(window.embeddingWindow()).toString() << ", saved "
                             << savedHeight(host);
        runMessageLoopFor(300ms);
        const auto size = window.hostSize();
        EXPECT_EQ(savedHeight(host), size.getHeight());
        EXPECT_LE(std::abs(widthFor(size.getHeight()) - size.getWidth()), 1) << size.toString();
        stored += settled && savedHeight(host) == size.getHeight() ? 1 : 0;

        // Reopened, and in a new instance restored from the save: the same height (the width the
        // height's, to the pixel the limits and rounding allow).
        const auto sameSize = [&](juce::Rectangle<int> opened) {
            return opened.getHeight() == size.getHeight() && std::abs(opened.getWidth() - size.getWidth()) <= 1;
        };
        editor.open();
        const auto reopened = editor.plugInWindow().openingSize();
        EXPECT_TRUE(sameSize(reopened)) << reopened.toString() << " after " << size.toString();
        EXPECT_TRUE(waitUntilShownAt(editor, reopened));
        cornerShown = waitForCorner(editor, cornerShown ? 60s : 5s);
        EXPECT_TRUE(waitForPage(editor));
        EXPECT_EQ(savedHeight(host), size.getHeight());
        // (A size the host window passes meanwhile is shown for a moment, then the saved one again.)
        EXPECT_TRUE(waitUntilShownAt(editor, reopened));
        {
            auto preset = host.save();
            qmvvst3::Vst3Host restored { qmvvst3::Vst3Host::Start::prepared, &hostContext() };
            restored.load(preset);
            HostedEditor other(restored);
            other.open();
            const auto opened = other.plugInWindow().openingSize();
            EXPECT_TRUE(sameSize(opened)) << opened.toString() << " after " << size.toString();
            EXPECT_TRUE(waitUntilShownAt(other, opened));
            EXPECT_TRUE(waitForPage(other));
            EXPECT_EQ(savedHeight(restored), size.getHeight());
            EXPECT_TRUE(waitUntilShownAt(other, opened));
            other.close();
        }
    }
    std::cout << "[ counts ] " << stored << " of " << std::size(drags) << " drags saved" << std::endl;
    editor.close();
}

//==============================================================================
// At length (label manual): the editor reopens at one size throughout.

// 300 open/close cycles of random length (open up to 800 ms, a quarter of them under 50 ms; closed
// up to 400 ms), nobody resizing: every open comes up at the saved size, and so does every editor
// that stays open 400 ms or more; the saved height stays the default's.
TEST_F(HostEditorSize, AtLengthFastOpenCloseCycles)
{
    if (!ready)
        return;
    const char* text = std::getenv("QMV_EDITOR_CYCLES");
    const int cycles = text != nullptr ? std::max(1, std::atoi(text)) : 300;
    qmvvst3::Vst3Host host { qmvvst3::Vst3Host::Start::prepared, &hostContext() };
    HostedEditor editor(host);
    std::mt19937 random(46);
    // The first open of a fresh instance (nothing saved yet) is at the default size, 800 x 205; its
    // height is then saved, and every later open comes at that height's size.
    const juce::Rectangle<int> first { 800, 205 }, expected { widthFor(205), 205 };
    int otherSize = 0, savedChanged = 0, shownElsewhere = 0;
    for (int cycle = 0; cycle < cycles; ++cycle)
    {
        editor.open();
        if (editor.plugInWindow().openingSize() != (cycle == 0 ? first : expected))
            ++otherSize;
        const int openMs = cycle % 4 == 0 ? static_cast<int>(random() % 50) : static_cast<int>(random() % 800);
        runMessageLoopFor(std::chrono::milliseconds(openMs));
        if (openMs >= 400 && editor.plugInWindow().hostSize() != expected)
            ++shownElsewhere;
        editor.close();
        if (savedHeight(host) != 205)
            ++savedChanged;
        runMessageLoopFor(std::chrono::milliseconds(random() % 400));
    }
    std::cout << "[ counts ] " << cycles << " cycles: " << otherSize << " opened at another size, " << shownElsewhere
              << " shown at another size after 400 ms or more, " << savedChanged << " with the saved height changed"
              << std::endl;
    EXPECT_EQ(otherSize, 0);
    EXPECT_EQ(shownElsewhere, 0);
    EXPECT_EQ(savedChanged, 0);
}

// One round in a process of its own (only when the round below starts it): a fresh instance, its
// editor opened until the page shows, closed, reopened. It prints the sizes and the saved height.
TEST_F(HostEditorSize, AtLengthOneRound)
{
    if (std::getenv("QMV_EDITOR_ROUND") == nullptr)
        GTEST_SKIP() << "run by AtLengthFreshProcesses";
    if (!ready)
        return;
    qmvvst3::Vst3Host host { qmvvst3::Vst3Host::Start::prepared, &hostContext() };
    HostedEditor editor(host);
    std::string sizes;
    for (int open = 0; open < 2; ++open)
    {
        editor.open();
        waitForPage(editor);
        runMessageLoopFor(300ms);
        sizes += editor.plugInWindow().openingSize().toString().toStdString() + " / "
                 + editor.plugInWindow().hostSize().toString().toStdString() + "; ";
        editor.close();
    }
    std::cout << "round: " << sizes << "saved " << savedHeight(host) << std::endl;
}

// 20 rounds of open, close and reopen, each in a fresh process: every open at one size, the saved
// height unchanged.
TEST_F(HostEditorSize, AtLengthFreshProcesses)
{
    if (!ready)
        return;
    constexpr int rounds = 20;
    // Opened at the default size (nothing saved yet), shown at the saved height's size once settled,
    // reopened at that size.
    const std::string expected = "round: 0 0 800 205 / 0 0 798 205; 0 0 798 205 / 0 0 798 205; saved 205";
    int differing = 0;
    for (int round = 0; round < rounds; ++round)
    {
        const auto output = std::filesystem::temp_directory_path() / ("qmv_editor_round_" + std::to_string(getpid()));
        const std::string command = "QMV_EDITOR_ROUND=1 '" + std::filesystem::read_symlink("/proc/self/exe").string()
                                    + "' --gtest_filter=HostEditorSize.AtLengthOneRound > '" + output.string()
                                    + "' 2>&1";
        const int status = std::system(command.c_str());
        std::ifstream in(output);
        std::string line, found;
        while (std::getline(in, line))
            if (line.rfind("round: ", 0) == 0)
                found = line;
        std::filesystem::remove(output);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(found, expected) << "round " << round;
        differing += found != expected ? 1 : 0;
    }
    std::cout << "[ counts ] " << differing << " of " << rounds << " fresh processes opened or kept another size"
              << std::endl;
}

// The test's eye asks for pixels off the screen and for windows gone meanwhile (the calls then
// answer nothing): errors on its connections, which no handler of the frameworks' claims and which
// reach the handler installed first, as a host's toolkit installs its own.
int ignoreXError(Display*, XErrorEvent*)
{
    return 0;
}

int main(int argc, char** argv)
{
    XSetErrorHandler(ignoreXError);
    ::testing::InitGoogleTest(&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    const int result = RUN_ALL_TESTS();
    windowManager.reset();
    std::cout << std::flush;
    // The framework's and the plug-in module's static destructors are not the subject here.
    std::_Exit(result);
}
