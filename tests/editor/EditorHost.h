#pragma once

// A small plug-in host for the editor tests: a display of its own (Xvfb), an X error counter,
// a host window that shows the editor, an audio thread that runs blocks, and helpers that drive
// the page through the browser view's own script evaluation.
// Threads: everything here runs on the test's main thread, which is the message thread, except
// AudioPump's own thread, which only calls processBlock.

#include "LocalHttpServer.h"
#include "editor/CustomAudioEditor.h"
#include "plugin/CustomAudioProcessor.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace editorhost
{

// An X server of the test's own: Xvfb picks a free display number and reports it (-displayfd),
// so tests running side by side never share or collide. It has no window manager; the atoms a
// window manager would have made are made at start, as on a desktop. Stopped (and reaped) on
// destruction; -noreset keeps it (and the atoms) while clients come and go.
class XvfbDisplay
{
public:
    XvfbDisplay();
    ~XvfbDisplay();
    bool isRunning() const { return pid > 0 && number >= 0; }
    // ":N"
    juce::String name() const { return ":" + juce::String(number); }

private:
    void createWindowManagerAtoms() const;

    int pid = -1;
    int number = -1;
};

// Set for a run of the tests in a process started by another (see FreshProcess): the display it
// shares, instead of one of its own.
inline constexpr const char* sharedDisplayVariable = "QMV_EDITOR_TEST_DISPLAY";

// This test program run again in a process of its own (in a process group of its own) on this
// process's display, with these arguments and these environment variables added ("NAME=value").
class FreshProcess
{
public:
    FreshProcess(const juce::StringArray& arguments, const juce::StringArray& environment);
    // Ends it, if still running, and whatever it left running in its group.
    ~FreshProcess();
    // Its exit status once it ends (-1 when it could not start, was killed or did not end in time,
    // when it is ended), with what it wrote.
    int wait(int timeoutMs, juce::String& output);

private:
    juce::File log;
    int pid = -1, group = -1;
    juce::String startError;
};

// X errors reported to this process's error handler (installed in place of the default one,
// which would end the process). countXErrors first makes the server answer every request sent.
// With QMV_PRINT_X_ERRORS set, each error is printed with the stack that met it.
void installXErrorCounter();
int countXErrors();
juce::String describeLastXError();

// Runs the message loop until the condition holds; false when timeoutMs passed first.
bool runUntil(const std::function<bool()>& condition, int timeoutMs);
// Runs the message loop for this long (for what must not happen).
void runFor(int milliseconds);
// Runs the message loop as a VST3 host's run loop on Linux does: each of the framework's file
// descriptors that is ready gets a call of its own, in the host's order, here the X server's
// connection before the queue of posted calls (the framework's own loop serves the queue first).
// An X event can then post a call behind one posted before it was read.
bool runHostLoopUntil(const std::function<bool()>& condition, int timeoutMs);
void runHostLoopFor(int milliseconds);

// Counts of this process: threads, open file descriptors, resident memory (KiB), child processes
// (those that ended but were not reaped, defunct, among them; the test display's server is not
// counted).
int countThreads();
// The names of this process's threads, sorted.
juce::String describeThreads();
int countOpenFileDescriptors();
// Open file descriptors that are pipes.
int countOpenPipes();
// Each descriptor with what it refers to.
juce::String describeOpenFileDescriptors();
long residentKiB();
// Of every process below this one: the browser's helper and the web engine's own processes.
long descendantsResidentKiB();
int countChildProcesses();
// Their process ids.
std::vector<int> childProcessIds();
int countDefunctChildProcesses();
// For a test that crashed: its display and the browser's child processes would otherwise outlive
// it (the framework's child spins once its parent is gone).
void killChildProcesses();

// Sends this process's standard error (and so that of the browser's child processes, which
// inherit it) to a file while it lives, then copies it back and reports what it held.
class StandardErrorCapture
{
public:
    StandardErrorCapture();
    ~StandardErrorCapture();
    // Restores standard error and returns what was written to it meanwhile.
    juce::String finish();

private:
    juce::File file;
    int saved = -1;
};

// Evaluates a script in the page; its value, or nothing on an error or after timeoutMs.
std::optional<juce::var> evaluate(juce::WebBrowserComponent& view, const juce::String& script, int timeoutMs = 30000);
// A script whose value is a JSON text, parsed.
juce::var evaluateJson(juce::WebBrowserComponent& view, const juce::String& script, int timeoutMs = 30000);
// Evaluates the script until its value is true.
bool waitForScript(juce::WebBrowserComponent& view, const juce::String& script, int timeoutMs = 60000);

// The mouse as a hand moves it: real input through the X server's test extension, so that the
// browser sees the presses, moves and releases (and makes its clicks of them) as from a user.
// Positions in screen coordinates; each step waits until the server has taken it.
namespace pointer
{
void moveTo(juce::Point<int> position);
void pressLeft();
void releaseLeft();
} // namespace pointer

// Saves what the display shows in this area (screen coordinates) as a PNG.
bool saveScreenshot(const juce::Rectangle<int>& area, const juce::File& file);

// Blocks of a sine at 48 kHz / 512 on a thread of its own, at about the real-time pace. With
// parameter traffic, every few blocks also change "SPHERE" (as a host's automation does, on the
// audio thread) and "CONTOUR" (by a MIDI control change in the block).
class AudioPump
{
public:
    enum class ParameterTraffic
    {
        none,
        sphereAndContour
    };

    explicit AudioPump(juce::AudioProcessor& processor, ParameterTraffic traffic = ParameterTraffic::none);
    ~AudioPump();
    long blocksProcessed() const { return blocks.load(); }
    long parameterChanges() const { return changes.load(); }
    void setAmplitude(float newAmplitude) { amplitude = newAmplitude; }

private:
    juce::AudioProcessor& processor;
    const ParameterTraffic traffic;
    std::atomic<float> amplitude { 0.1f };
    std::atomic<bool> stopping { false };
    std::atomic<long> blocks { 0 };
    std::atomic<long> changes { 0 };
    std::thread thread;
};

// The host's side of one plug-in instance: the processor (its online services pointed at a
// server on 127.0.0.1), a window the host would give the editor, and the editor while open.
// Destroying the last processor's session runs the message loop until the browser views are deleted.
class PluginSession
{
public:
    PluginSession();
    ~PluginSession();

    CustomAudioProcessor& processor() { return *plugin; }
    LocalHttpServer& server() { return versionServer; }

    CustomAudioEditor& openEditor();
    // Destroys the editor as a host does (its browser view goes back to the pool).
    void closeEditor();
    // The host's window for the editor: taken off the screen (as a host closing its plug-in window
    // does) and put back.
    void removeWindow() { hostWindow.removeFromDesktop(); }
    void restoreWindow();
    // The host gives the editor a size, as a VST3 host resizing its plug-in window: either set as it
    // is (a host that does not ask first), or first checked against the editor's limits and aspect
    // ratio and then applied (a host that asks).
    enum class HostResize
    {
        setWithoutAsking,
        askedFirst
    };
    void resizeAsHost(juce::Rectangle<int> size, HostResize how);
    CustomAudioEditor* editor() const { return openedEditor; }
    CustomWebBrowserComponent& view() const { return *openedEditor->getBrowserView(); }
    juce::Component& window() { return hostWindow; }

    // Until the page has asked for its state and shows its panel, and its window is on the screen
    // where the view is.
    bool waitForPage(int timeoutMs = 90000);
    // As a host removing the plug-in: the editor, the window and the processor go (without
    // running the message loop).
    void destroyProcessor();

    // The host parameter at this index, and the engine value behind it.
    juce::AudioProcessorParameter& parameter(int index) { return *plugin->getParameters()[index]; }
    double engineValue(int index) { return plugin->getCoreObject().getParameterValue(index); }

private:
    // The window follows the editor's size, as a host's plug-in window does.
    class HostWindow : public juce::Component
    {
    public:
        void childBoundsChanged(juce::Component* child) override;
    };

    LocalHttpServer versionServer;
    std::unique_ptr<CustomAudioProcessor> plugin;
    HostWindow hostWindow;
    std::unique_ptr<juce::AudioProcessorEditor> editorHolder;
    CustomAudioEditor* openedEditor = nullptr;
};

// Whether the browser's window (the framework's embedded X window) lies where the view is in its
// window, mapped: what the page draws is then what the user sees there.
bool embeddedWindowCovers(juce::Component& view);

// The JSON reply of a version check.
juce::String versionReply(const juce::String& version, juce::int64 timestamp);

} // namespace editorhost
