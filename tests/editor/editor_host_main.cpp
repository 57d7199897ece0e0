// The editor tests' entry point. It lives in the shared library with the plug-in's code so that
// the framework's browser helper can load that library and run its child process from it, as it
// does with a plug-in; the executable only calls it.
#include "EditorHost.h"

#include <gtest/gtest.h>

#include <iostream>

extern "C" __attribute__((visibility("default"))) int qmvEditorHostMain(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // A crash in the browser view's code shows where it happened in the test's log.
    juce::SystemStats::setApplicationCrashHandler([](void* signal) {
        // Standard output: standard error may be captured by a test.
        std::cout << "Crashed (signal " << reinterpret_cast<juce::pointer_sized_int>(signal) << "):\n"
                  << juce::SystemStats::getStackBacktrace() << std::endl;
        std::_Exit(134);
    });

    editorhost::XvfbDisplay display;
    if (!display.isRunning())
    {
        std::cerr << "The test display did not start (is xvfb installed? scripts/setup installs it)\n";
        return 1;
    }
    setenv("DISPLAY", display.name().toRawUTF8(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    unsetenv("WAYLAND_DISPLAY");
    // No accessibility bus on a test display.
    setenv("NO_AT_BRIDGE", "1", 1);

    int result = 1;
    int xErrorsAfterTests = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        editorhost::installXErrorCounter();
        result = RUN_ALL_TESTS();
        xErrorsAfterTests = editorhost::countXErrors();
    }
    // The framework's shutdown deletes what editors left behind: that must not upset X either.
    // (The counting handler stays installed; the display is closed by now, so nothing is pending.)
    if (const int atShutdown = editorhost::countXErrors() - xErrorsAfterTests; atShutdown > 0)
    {
        std::cout << atShutdown << " X errors while the framework shut down: " << editorhost::describeLastXError()
                  << std::endl;
        return 1;
    }
    return result;
}
