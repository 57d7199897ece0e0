// The editor tests' entry point. It lives in the shared library with the plug-in's code so that
// the framework's browser helper can load that library and run its child process from it, as it
// does with a plug-in; the executable only calls it.
#include "EditorHost.h"

#include "support/Unavailable.h"

#include <gtest/gtest.h>

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iostream>

namespace
{
std::atomic<const char*> phase { "start-up" };

void writeToStandardOutput(const char* text)
{
    // Plain write(): the handler may run where the heap or the streams are not to be trusted.
    [[maybe_unused]] const auto written = ::write(STDOUT_FILENO, text, std::strlen(text));
}
} // namespace

extern "C" __attribute__((visibility("default"))) int qmvEditorHostMain(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // A crash shows where it happened in the test's log (standard output: a test may capture
    // standard error), and takes the display and the browser's child processes with it.
    juce::SystemStats::setApplicationCrashHandler([](void*) {
        writeToStandardOutput("\nCrashed during ");
        writeToStandardOutput(phase.load());
        writeToStandardOutput(":\n");
        void* frames[64];
        backtrace_symbols_fd(frames, backtrace(frames, 64), STDOUT_FILENO);
        editorhost::killChildProcesses();
        std::_Exit(134);
    });

    // A run started by another of these tests (a fresh process for one case) shares its display.
    const juce::String sharedDisplay = juce::SystemStats::getEnvironmentVariable(editorhost::sharedDisplayVariable, {});
    auto display = sharedDisplay.isEmpty() ? std::make_unique<editorhost::XvfbDisplay>() : nullptr;
    if (display != nullptr && !display->isRunning())
    {
        // Where CI runs that fails the run; elsewhere the tests are reported as skipped.
        const char* missing = "no display server: the test display (Xvfb) did not start; scripts/setup installs xvfb";
        if (qmvtest::runningInCi())
        {
            std::cout << "cannot run where CI runs: " << missing << std::endl;
            return 1;
        }
        std::cout << "[  SKIPPED ] " << missing << std::endl;
        return 0;
    }
    setenv("DISPLAY", (display != nullptr ? display->name() : sharedDisplay).toRawUTF8(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    unsetenv("WAYLAND_DISPLAY");
    // No accessibility bus on a test display.
    setenv("NO_AT_BRIDGE", "1", 1);

    int result = 1;
    int xErrorsAfterTests = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        editorhost::installXErrorCounter();
        phase = "the tests";
        result = RUN_ALL_TESTS();
        xErrorsAfterTests = editorhost::countXErrors();
        phase = "the framework's shutdown";
    }
    // The framework's shutdown deletes what editors left behind (the browser views still in the
    // pool, the launcher of the update notice's link): that must not upset X either, and no child
    // process of the plug-in may be left. (The counting handler stays installed; the display is
    // closed by now, so nothing is pending.)
    if (const int atShutdown = editorhost::countXErrors() - xErrorsAfterTests; atShutdown > 0)
    {
        std::cout << atShutdown << " X errors while the framework shut down: " << editorhost::describeLastXError()
                  << std::endl;
        result = 1;
    }
    if (const int children = editorhost::countChildProcesses(); children > 0)
    {
        std::cout << children << " child processes left after the framework shut down" << std::endl;
        result = 1;
    }

    phase = "exit";
    display.reset();
    std::cout << std::flush;
    std::cerr << std::flush;
    // Everything this host tests ends with the framework's shutdown above. The static destructors
    // of the libraries the process holds (the framework loads WebKitGTK's libraries into the host
    // only to see that they are there) are not part of it and are skipped.
    std::_Exit(result);
}
