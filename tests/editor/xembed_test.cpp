// The framework's X embedding (what holds the browser view's window) deleted while its answer to
// a resize of the embedded window is still queued. Run with freed memory overwritten
// (GLIBC_TUNABLES: no thread cache, perturbed frees; see tests/editor/CMakeLists.txt): an answer
// that ran on the deleted embedding would crash or make X errors.
// GoogleTest before the X headers, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_extra/juce_gui_extra.h>

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "support/MessageLoop.h"
#include "support/WindowManagerAtoms.h"

namespace juce
{
// What the framework's window system calls with each X event of a window that embeds another.
bool juce_handleXEmbedEvent(ComponentPeer*, void*);
} // namespace juce

namespace
{
using qmvtest::runMessageLoopFor;

std::atomic<int> xErrors { 0 };

int countingXErrorHandler(::Display*, XErrorEvent*)
{
    ++xErrors;
    return 0;
}

int syncedXErrors()
{
    juce::X11Symbols::getInstance()->xSync(juce::XWindowSystem::getInstance()->getDisplay(), False);
    return xErrors.load();
}
} // namespace

// The embedded window (made on a connection of its own, as the browser's helper process makes
// it) reports a resize; the embedding is deleted before the message loop runs again. Nothing of
// the embedding may run after: no crash, no X error.
TEST(XEmbed, AResizeAnsweredAfterTheEmbeddingIsGoneDoesNothing)
{
    auto* x = juce::X11Symbols::getInstance();
    x->xSetErrorHandler(countingXErrorHandler);
    auto* ownDisplay = juce::XWindowSystem::getInstance()->getDisplay();
    ASSERT_NE(ownDisplay, nullptr);

    juce::Component window;
    window.setSize(300, 200);
    window.addToDesktop(0);
    window.setVisible(true);
    runMessageLoopFor(std::chrono::milliseconds(100));

    auto* helperDisplay = XOpenDisplay(nullptr);
    ASSERT_NE(helperDisplay, nullptr);
    const auto client = XCreateSimpleWindow(helperDisplay, DefaultRootWindow(helperDisplay), 0, 0, 200, 100, 0, 0, 0);
    XSync(helperDisplay, False);
    const int errorsBefore = syncedXErrors();

    for (int round = 0; round < 20; ++round)
    {
        SCOPED_TRACE(round);
        auto embedding = std::make_unique<juce::XEmbedComponent>(static_cast<unsigned long>(client), false, false);
        window.addAndMakeVisible(*embedding);
        embedding->setBounds(0, 0, 200, 100);
        runMessageLoopFor(std::chrono::milliseconds(20));

        XEvent resized {};
        resized.xconfigure.type = ConfigureNotify;
        resized.xconfigure.display = ownDisplay;
        resized.xconfigure.event = client;
        resized.xconfigure.window = client;
        resized.xconfigure.width = 210 + round;
        resized.xconfigure.height = 100;
        juce::juce_handleXEmbedEvent(window.getPeer(), &resized);

        embedding.reset();
        runMessageLoopFor(std::chrono::milliseconds(30));
    }
    EXPECT_EQ(syncedXErrors() - errorsBefore, 0);

    XDestroyWindow(helperDisplay, client);
    XCloseDisplay(helperDisplay);
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    juce::SystemStats::setApplicationCrashHandler([](void*) {
        const char text[] = "\nCrashed: a call of the deleted embedding ran\n";
        [[maybe_unused]] const auto written = ::write(STDOUT_FILENO, text, sizeof(text) - 1);
        void* frames[64];
        backtrace_symbols_fd(frames, backtrace(frames, 64), STDOUT_FILENO);
        std::_Exit(134);
    });
    if (const char* display = std::getenv("DISPLAY"); display != nullptr && display[0] != '\0')
        qmvtest::createWindowManagerAtoms(display);
    int result = 1;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }
    return result;
}
