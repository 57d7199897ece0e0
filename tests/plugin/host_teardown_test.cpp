// The built VST3 taken down the way JUCE-based hosts take it down, through the framework's own VST3
// hosting: cycles of create, prepare, play with parameter traffic, the host's last call, then
// destruction from inside a message posted to the message thread, with the message loop running
// between the steps; every third cycle with the editor open (on the display the test is given),
// the plug-in destroyed as promptly after the editor closes as after any other cycle.
// The framework's hosting may run a callback of the plug-in's message queue after the instance it
// belongs to is gone when a message of the plug-in is pending at the instant of destruction, so
// the plug-in must keep that window closed: nothing is posted between the host's last call (once
// what came before it is drained) and the end of the destruction.
//
// A post to a framework's message queue writes one byte 0xff to its socket; this executable
// defines write() (ahead of the C library for the plug-in too) and counts those writes made to
// any socket but the host's own.
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/native/juce_EventLoopInternal_linux.h>

#include <gtest/gtest.h>

#include <execinfo.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/MessageLoop.h"
#include "support/ProcessTable.h"
#include "support/ThreadCount.h"
#include "support/WindowManagerAtoms.h"

namespace
{
std::atomic<int> hostMessageSocket { -1 };
std::atomic<bool> findingHostSocket { false };
// The descriptors the host's run loop watches for itself (its own message socket, its display).
std::vector<int> hostOwnDescriptors;
std::atomic<bool> hostDescriptorsKnown { false };
// Posts of the plug-in made while its message socket is in the host's run loop.
std::atomic<long> pluginPosts { 0 };

// Whether the host's run loop watches a descriptor of the plug-in: the framework's plug-in
// wrapper puts its message socket there while an instance lives. (At the very end of the last
// instance's destruction the framework's wrapper posts a quit message to its own queue after it
// has taken the socket out of the host's loop: that post cannot reach the host and is not counted.)
bool pluginInHostRunLoop()
{
    if (!hostDescriptorsKnown.load())
        return false;
    for (const int fd : juce::LinuxEventLoopInternal::getRegisteredFds())
        if (std::find(hostOwnDescriptors.begin(), hostOwnDescriptors.end(), fd) == hostOwnDescriptors.end())
            return true;
    return false;
}

// The plug-in's descriptors in the host's run loop that have something to read now, as
// "fd -> what it is".
std::vector<std::string> readablePluginDescriptors()
{
    std::vector<std::string> readable;
    for (const int fd : juce::LinuxEventLoopInternal::getRegisteredFds())
    {
        if (std::find(hostOwnDescriptors.begin(), hostOwnDescriptors.end(), fd) != hostOwnDescriptors.end())
            continue;
        pollfd descriptor { fd, POLLIN, 0 };
        // As the host's loop asks: any event (data, a hang-up, a closed descriptor) runs its callback.
        if (poll(&descriptor, 1, 0) > 0 && descriptor.revents != 0)
        {
            char target[256] = {};
            const auto path = "/proc/self/fd/" + std::to_string(fd);
            const auto length = readlink(path.c_str(), target, sizeof(target) - 1);
            // A display connection names the server's socket as its peer; a message socket's peer has no name.
            sockaddr_un peer {};
            socklen_t peerLength = sizeof(peer);
            std::string peerName;
            if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0
                && peerLength > sizeof(peer.sun_family))
                peerName = std::string(peer.sun_path[0] == '\0' ? "@" : "")
                           + std::string(peer.sun_path + (peer.sun_path[0] == '\0' ? 1 : 0));
            readable.push_back(std::to_string(fd) + " -> " + (length > 0 ? std::string(target) : std::string("?"))
                               + (peerName.empty() ? std::string() : " (peer " + peerName + ")"));
        }
    }
    return readable;
}

void notePluginPost()
{
    if (pluginInHostRunLoop())
        pluginPosts.fetch_add(1);
}
} // namespace

extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void* data, size_t size)
{
    if (size == 1 && *static_cast<const unsigned char*>(data) == 0xff)
    {
        if (findingHostSocket.load())
            hostMessageSocket = fd;
        else if (fd != hostMessageSocket.load() && !findingHostSocket.load())
            notePluginPost();
    }
    return syscall(SYS_write, fd, data, size);
}

namespace
{

using Clock = std::chrono::steady_clock;
using qmvtest::dispatchOneMessage;
using qmvtest::runMessageLoopFor;
using qmvtest::runMessageLoopUntil;

// A round trip to the test's X server: the server has then dealt with what its clients asked before
// (the plug-in's editor closing, say), and sent what that makes, however starved of the processor.
void syncWithDisplayServer()
{
    static Display* const display = [] {
        const char* name = std::getenv("DISPLAY");
        return name != nullptr && std::string(name).size() > 1 ? XOpenDisplay(name) : nullptr;
    }();
    if (display != nullptr)
        XSync(display, False);
}

// Runs the message loop until the plug-in has posted nothing for the quiet time and none of its
// descriptors has anything to read: what it had to say before has been said and dispatched.
void drainPluginMessages(std::chrono::milliseconds quietTime)
{
    syncWithDisplayServer();
    const auto until = Clock::now() + std::chrono::seconds(20);
    long seen = pluginPosts.load();
    auto quietSince = Clock::now();
    while (Clock::now() - quietSince < quietTime && Clock::now() < until)
    {
        while (dispatchOneMessage())
        {
        }
        if (pluginPosts.load() != seen || !readablePluginDescriptors().empty())
        {
            seen = pluginPosts.load();
            quietSince = Clock::now();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

// Child processes of this process (the browser view's helper while a view lives): those that run,
// or those that ended and were never reaped (defunct).
int countChildProcesses(bool defunct = false)
{
    const auto children = qmvtest::childProcesses();
    return static_cast<int>(std::count_if(children.begin(), children.end(),
                                          [defunct](const auto& child) { return (child.state == 'Z') == defunct; }));
}

juce::VST3PluginFormat& vst3()
{
    static juce::VST3PluginFormat format;
    return format;
}

std::unique_ptr<juce::AudioPluginInstance> loadPlugin()
{
    static const auto description = [] {
        juce::File bundle(QMV_VST3_MODULE);
        while (!bundle.hasFileExtension(".vst3") && bundle != bundle.getParentDirectory())
            bundle = bundle.getParentDirectory();
        juce::OwnedArray<juce::PluginDescription> found;
        vst3().findAllTypesForFile(found, bundle.getFullPathName());
        if (found.isEmpty())
            throw std::runtime_error("no VST3 plug-in in " + bundle.getFullPathName().toStdString());
        return *found[0];
    }();
    juce::String error;
    auto instance = vst3().createInstanceFromDescription(description, 48000.0, 512, error);
    if (instance == nullptr)
        throw std::runtime_error("cannot load the plug-in: " + error.toStdString());
    return instance;
}

// Blocks at about the real-time pace on a thread of their own, a MIDI control change in every
// fourth; the message thread meanwhile moves the host parameters.
void playWithParameterTraffic(juce::AudioPluginInstance& plugin, int blocks)
{
    std::atomic<bool> done { false };
    std::thread audio([&] {
        juce::AudioBuffer<float> buffer(2, 512);
        juce::MidiBuffer midi;
        auto next = Clock::now();
        for (int b = 0; b < blocks; ++b)
        {
            std::this_thread::sleep_until(next);
            next += std::chrono::microseconds(10667);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 512; ++i)
                    buffer.setSample(c, i, 0.1f * std::sin(0.02f * static_cast<float>(i + 512 * b)));
            midi.clear();
            if (b % 4 == 0)
                midi.addEvent(juce::MidiMessage::controllerEvent(1, 2, (b * 29) % 128), 100);
            plugin.processBlock(buffer, midi);
        }
        done = true;
    });
    auto& parameters = plugin.getParameters();
    for (int step = 0; !done.load(); ++step)
    {
        if (auto* parameter = parameters[1 + step % 2])
            parameter->setValueNotifyingHost(static_cast<float>(step % 3) / 2.0f);
        runMessageLoopFor(std::chrono::milliseconds(15));
    }
    audio.join();
}

int cyclesToRun()
{
    const char* text = std::getenv("QMV_TEARDOWN_CYCLES");
    return text != nullptr ? std::max(1, std::atoi(text)) : 50;
}

bool hasDisplay()
{
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && std::string(display).size() > 1;
}

TEST(HostTeardown, NothingIsPostedBetweenTheHostsLastCallAndTheEndOfDestruction)
{
    // The host's own socket: the one its own posts write to.
    findingHostSocket = true;
    juce::MessageManager::callAsync([] {});
    findingHostSocket = false;
    runMessageLoopFor(std::chrono::milliseconds(10));
    ASSERT_GE(hostMessageSocket.load(), 0);
    if (hasDisplay())
    {
        qmvtest::createWindowManagerAtoms(std::getenv("DISPLAY"));
        juce::Desktop::getInstance().getDisplays(); // the host's own display connection, made now
    }
    hostOwnDescriptors = juce::LinuxEventLoopInternal::getRegisteredFds();
    hostDescriptorsKnown = true;

    const int cycles = cyclesToRun();
    int editorCycles = 0;
    long postsWhilePlaying = 0;
    for (int cycle = 0; cycle < cycles; ++cycle)
    {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        auto plugin = loadPlugin();
        runMessageLoopFor(std::chrono::milliseconds(5));
        plugin->prepareToPlay(48000.0, 512);
        runMessageLoopFor(std::chrono::milliseconds(5));

        std::unique_ptr<juce::AudioProcessorEditor> editor;
        if (cycle % 3 == 2 && hasDisplay())
        {
            editor.reset(plugin->createEditorIfNeeded());
            ASSERT_NE(editor, nullptr);
            editor->setTopLeftPosition(20, 20);
            editor->addToDesktop(0);
            editor->setVisible(true);
            ++editorCycles;
        }
        const long postsBeforePlaying = pluginPosts.load();
        playWithParameterTraffic(*plugin, 20 + cycle % 7);
        postsWhilePlaying += pluginPosts.load() - postsBeforePlaying;
        if (editor != nullptr)
        {
            runMessageLoopFor(std::chrono::milliseconds(200));
            editor.reset();
        }

        plugin->releaseResources(); // the host's last call
        // The same short drain with or without an editor before: a browser view kept for the next
        // editor holds a page that is idle, and one whose page was still loading went with its editor.
        drainPluginMessages(std::chrono::milliseconds(100));
        const long postsAtLastCall = pluginPosts.load();
        std::atomic<long> postsAtDestruction { -1 };
        std::vector<std::string> readableAtDestruction;
        juce::MessageManager::callAsync([&] {
            readableAtDestruction = readablePluginDescriptors();
            for (const auto& readable : readableAtDestruction) // shown before the destruction can crash
                std::cout << "readable when destroyed: " << readable << std::endl;
            plugin.reset();
            postsAtDestruction = pluginPosts.load();
        });
        ASSERT_TRUE(runMessageLoopUntil([&] { return postsAtDestruction.load() >= 0; }, std::chrono::seconds(10)));
        EXPECT_EQ(postsAtDestruction.load() - postsAtLastCall, 0)
            << "posts between the host's last call and the end of destruction";
        EXPECT_EQ(readableAtDestruction, std::vector<std::string> {})
            << "descriptors of the plug-in with something to read when the host destroyed it";
        // The plug-in's framework shuts down with its last instance, and the kept browser view
        // and its helper process with it.
        EXPECT_TRUE(runMessageLoopUntil([] { return countChildProcesses() == 0; }, std::chrono::seconds(20)));
        runMessageLoopFor(std::chrono::milliseconds(5));
    }
    if (hasDisplay())
    {
        EXPECT_EQ(editorCycles, cycles / 3);
    }
    // The count sees the plug-in's posts: playing makes some (the engine's reports reach the host).
    EXPECT_GT(postsWhilePlaying, 0);
    std::cout << cycles << " cycles, " << editorCycles << " with the editor open" << std::endl;
}

// What a module load must not leave behind.
struct ProcessResources
{
    int descriptors = 0, threads = 0, children = 0, defunctChildren = 0;
    std::string threadNames;

    static ProcessResources now()
    {
        return { qmvtest::openDescriptorCount(), qmvtest::threadCount(), countChildProcesses(),
                 countChildProcesses(true), qmvtest::describeThreads() };
    }
};

int moduleCyclesToRun()
{
    const char* text = std::getenv("QMV_MODULE_CYCLES");
    return text != nullptr ? std::max(2, std::atoi(text)) : 20;
}

// Insert, open the editor (until its page has loaded), close it, remove: the module is unloaded
// each time (its last instance gone). After the last cycle the process holds the descriptors,
// threads and child processes it held after the first, and no defunct child. CTest runs this with
// a gsettings that takes a second (as on a desktop whose settings service is slow): the
// framework asks it for the desktop's scale and theme at each load.
TEST(HostModuleCycles, LoadOpenCloseUnloadLeavesNothingBehind)
{
    if (!hasDisplay())
        GTEST_SKIP() << "no display for the editor";
    qmvtest::createWindowManagerAtoms(std::getenv("DISPLAY"));
    const int cycles = moduleCyclesToRun();
    ProcessResources afterFirst, afterLast;
    for (int cycle = 0; cycle < cycles; ++cycle)
    {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        auto plugin = loadPlugin();
        plugin->prepareToPlay(48000.0, 512);
        std::unique_ptr<juce::AudioProcessorEditor> editor(plugin->createEditorIfNeeded());
        ASSERT_NE(editor, nullptr);
        editor->setTopLeftPosition(20, 20);
        editor->addToDesktop(0);
        editor->setVisible(true);
        // The browser view's helper process starts with the editor; its page loads meanwhile.
        ASSERT_TRUE(runMessageLoopUntil([] { return countChildProcesses() > 0; }, std::chrono::seconds(30)));
        playWithParameterTraffic(*plugin, 150);
        editor.reset();
        runMessageLoopFor(std::chrono::milliseconds(50));
        plugin->releaseResources();
        plugin.reset();
        // The module's framework ends the kept browser view, and its helper process, with it.
        EXPECT_TRUE(runMessageLoopUntil([] { return countChildProcesses() == 0; }, std::chrono::seconds(20)));
        // The counts once they have held for a while (a slow gsettings ends after a second); after
        // the first cycle long enough for the idle threads of the web engine's libraries (which the
        // framework loads into the host, and which stay loaded) to end.
        const auto hold = std::chrono::milliseconds(cycle == 0 ? 10000 : 2000);
        auto counts = ProcessResources::now();
        auto heldSince = Clock::now();
        runMessageLoopUntil(
            [&] {
                runMessageLoopFor(std::chrono::milliseconds(250));
                const auto current = ProcessResources::now();
                if (current.descriptors != counts.descriptors || current.threads != counts.threads
                    || current.children != counts.children || current.defunctChildren != counts.defunctChildren)
                    heldSince = Clock::now();
                counts = current;
                return Clock::now() - heldSince >= hold;
            },
            std::chrono::seconds(60));
        (cycle == 0 ? afterFirst : afterLast) = counts;
    }
    std::cout << cycles << " module cycles: after the first " << afterFirst.descriptors << " descriptors, "
              << afterFirst.threads << " threads, " << afterFirst.children << " child processes ("
              << afterFirst.defunctChildren << " defunct); after the last " << afterLast.descriptors << ", "
              << afterLast.threads << ", " << afterLast.children << " (" << afterLast.defunctChildren << " defunct)"
              << std::endl;
    EXPECT_EQ(afterLast.descriptors, afterFirst.descriptors);
    EXPECT_EQ(afterLast.threads, afterFirst.threads) << afterFirst.threadNames << "\n" << afterLast.threadNames;
    EXPECT_EQ(afterLast.children, afterFirst.children);
    EXPECT_EQ(afterFirst.defunctChildren, 0) << "gsettings left unreaped";
    EXPECT_EQ(afterLast.defunctChildren, 0) << "gsettings left unreaped";
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // A crash shows where it happened (the plug-in's frames as offsets into its library).
    juce::SystemStats::setApplicationCrashHandler([](void*) {
        void* frames[64];
        backtrace_symbols_fd(frames, backtrace(frames, 64), STDOUT_FILENO);
        std::_Exit(134);
    });
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
