// The built VST3 and the X display, driven as a VST3 host on Linux drives it (the SDK's module
// loader, the host's run loop offered to the plug-in): an instance that shows no editor connects to
// no X server, whether the host has a display or not; an editor connects once, and only to the
// display the host names; the plug-in's display failing (an X error, the server gone) never ends
// the host; a size the editor's limits made of a host's request is not stored as the editor's.
//
// The test runs in private namespaces (run_in_private_namespaces.sh: user, network and mount, with
// an X socket folder of its own), where it starts an X server of its own on ":0", the display a
// plug-in would fall back to: no other server is touched. Each plug-in host is a fresh process (this program,
// started with --plugin-host) that the test drives through its standard input and output; the
// test counts that process's clients of the server through the server's X-Resource extension.
#include "Vst3SdkHost.h"


#include <pluginterfaces/gui/iplugview.h>

#include <gtest/gtest.h>

#include "support/Unavailable.h"

// After GoogleTest: Xlib's macros (None, Bool) would rename its types.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace
{

using namespace Steinberg;
using Clock = std::chrono::steady_clock;

// The plug-in host's descriptors for the test's commands and its answers.
constexpr int commandsIn = 3, answersOut = 4;

//==============================================================================
// The plug-in host (the child process).

qmvvst3::HostRunLoop runLoop;

// Whether the plug-in's own message thread ("juce-plugin-msg") waits in its poll for the display's
// events and posted messages right now (false when it is busy or held); none when it is not there.
std::optional<bool> pluginMessageThreadPolls()
{
    namespace fs = std::filesystem;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/self/task", error))
    {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "juce-plugin-msg")
            continue;
        std::ifstream syscall(task.path() / "syscall");
        std::string number;
        syscall >> number;
        return number == std::to_string(SYS_poll) || number == std::to_string(SYS_ppoll);
    }
    return std::nullopt;
}

// The frame a host gives the view, which also looks, over 20 ms of each resize the plug-in asks
// for, whether the plug-in's message thread was meanwhile free to handle the display's events.
class WatchingFrame : public qmvvst3::HostFrame
{
public:
    using HostFrame::HostFrame;

    tresult PLUGIN_API resizeView(IPlugView* view, ViewRect* newSize) override
    {
        ++resizes;
        for (int look = 0; look < 20; ++look)
        {
            const auto polls = pluginMessageThreadPolls();
            messageThreadSeen = messageThreadSeen || polls.has_value();
            messageThreadPolled = messageThreadPolled || polls.value_or(false);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return HostFrame::resizeView(view, newSize);
    }

    int resizes = 0;
    bool messageThreadSeen = false;
    bool messageThreadPolled = false;
};

// One instance, taken through the steps a host takes (with the host's run loop in its context, or
// none: the plug-in then runs a message thread of its own), and its editor.
class PluginHost
{
public:
    explicit PluginHost(bool offersRunLoop)
        : instance(qmvvst3::Vst3Host::Start::unprepared, offersRunLoop ? static_cast<FUnknown*>(&context) : nullptr),
          frame(offersRunLoop ? &runLoop : nullptr)
    {
    }
    ~PluginHost() { closeEditor(); }

    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    void prepare() { instance.prepare(); }

    void process(int blocks)
    {
        for (int b = 0; b < blocks; ++b)
            instance.process({}, qmvvst3::Vst3Host::maxBlock);
    }

    void save() { saved = instance.save(); }
    void restore() { instance.load(saved); }

    // The editor height in the state the component saves now (-1 when there is none).
    int savedEditorHeight()
    {
        const auto text = instance.componentStateText();
        std::smatch match;
        static const std::regex uiHeight("\"ui_h\":\\s*(-?[0-9]+)");
        return std::regex_search(text, match, uiHeight) ? std::stoi(match[1]) : -1;
    }

    // createView's answer: whether there is a view.
    bool createView()
    {
        view = owned(instance.controller->createView(Vst::ViewType::kEditor));
        return view != nullptr;
    }

    // attach(), answering whether the plug-in asked its frame for a size meanwhile and whether its
    // own message thread then waited in its poll (free to use the display beside the host's thread).
    std::string attachWatched(unsigned long window)
    {
        if (!attach(window))
            return "error not attached";
        if (frame.resizes == 0)
            return "error no resize asked for while attaching";
        if (!frame.messageThreadSeen)
            return "error no message thread of the plug-in's";
        return frame.messageThreadPolled ? "ok message thread polled" : "ok message thread waited";
    }

    bool attach(unsigned long window)
    {
        view->setFrame(&frame);
        attached = view->attached(reinterpret_cast<void*>(window), kPlatformTypeX11EmbedWindowID) == kResultTrue;
        return attached;
    }

    // As a host resizing its plug-in window to this size: asks the view's size constraint, then
    // applies its answer.
    ViewRect resizeAsHost(int width, int height)
    {
        ViewRect size { 0, 0, width, height };
        view->checkSizeConstraint(&size);
        view->onSize(&size);
        return size;
    }

    // The size the view reports to the host now.
    ViewRect viewSize()
    {
        ViewRect size {};
        view->getSize(&size);
        return size;
    }

    void closeEditor()
    {
        if (view == nullptr)
            return;
        if (attached)
            view->removed();
        view->setFrame(nullptr);
        view = nullptr;
        attached = false;
    }

private:
    static inline qmvvst3::ContextWithRunLoop context { runLoop };
    qmvvst3::Vst3Host instance;
    qmvvst3::Vst3Host::Preset saved;
    IPtr<IPlugView> view;
    WatchingFrame frame;
    bool attached = false;
};

// A host's own X connection and its X error handlers, installed after the plug-in's (a host on a
// display of its own, an editor on another: XWayland beside a Wayland host, say). They end the host
// for errors on its own display, as Xlib's do, and ignore the rest without passing them on.
Display* hostDisplay = nullptr;

int hostXErrorHandler(Display* display, XErrorEvent*)
{
    if (display == hostDisplay)
        std::_Exit(3);
    return 0;
}

int hostXIOErrorHandler(Display* display)
{
    if (display == hostDisplay)
        std::_Exit(4);
    return 0;
}

bool installHostXHandlers(const std::string& display)
{
    hostDisplay = XOpenDisplay(display.c_str());
    if (hostDisplay == nullptr)
        return false;
    XSetErrorHandler(hostXErrorHandler);
    XSetIOErrorHandler(hostXIOErrorHandler);
    return true;
}

// A host's own X connection and its X error handler as a toolkit's, installed after the plug-in's:
// an error on another display it passes on to the handler installed before it (the plug-in's).
XErrorHandler handlerBeforeHosts = nullptr;

int hostXErrorHandlerPassingOn(Display* display, XErrorEvent* event)
{
    if (display == hostDisplay)
        std::_Exit(3);
    return handlerBeforeHosts(display, event);
}

bool installHostXHandlersPassingOn(const std::string& display)
{
    hostDisplay = XOpenDisplay(display.c_str());
    if (hostDisplay == nullptr)
        return false;
    handlerBeforeHosts = XSetErrorHandler(hostXErrorHandlerPassingOn);
    return true;
}

// The host's first X error handler, installed before the plug-in is loaded: it counts the errors
// that reach it and ignores them.
int errorsReachingTheFirstHandler = 0;

int firstXErrorHandler(Display*, XErrorEvent*)
{
    ++errorsReachingTheFirstHandler;
    return 0;
}

// An X error on a connection of the host's that no handler claims (a library's of the host, asking
// for a property of a window that does not exist): the count of errors that reached the first handler.
std::string causeXError()
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return "error no display";
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, 0x3fffff0, XA_WM_NAME, 0, 1, False, AnyPropertyType, &type, &format, &count, &after,
                       &data);
    XSync(display, False);
    if (data != nullptr)
        XFree(data);
    XCloseDisplay(display);
    return "ok " + std::to_string(errorsReachingTheFirstHandler) + " at the first handler";
}

// The child's side: the steps on its command line in order, then commands, one a line, from
// descriptor 3; each answered with one line ("ok ...", or "error ...") on descriptor 4. Neither is
// passed on to processes the plug-in starts (its output goes to the test's).
int runPluginHost(const std::vector<std::string>& steps)
{
    fcntl(commandsIn, F_SETFD, FD_CLOEXEC);
    fcntl(answersOut, F_SETFD, FD_CLOEXEC);
    FILE* commands = fdopen(commandsIn, "r");
    const auto answer = [](const std::string& line) { dprintf(answersOut, "%s\n", line.c_str()); };
    try
    {
        std::optional<PluginHost> host;
        const auto run = [&](const std::string& step, std::istringstream& arguments) -> std::string {
            if (step == "made")
                host.emplace(true);
            else if (step == "made-without-run-loop")
                host.emplace(false);
            else if (step == "own-x-handlers")
            {
                std::string display;
                arguments >> display;
                return installHostXHandlers(display) ? "ok" : "error no display " + display;
            }
            else if (step == "own-x-handlers-passing-on")
            {
                std::string display;
                arguments >> display;
                return installHostXHandlersPassingOn(display) ? "ok" : "error no display " + display;
            }
            else if (step == "first-x-handler")
                XSetErrorHandler(firstXErrorHandler);
            else if (step == "x-error")
                return causeXError();
            else if (step == "prepared")
                host->prepare();
            else if (step == "processed")
                host->process(20);
            else if (step == "saved")
                host->save();
            else if (step == "restored")
                host->restore();
            else if (step == "view")
                return host->createView() ? "ok view" : "ok no view";
            else if (step == "attach")
            {
                unsigned long window = 0;
                arguments >> std::hex >> window;
                return host->attach(window) ? "ok attached" : "error not attached";
            }
            else if (step == "attach-watched")
            {
                unsigned long window = 0;
                arguments >> std::hex >> window;
                return host->attachWatched(window);
            }
            else if (step == "loop")
            {
                int milliseconds = 0;
                arguments >> milliseconds;
                return "ok " + std::to_string(runLoop.runFor(std::chrono::milliseconds(milliseconds)));
            }
            else if (step == "resize")
            {
                int width = 0, height = 0;
                arguments >> width >> height;
                const auto size = host->resizeAsHost(width, height);
                runLoop.runFor(std::chrono::milliseconds(50));
                return "ok " + std::to_string(size.getWidth()) + " " + std::to_string(size.getHeight());
            }
            else if (step == "height")
                return "ok " + std::to_string(host->savedEditorHeight());
            else if (step == "size")
            {
                const auto size = host->viewSize();
                return "ok " + std::to_string(size.getWidth()) + " " + std::to_string(size.getHeight());
            }
            else if (step == "close")
                host->closeEditor();
            else if (step == "unload")
                host.reset();
            else
                return "error unknown step " + step;
            return "ok";
        };
        for (const auto& step : steps)
        {
            std::istringstream none;
            const auto result = run(step, none);
            if (result.rfind("ok", 0) != 0)
            {
                answer(result);
                return 1;
            }
        }
        runLoop.runFor(std::chrono::milliseconds(100));
        answer("ok ready");
        char line[256];
        while (commands != nullptr && std::fgets(line, sizeof(line), commands) != nullptr)
        {
            std::istringstream words(line);
            std::string step;
            words >> step;
            if (step == "exit")
                break;
            answer(run(step, words));
        }
        return 0;
    }
    catch (const std::exception& e)
    {
        answer(std::string("error ") + e.what());
        return 1;
    }
}

//==============================================================================
// The test's side.

// Environment variables for a child: this process's, with DISPLAY as given (or none).
std::vector<std::string> childEnvironment(const std::optional<std::string>& display)
{
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable)
        if (std::strncmp(*variable, "DISPLAY=", 8) != 0)
            variables.emplace_back(*variable);
    if (display)
        variables.push_back("DISPLAY=" + *display);
    return variables;
}

// A process of its own with a pipe for commands to it (its descriptor 3) and one for its answers
// (its descriptor 4); killed (and reaped) if still running at the end.
class Process
{
public:
    Process(const std::vector<std::string>& arguments, const std::vector<std::string>& environment)
    {
        int input[2], output[2];
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipes");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], commandsIn);
        posix_spawn_file_actions_adddup2(&actions, output[1], answersOut);
        std::vector<char*> argv, envp;
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        for (const auto& variable : environment)
            envp.push_back(const_cast<char*>(variable.c_str()));
        envp.push_back(nullptr);
        const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(input[0]);
        close(output[1]);
        toChild = input[1];
        fromChild = output[0];
        if (error != 0)
            throw std::runtime_error("cannot start " + arguments[0]);
    }

    ~Process()
    {
        close(toChild);
        close(fromChild);
        if (pid > 0)
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    int id() const { return pid; }

    // The next line it writes (without its end), or nothing when it ends or is silent for the timeout.
    std::optional<std::string> readLine(std::chrono::seconds timeout = std::chrono::seconds(60))
    {
        const auto until = Clock::now() + timeout;
        for (;;)
        {
            if (const auto end = pending.find('\n'); end != std::string::npos)
            {
                auto line = pending.substr(0, end);
                pending.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            pollfd descriptor { fromChild, POLLIN, 0 };
            if (left <= 0 || poll(&descriptor, 1, static_cast<int>(left)) <= 0)
                return std::nullopt;
            char buffer[256];
            const auto count = read(fromChild, buffer, sizeof(buffer));
            if (count <= 0)
                return std::nullopt;
            pending.append(buffer, static_cast<size_t>(count));
        }
    }

    std::optional<std::string> ask(const std::string& command, std::chrono::seconds timeout = std::chrono::seconds(60))
    {
        const auto line = command + "\n";
        if (write(toChild, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return std::nullopt;
        return readLine(timeout);
    }

    // Its exit status (128 + the signal for one that a signal ended), or -1 if it does not end in time.
    int wait(std::chrono::seconds timeout = std::chrono::seconds(60))
    {
        const auto until = Clock::now() + timeout;
        while (Clock::now() < until)
        {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid)
            {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    pid_t pid = -1;
    int toChild = -1, fromChild = -1;
    std::string pending;
};

std::string selfPath()
{
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

// An X server of the test's (in the test's private namespaces), ":0" unless named, and a window on
// it of the test's own connection, which a host would give its plug-in's editor.
class PrivateDisplay
{
public:
    explicit PrivateDisplay(std::string name = ":0") : name(std::move(name)) { start(); }
    ~PrivateDisplay() { stop(); }

    void start()
    {
        const char* xvfb = std::getenv("QMV_XVFB");
        // No lock file: it would be in the machine's /tmp, where another server of that number may
        // hold it.
        server.emplace(std::vector<std::string> { xvfb != nullptr ? xvfb : "/usr/bin/Xvfb", name, "-nolock",
                                                  "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x800x24" },
                       childEnvironment(std::nullopt));
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (display == nullptr && Clock::now() < until)
        {
            display = XOpenDisplay(name.c_str());
            if (display == nullptr)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (display == nullptr)
            throw std::runtime_error("the X server on " + name + " did not start");
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1200, 600, 0, 0, 0);
        XMapWindow(display, window);
        XSync(display, False);
    }

    // The server ends: every connection to it breaks.
    void stop()
    {
        if (display != nullptr)
        {
            // The test's own connection is closed first: its end is not the test's subject.
            XCloseDisplay(display);
            display = nullptr;
        }
        if (server)
        {
            kill(server->id(), SIGTERM);
            server->wait();
            server.reset();
        }
    }

    unsigned long hostWindow() const { return window; }

    // The left mouse button, pressed or released as a hand does (real input through XTest).
    void holdButton(bool held)
    {
        XTestFakeButtonEvent(display, 1, held ? True : False, CurrentTime);
        XSync(display, False);
    }

    // The connections of this process to the server, by the process ids the server has for them.
    int clientsOf(int pid) const
    {
        XResClientIdSpec all { 0, XRES_CLIENT_ID_PID_MASK };
        long count = 0;
        XResClientIdValue* values = nullptr;
        if (XResQueryClientIds(display, 1, &all, &count, &values) != Success)
            throw std::runtime_error("the server answers no X-Resource query");
        int clients = 0;
        for (long i = 0; i < count; ++i)
            if (XResGetClientPid(&values[i]) == pid)
                ++clients;
        XResClientIdsDestroy(count, values);
        return clients;
    }

private:
    const std::string name;
    std::optional<Process> server;
    Display* display = nullptr;
    Window window = 0;
};

class Vst3Display : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Only where the wrapper made the namespaces private: ":0" is then the test's own.
        if (std::getenv("QMV_PRIVATE_NAMESPACES") == nullptr)
            QMV_UNAVAILABLE_HERE("not in private namespaces (run it through run_in_private_namespaces.sh)");
        else
            x.emplace();
    }

    // A plug-in host that has taken these steps, with DISPLAY as given.
    std::unique_ptr<Process> host(const std::vector<std::string>& steps, const std::optional<std::string>& display)
    {
        std::vector<std::string> arguments { selfPath(), "--plugin-host" };
        arguments.insert(arguments.end(), steps.begin(), steps.end());
        auto process = std::make_unique<Process>(arguments, childEnvironment(display));
        const auto ready = process->readLine(std::chrono::seconds(120));
        EXPECT_EQ(ready.value_or("(ended)"), "ok ready");
        return process;
    }

    // A plug-in host (DISPLAY ":0") that has taken these steps and then opened its editor in the
    // test's window.
    std::unique_ptr<Process> hostWithEditor(const std::vector<std::string>& steps)
    {
        auto plugin = host(steps, ":0");
        char window[32];
        std::snprintf(window, sizeof(window), "%lx", x->hostWindow());
        EXPECT_EQ(plugin->ask("view"), "ok view");
        EXPECT_EQ(plugin->ask(std::string("attach ") + window), "ok attached");
        plugin->ask("loop 300");
        return plugin;
    }

    // The host closes its editor, lets the instance go and ends as usual.
    static void endHost(Process& plugin)
    {
        EXPECT_EQ(plugin.ask("close"), "ok");
        EXPECT_EQ(plugin.ask("unload"), "ok");
        plugin.ask("exit");
        EXPECT_EQ(plugin.wait(), 0);
    }

    std::optional<PrivateDisplay> x;
};

} // namespace

// Made, prepared, run, saved and restored, each in a fresh process: no client of the X server on
// ":0" (where the framework would fall back to with DISPLAY unset), and none with DISPLAY naming
// it. With DISPLAY unset the host gets no editor view and still no client; with DISPLAY set an
// editor is one client, gone with the instance.
TEST_F(Vst3Display, NoDisplayWithoutAnEditor)
{
    if (!x)
        return;
    const std::vector<std::string> stages[] = {
        { "made" },
        { "made", "prepared" },
        { "made", "prepared", "processed" },
        { "made", "prepared", "processed", "saved" },
        { "made", "prepared", "processed", "saved", "restored" },
    };
    for (const auto& display : { std::optional<std::string>(), std::optional<std::string>(":0") })
        for (const auto& steps : stages)
        {
            SCOPED_TRACE("DISPLAY " + display.value_or("unset") + ", up to " + steps.back());
            auto plugin = host(steps, display);
            plugin->ask("loop 200");
            EXPECT_EQ(x->clientsOf(plugin->id()), 0);
            EXPECT_FALSE(plugin->ask("exit").has_value());
            EXPECT_EQ(plugin->wait(), 0);
        }

    {
        SCOPED_TRACE("DISPLAY unset, an editor asked for");
        auto plugin = host({ "made", "prepared", "processed" }, std::nullopt);
        EXPECT_EQ(plugin->ask("view"), "ok no view");
        EXPECT_EQ(x->clientsOf(plugin->id()), 0);
        plugin->ask("exit");
        EXPECT_EQ(plugin->wait(), 0);
    }
    {
        SCOPED_TRACE("DISPLAY set, an editor opened");
        auto plugin = hostWithEditor({ "made", "prepared", "processed" });
        EXPECT_EQ(x->clientsOf(plugin->id()), 1);
        EXPECT_EQ(plugin->ask("close"), "ok");
        EXPECT_EQ(plugin->ask("unload"), "ok");
        EXPECT_EQ(x->clientsOf(plugin->id()), 0) << "the display outlives the plug-in";
        plugin->ask("exit");
        EXPECT_EQ(plugin->wait(), 0);
    }
}

// An editor attached to a window that does not exist (a host's window gone at the wrong moment): the
// X server reports an error on the plug-in's connection, and the host lives on.
TEST_F(Vst3Display, AnXErrorDoesNotEndTheHost)
{
    if (!x)
        return;
    auto plugin = host({ "made", "prepared" }, ":0");
    ASSERT_EQ(plugin->ask("view"), "ok view");
    plugin->ask("attach 3fffff0");
    EXPECT_EQ(plugin->ask("loop 300").value_or("(ended)").rfind("ok", 0), 0u);
    endHost(*plugin);
}

// A host that offers no run loop attaches the editor on its own thread while the plug-in's message
// thread would handle the same display's events: Xlib deadlocks between the two when an X error
// arrives meanwhile, and the host hangs in attached for good. So that thread waits while the host's
// thread works on the editor (looked at while the plug-in asks its frame for a size, inside
// attached); with a run loop there is no such thread.
TEST_F(Vst3Display, AHostWithoutARunLoopAttachesTheEditorWhileThePluginsMessageThreadWaits)
{
    if (!x)
        return;
    char window[32];
    std::snprintf(window, sizeof(window), "%lx", x->hostWindow());
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE(round);
        auto plugin = host({ "made-without-run-loop", "prepared", "processed" }, ":0");
        ASSERT_EQ(plugin->ask("view"), "ok view");
        EXPECT_EQ(plugin->ask(std::string("attach-watched ") + window), "ok message thread waited");
        EXPECT_EQ(plugin->ask("loop 100").value_or("(ended)").rfind("ok", 0), 0u);
        endHost(*plugin);
    }
}

// The X server ends while the editor is open: the host lives on, its run loop is not kept busy by
// the broken connection, and it closes the editor and the instance as usual. A later editor is
// refused (there is no display any more).
TEST_F(Vst3Display, TheDisplayEndingDoesNotEndTheHost)
{
    if (!x)
        return;
    auto plugin = hostWithEditor({ "made", "prepared", "processed" });
    ASSERT_EQ(x->clientsOf(plugin->id()), 1);
    // The open editor's own traffic (its timers' messages) in a second.
    const auto callsBefore = plugin->ask("loop 1000");
    ASSERT_TRUE(callsBefore.has_value());

    x->stop();
    const auto callsAfter = plugin->ask("loop 1000");
    ASSERT_TRUE(callsAfter.has_value()) << "the host ended with the display; exit status " << plugin->wait();
    // A broken connection left in the loop is ready at every turn: many thousand calls a second.
    EXPECT_LE(std::stol(callsAfter->substr(3)), 2 * std::stol(callsBefore->substr(3)) + 100)
        << "before: " << *callsBefore << ", after: " << *callsAfter;
    EXPECT_EQ(plugin->ask("close"), "ok");
    EXPECT_EQ(plugin->ask("view"), "ok no view");
    endHost(*plugin);
}

// A host on a display of its own that installed its own X error handlers after the plug-in's
// (they ignore other displays and pass nothing on), with and without a run loop for the plug-in:
// the plug-in's X server ends, and the host still closes the editor, lets the instance go and quits.
TEST_F(Vst3Display, TheDisplayEndingUnderTheHostsHandlersLetsTheHostQuit)
{
    if (!x)
        return;
    const auto hostsOwn = std::make_unique<PrivateDisplay>(":1");
    for (const char* made : { "made", "made-without-run-loop" })
    {
        SCOPED_TRACE(made);
        if (!x)
            x.emplace();
        auto plugin = hostWithEditor({ made, "prepared", "processed" });
        ASSERT_EQ(plugin->ask("own-x-handlers :1"), "ok");
        ASSERT_EQ(plugin->ask("loop 300").value_or("(ended)").rfind("ok", 0), 0u);

        x.reset();
        constexpr auto patience = std::chrono::seconds(20);
        EXPECT_EQ(plugin->ask("loop 500", patience).value_or("(no answer)").rfind("ok", 0), 0u);
        EXPECT_EQ(plugin->ask("close", patience).value_or("(no answer)"), "ok");
        EXPECT_EQ(plugin->ask("unload", patience).value_or("(no answer)"), "ok");
        plugin->ask("exit", patience);
        EXPECT_EQ(plugin->wait(std::chrono::seconds(30)), 0) << "the host did not quit (-1: still running)";
    }
}

// A host that installed its X error handlers after the plug-in's, passing on what is not theirs
// to the handlers before them (the plug-in's among them), lets the instance go and with it the
// module: an X error on another connection of the host's still reaches the host's first handler,
// before and after the plug-in is loaded again and its editor opened (on a window that does not
// exist, too), and the host quits as usual.
TEST_F(Vst3Display, AnXErrorAfterThePluginIsUnloadedReachesTheHostsHandlers)
{
    if (!x)
        return;
    auto plugin = hostWithEditor({ "first-x-handler", "made", "prepared" });
    EXPECT_EQ(plugin->ask("x-error"), "ok 1 at the first handler");
    ASSERT_EQ(plugin->ask("own-x-handlers-passing-on :0"), "ok");
    EXPECT_EQ(plugin->ask("x-error"), "ok 2 at the first handler");
    EXPECT_EQ(plugin->ask("close"), "ok");
    EXPECT_EQ(plugin->ask("unload"), "ok");
    const auto afterUnload = plugin->ask("x-error");
    ASSERT_TRUE(afterUnload.has_value()) << "the host ended; exit status " << plugin->wait();
    EXPECT_EQ(*afterUnload, "ok 3 at the first handler");

    char window[32];
    std::snprintf(window, sizeof(window), "%lx", x->hostWindow());
    int errors = 3;
    for (const auto& where : { std::string(window), std::string("3fffff0") })
    {
        SCOPED_TRACE("loaded again, the editor attached to " + where);
        EXPECT_EQ(plugin->ask("made"), "ok");
        EXPECT_EQ(plugin->ask("view"), "ok view");
        plugin->ask("attach " + where);
        EXPECT_EQ(plugin->ask("loop 300").value_or("(ended)").rfind("ok", 0), 0u);
        EXPECT_EQ(plugin->ask("x-error"), "ok " + std::to_string(++errors) + " at the first handler");
        EXPECT_EQ(plugin->ask("close"), "ok");
        EXPECT_EQ(plugin->ask("unload"), "ok");
    }
    plugin->ask("exit");
    EXPECT_EQ(plugin->wait(), 0);
}

// A host passes sizes to the editor, asking the view's size constraint first and then applying its
// answer. With no mouse button held (a host's window opening and settling: 0 x 0, beyond the
// limits, a size of its own) nothing is saved, and the editor asks the host for its saved size
// again; with the button held (the user dragging the window's border) the size is the user's and
// saved, also where the limits change it.
TEST_F(Vst3Display, OnlyAHostSizeUnderTheUsersHandIsSaved)
{
    if (!x)
        return;
    auto plugin = hostWithEditor({ "made", "prepared" });
    EXPECT_EQ(plugin->ask("height"), "ok 205");

    struct Case
    {
        int width, height;
        bool buttonHeld;
        const char* applied;
        int saved;
    };
    const Case cases[] = {
        { 0, 0, false, "ok 600 154", 205 },      { 1168, 300, false, "ok 1168 300", 205 },
        { 120, 40, false, "ok 600 154", 205 },   { 4000, 3000, false, "ok 1920 493", 205 },
        { 792, 199, false, "ok 775 199", 205 },  { 1558, 400, true, "ok 1558 400", 400 },
        { 0, 0, false, "ok 600 154", 400 },      { 120, 40, true, "ok 600 154", 154 },
        { 1162, 294, false, "ok 1145 294", 154 }, { 4000, 3000, true, "ok 1920 493", 493 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height)
                     + (c.buttonHeld ? ", button held" : ""));
        x->holdButton(c.buttonHeld);
        EXPECT_EQ(plugin->ask("resize " + std::to_string(c.width) + " " + std::to_string(c.height)), c.applied);
        x->holdButton(false);
        EXPECT_EQ(plugin->ask("height"), "ok " + std::to_string(c.saved));
        // The view's size (what it reports to the host): the user's as applied, or else back at the
        // saved height.
        plugin->ask("loop 400");
        const int savedWidth = std::max(600, static_cast<int>(c.saved * 627.0 / 161.0));
        EXPECT_EQ(plugin->ask("size"), c.buttonHeld ? std::string(c.applied)
                                                    : "ok " + std::to_string(savedWidth) + " " + std::to_string(c.saved));
    }
    endHost(*plugin);
}

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--plugin-host") == 0)
        return runPluginHost(std::vector<std::string>(argv + 2, argv + argc));
    // A child that ends before reading a command must not end the test.
    signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
