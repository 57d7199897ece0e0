// The runtime's headers come before the X headers, whose macros (None, Bool) clash with its names.
#include "engine/CoreObject.h"

// Makes the framework's GUI header bring in the X headers, so it must be defined before anything
// includes that header.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "EditorHost.h"

#include "support/MessageLoop.h"
#include "support/ProcessTable.h"
#include "support/ThreadCount.h"
#include "support/WindowManagerAtoms.h"
// What the framework's VST3 wrapper calls when a host's run loop finds a descriptor ready.
#include <juce_events/native/juce_EventLoopInternal_linux.h>

#include <X11/extensions/XTest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <vector>

extern char** environ;

namespace editorhost
{
namespace
{
constexpr int displayStartTimeoutMs = 60000;

std::atomic<int> xErrors { 0 };
// The test display's server: a child of this process, but not one of the plug-in's.
std::atomic<int> displayServer { -1 };
// Guards lastXError, because the error handler runs on whichever thread is reading the X
// connection, while a test may ask for the text from another.
std::mutex lastXErrorMutex;
juce::String lastXError;

// Xlib's default handler ends the process on a protocol error. This one counts the error, keeps a
// description of the latest and lets the test go on; Xlib ignores the value returned.
int countingXErrorHandler(::Display* display, XErrorEvent* event)
{
    ++xErrors;
    char text[128] = {};
    juce::X11Symbols::getInstance()->xGetErrorText(display, event->error_code, text, sizeof(text) - 1);
    std::lock_guard<std::mutex> lock(lastXErrorMutex);
    lastXError = juce::String(text) + " (request " + juce::String(event->request_code) + ", resource "
                 + juce::String::toHexString((juce::int64)event->resourceid) + ")";
    if (getenv("QMV_PRINT_X_ERRORS") != nullptr)
        std::cerr << "X error: " << lastXError << "\n" << juce::SystemStats::getStackBacktrace() << std::endl;
    return 0;
}

} // namespace

// Starts a display server on a number it picks itself and learns that number through a pipe. If a
// step fails, the constructor returns early or leaves the number unset, without throwing.
XvfbDisplay::XvfbDisplay()
{
    int fds[2];
    if (pipe(fds) != 0)
        return;
    // Only the reading end closes on exec. The writing end has to stay open in the child, which is
    // given its descriptor number as the argument of -displayfd.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);

    // The server dies with this process however it ends (setpriv sets the parent-death signal,
    // then becomes the server), and none of its output goes to ours: a server left holding the
    // test's output pipe would keep CTest waiting for the test's end for ever.
    const auto fdText = std::to_string(fds[1]);
    const char* arguments[] = { "setpriv", "--pdeathsig", "KILL", "--",     "Xvfb",     "-displayfd", fdText.c_str(),
                                "-screen", "0",           "2048x1024x24",   "-nolisten", "tcp",      "-noreset",
                                nullptr };
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const auto spawned =
        posix_spawnp(&child, "setpriv", &actions, nullptr, const_cast<char* const*>(arguments), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The server now holds the only writing end, so if it dies the read below reports the end of
    // the pipe instead of waiting out the full time.
    close(fds[1]);
    if (spawned != 0)
    {
        close(fds[0]);
        return;
    }
    pid = child;
    displayServer = child;

    // The server writes its display number once it accepts connections.
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(displayStartTimeoutMs);
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline)
    {
        // Waits in slices of 100 ms so that the deadline is checked again. A time-out or an
        // interrupted poll just goes round once more.
        pollfd pending { fds[0], POLLIN, 0 };
        if (poll(&pending, 1, 100) <= 0)
            continue;
        char buffer[32];
        const auto got = read(fds[0], buffer, sizeof(buffer));
        // The pipe ended before a whole line came: the server is gone, and waiting longer is
        // pointless.
        if (got <= 0)
            break;
        text.append(buffer, static_cast<size_t>(got));
    }
    close(fds[0]);
    // Only a complete line counts. The number may arrive in pieces, and without the newline a
    // first piece of "12" from "123" would pass for display 12.
    if (text.find('\n') != std::string::npos)
    {
        number = std::atoi(text.c_str());
        createWindowManagerAtoms();
    }
}

void XvfbDisplay::createWindowManagerAtoms() const
{
    qmvtest::createWindowManagerAtoms(name().toRawUTF8());
}

// Asks the server to end and gives it 500 * 10 ms, about 5 s, before killing it. Each path ends
// with a successful waitpid or a blocking one, so no defunct child is left in the process counts.
XvfbDisplay::~XvfbDisplay()
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 500; ++i)
    {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

FreshProcess::FreshProcess(const juce::StringArray& arguments, const juce::StringArray& environment)
    : log(juce::File::createTempFile(".log"))
{
    // This link leads to the running executable, so the child is another run of the same test
    // program with its own arguments.
    std::vector<std::string> texts { "/proc/self/exe" };
    for (const auto& argument : arguments)
        texts.push_back(argument.toStdString());
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable)
        variables.emplace_back(*variable);
    variables.push_back(std::string(sharedDisplayVariable) + "="
                        + juce::SystemStats::getEnvironmentVariable("DISPLAY", {}).toStdString());
    for (const auto& variable : environment)
        variables.push_back(variable.toStdString());
    // The result points into the strings' own storage, so both vectors must stay alive and
    // unchanged until the spawn is done. The closing null is how exec finds the end of the list.
    const auto pointers = [](std::vector<std::string>& strings) {
        std::vector<char*> result;
        for (auto& text : strings)
            result.push_back(text.data());
        result.push_back(nullptr);
        return result;
    };
    auto argv = pointers(texts);
    auto envp = pointers(variables);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.getFullPathName().toRawUTF8(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Standard error shares the open file of standard output, and with it the write position, so
    // the two streams land in the log in the order written and don't overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // A group of its own: the browser's processes it starts end with it, however it ends.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    pid_t child = -1;
    const auto spawned = posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned == 0)
        pid = group = child;
    else
        startError = "could not start: " + juce::String(strerror(spawned));
}

// Kills the group even if wait() has already collected the child, since processes the child
// started may outlive it. pid is still positive only if wait() never ran, and then the child is
// collected here.
FreshProcess::~FreshProcess()
{
    if (group > 0)
        kill(-group, SIGKILL);
    if (pid > 0)
        waitpid(pid, nullptr, 0);
    log.deleteFile();
}

// Returns the child's exit code, or -1 if it could not start, ran out of time or was ended by a
// signal. The output receives the start error or the log, with a note added after a time-out.
int FreshProcess::wait(int timeoutMs, juce::String& output)
{
    if (pid <= 0)
    {
        output = startError;
        return -1;
    }
    int status = 0;
    bool ended = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (waitpid(pid, &status, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            // The negative number addresses the whole group, so helpers of the child end too. The
            // blocking waitpid that follows collects the child.
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            ended = false;
            break;
        }
        usleep(20000);
    }
    // Marks the child as collected, so the destructor doesn't wait for a pid that the system may
    // have given to another process.
    pid = -1;
    output = log.loadFileAsString();
    if (!ended)
        output << "\n(ended after " << timeoutMs << " ms)";
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void installXErrorCounter()
{
    // The window system is created first, so that a handler it installs while starting can't
    // replace this one.
    juce::XWindowSystem::getInstance();
    juce::X11Symbols::getInstance()->xSetErrorHandler(countingXErrorHandler);
}

// X errors arrive some time after the request that caused them. The sync waits until the server
// has handled all requests sent so far, so their errors are counted before the number is read.
// With no window system yet, none is created and the count is returned as it is.
int countXErrors()
{
    if (auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating())
        if (auto* display = windowSystem->getDisplay())
            juce::X11Symbols::getInstance()->xSync(display, False);
    return xErrors.load();
}

juce::String describeLastXError()
{
    std::lock_guard<std::mutex> lock(lastXErrorMutex);
    return lastXError;
}

bool runUntil(const std::function<bool()>& condition, int timeoutMs)
{
    return qmvtest::runMessageLoopUntil(condition, std::chrono::milliseconds(timeoutMs));
}

void runFor(int milliseconds)
{
    qmvtest::runMessageLoopFor(std::chrono::milliseconds(milliseconds));
}

// Plays the part of a plug-in host's run loop: it polls the descriptors the framework has
// registered and calls back for those with data, rather than running the framework's own message
// loop. The condition is tested before the deadline, so one that already holds succeeds even with
// a time-out of 0.
bool runHostLoopUntil(const std::function<bool()>& condition, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const int xConnection = juce::X11Symbols::getInstance()->xConnectionNumber(
        juce::XWindowSystem::getInstance()->getDisplay());
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Fetched anew on each turn, because a callback may add or remove descriptors.
        auto fds = juce::LinuxEventLoopInternal::getRegisteredFds();
        // Moves the X connection to the front, so window events are handled before the other
        // descriptors of the same turn, which keep their order.
        std::stable_partition(fds.begin(), fds.end(), [xConnection](int fd) { return fd == xConnection; });
        std::vector<pollfd> ready;
        for (const int fd : fds)
            ready.push_back({ fd, POLLIN, 0 });
        // The 1 ms limit also sets how long the condition can go unchecked while nothing arrives.
        if (poll(ready.data(), ready.size(), 1) <= 0)
            continue;
        for (const auto& entry : ready)
            if ((entry.revents & POLLIN) != 0)
                juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd(entry.fd);
    }
    return true;
}

void runHostLoopFor(int milliseconds)
{
    runHostLoopUntil([] { return false; }, milliseconds);
}

int countThreads()
{
    return qmvtest::threadCount();
}

juce::String describeThreads()
{
    return qmvtest::describeThreads();
}

int countOpenFileDescriptors()
{
    return qmvtest::openDescriptorCount();
}

int countOpenPipes()
{
    int count = 0;
    // Linux shows a pipe's descriptor as a link to a text such as pipe:[4711]. A pipe with both
    // ends open in this process counts twice.
    for (const auto& fd : juce::File("/proc/self/fd").findChildFiles(juce::File::findFiles, false))
        if (fd.getLinkedTarget().getFileName().startsWith("pipe:"))
            ++count;
    return count;
}

namespace
{
// The second field of statm is the number of resident pages. With pages of 4096 bytes, 1000 pages
// give 1000 * 4 = 4000 KiB. A process that has ended leaves no file to read and counts as 0.
long residentKiBOf(const juce::String& process)
{
    const auto fields =
        juce::StringArray::fromTokens(juce::File("/proc/" + process + "/statm").loadFileAsString(), false);
    return fields.size() > 1 ? fields[1].getLargeIntValue() * (sysconf(_SC_PAGESIZE) / 1024) : 0;
}

// Every process on the machine but the test display's server.
std::vector<qmvtest::ProcessEntry> processes()
{
    auto entries = qmvtest::processTable();
    const int server = displayServer.load();
    entries.erase(
        std::remove_if(entries.begin(), entries.end(), [server](const auto& entry) { return entry.pid == server; }),
        entries.end());
    return entries;
}

// Takes direct children only, from one snapshot of the process table; descendantsResidentKiB() is
// the one that also follows grandchildren.
std::vector<qmvtest::ProcessEntry> childProcesses()
{
    auto children = processes();
    const int self = getpid();
    children.erase(std::remove_if(children.begin(), children.end(),
                                  [self](const auto& entry) { return entry.parent != self; }),
                   children.end());
    return children;
}
} // namespace

long residentKiB()
{
    return residentKiBOf("self");
}

// Memory shared between processes is resident in each of them and so is added more than once. The
// total suits comparisons over time better than absolute limits.
long descendantsResidentKiB()
{
    long total = 0;
    for (const auto& process : qmvtest::descendantsOf(getpid(), processes()))
        total += residentKiBOf(juce::String(process.pid));
    return total;
}

int countChildProcesses()
{
    return static_cast<int>(childProcesses().size());
}

std::vector<int> childProcessIds()
{
    std::vector<int> ids;
    for (const auto& child : childProcesses())
        ids.push_back(child.pid);
    return ids;
}

// State Z marks a child that has ended but that its parent, this process, hasn't yet waited for.
int countDefunctChildProcesses()
{
    const auto children = childProcesses();
    return static_cast<int>(
        std::count_if(children.begin(), children.end(), [](const auto& child) { return child.state == 'Z'; }));
}

juce::String describeOpenFileDescriptors()
{
    juce::StringArray targets;
    // With an error code the file system calls don't throw: a descriptor closed between listing
    // and reading just gets an empty target. The list also contains the descriptor used to read
    // the directory.
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", error))
        targets.add(juce::String(fd.path().filename().string()) + " "
                    + juce::String(std::filesystem::read_symlink(fd.path(), error).string()));
    targets.sortNatural();
    return targets.joinIntoString(", ");
}

// Only sends the signal. The children stay in the table as defunct until whoever started them
// waits for them.
void killChildProcesses()
{
    for (const auto& child : childProcesses())
        kill(child.pid, SIGKILL);
}

StandardErrorCapture::StandardErrorCapture() : file(juce::File::createTempFile(".stderr"))
{
    // Keeps a second descriptor to the real standard error, which finish() needs to put it back.
    // The redirection works on the descriptor, so output from C code and libraries is caught as
    // well.
    saved = dup(STDERR_FILENO);
    const int fd = open(file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
}

StandardErrorCapture::~StandardErrorCapture()
{
    finish();
}

// Restores standard error and returns what was caught. The second call, normally the destructor's,
// finds saved at -1 and returns an empty text.
juce::String StandardErrorCapture::finish()
{
    if (saved < 0)
        return {};
    dup2(saved, STDERR_FILENO);
    close(saved);
    saved = -1;
    const auto text = file.loadFileAsString();
    file.deleteFile();
    // Written after the descriptor is restored, so the caught text still appears in the test's
    // real output.
    std::cerr << text;
    return text;
}

// Turns the asynchronous call into a blocking one by running the message loop until the callback
// has come. The result is empty after a time-out and also when the script gave no result.
std::optional<juce::var> evaluate(juce::WebBrowserComponent& view, const juce::String& script, int timeoutMs)
{
    struct Outcome
    {
        bool done = false;
        std::optional<juce::var> value;
    };
    // Shared with the callback, which may come after a time-out.
    auto outcome = std::make_shared<Outcome>();
    view.evaluateJavascript(script, [outcome](juce::WebBrowserComponent::EvaluationResult result) {
        if (const auto* value = result.getResult())
            outcome->value = *value;
        outcome->done = true;
    });
    runUntil([&outcome] { return outcome->done; }, timeoutMs);
    return outcome->value;
}

juce::var evaluateJson(juce::WebBrowserComponent& view, const juce::String& script, int timeoutMs)
{
    const auto value = evaluate(view, script, timeoutMs);
    // fromString: the text may be any JSON value, a plain number or string too.
    return value.has_value() ? juce::JSON::fromString(value->toString()) : juce::var();
}

// Only a real boolean true counts, so a script that yields 1 or a non-empty string keeps waiting.
// The script runs at least once, and since each evaluation gets the full time-out, the call can
// last up to about twice as long.
bool waitForScript(juce::WebBrowserComponent& view, const juce::String& script, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        const auto value = evaluate(view, script, timeoutMs);
        if (value.has_value() && value->isBool() && static_cast<bool>(*value))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        runFor(20);
    }
}

namespace pointer
{
namespace
{
// On a connection of its own: the framework's is read only by its event loop.
void fake(const std::function<void(::Display*)>& action)
{
    if (auto* display = XOpenDisplay(nullptr))
    {
        action(display);
        XSync(display, False);
        XCloseDisplay(display);
    }
}
} // namespace

void moveTo(juce::Point<int> position)
{
    // The -1 stands for the screen the pointer is on; the coordinates count from that screen's top
    // left corner, not from a window's.
    fake([position](::Display* display) { XTestFakeMotionEvent(display, -1, position.x, position.y, CurrentTime); });
}

void pressLeft()
{
    fake([](::Display* display) { XTestFakeButtonEvent(display, 1, True, CurrentTime); });
}

void releaseLeft()
{
    fake([](::Display* display) { XTestFakeButtonEvent(display, 1, False, CurrentTime); });
}
} // namespace pointer

bool saveScreenshot(const juce::Rectangle<int>& area, const juce::File& file)
{
    // Reads the screen itself rather than asking components to paint, so windows embedded from
    // other processes appear in the picture too.
    auto* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    auto* shot =
        XGetImage(display, DefaultRootWindow(display), area.getX(), area.getY(), static_cast<unsigned>(area.getWidth()),
                  static_cast<unsigned>(area.getHeight()), AllPlanes, ZPixmap);
    bool saved = false;
    if (shot != nullptr)
    {
        juce::Image image(juce::Image::RGB, area.getWidth(), area.getHeight(), false);
        for (int y = 0; y < area.getHeight(); ++y)
            for (int x = 0; x < area.getWidth(); ++x)
            {
                const auto pixel = XGetPixel(shot, x, y);
                // Expects 8 bits each for red, green and blue from the top down, as a 24-bit
                // screen commonly has: 0x336699 splits into 0x33, 0x66 and 0x99.
                image.setPixelAt(x, y,
                                 juce::Colour(static_cast<juce::uint8>((pixel >> 16) & 0xff),
                                              static_cast<juce::uint8>((pixel >> 8) & 0xff),
                                              static_cast<juce::uint8>(pixel & 0xff)));
            }
        XDestroyImage(shot);
        // The stream would append to an existing file, leaving the old picture at the front.
        file.deleteFile();
        juce::FileOutputStream out(file);
        saved = out.openedOk() && juce::PNGImageFormat().writeImageToStream(image, out);
    }
    XCloseDisplay(display);
    return saved;
}

AudioPump::AudioPump(juce::AudioProcessor& processorToRun, ParameterTraffic trafficToRun)
    : processor(processorToRun), traffic(trafficToRun)
{
    // The thread uses this object and the processor by reference, so both must outlive it; the
    // destructor joins it for that reason.
    thread = std::thread([this] {
        constexpr int blockSize = 512;
        constexpr double rate = 48000.0;
        // SPHERE and CONTOUR (MIDI control change 2), each changed every this many blocks.
        constexpr int blocksPerChange = 4;
        constexpr int sphereIndex = 1, contourController = 2;
        juce::AudioBuffer<float> buffer(2, blockSize);
        juce::MidiBuffer midi;
        const auto blockDuration = std::chrono::duration<double>(blockSize / rate);
        auto next = std::chrono::steady_clock::now();
        long frame = 0;
        long block = 0;
        while (!stopping.load())
        {
            for (int i = 0; i < blockSize; ++i, ++frame)
            {
                // The frame counter runs on across blocks, so the sine has no jump at block
                // borders. The amplitude is loaded for each sample, so a change takes effect
                // within a block.
                const auto sample = amplitude.load()
                                    * static_cast<float>(std::sin(2.0 * juce::MathConstants<double>::pi * 440.0
                                                                  * static_cast<double>(frame) / rate));
                buffer.setSample(0, i, sample);
                buffer.setSample(1, i, sample);
            }
            midi.clear();
            if (traffic == ParameterTraffic::sphereAndContour && block % blocksPerChange == 0)
            {
                // Even steps set SPHERE to 0, 0.5 or 1, odd steps send 0, 60 or 120 for CONTOUR.
                // Block 16 is step 4: 4 / 2 % 3 = 2, so SPHERE gets 1.0. Block 20 is step 5, which
                // sends 2 * 60 = 120, at sample 17 of the block.
                const int step = static_cast<int>(block / blocksPerChange);
                if (step % 2 == 0)
                    processor.getParameters()[sphereIndex]->setValue(static_cast<float>(step / 2 % 3) / 2.0f);
                else
                    midi.addEvent(juce::MidiMessage::controllerEvent(1, contourController, step / 2 % 3 * 60), 17);
                ++changes;
            }
            processor.processBlock(buffer, midi);
            ++blocks;
            ++block;
            // Adds one block, 512 / 48000 s or about 10.7 ms, to the planned time instead of to
            // the present, so late wake-ups don't add up and the average rate holds.
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(blockDuration);
            std::this_thread::sleep_until(next);
        }
    });
}

AudioPump::~AudioPump()
{
    // The flag must be set before the join. The thread looks at it once per block, so the join
    // waits for the current block and its sleep.
    stopping = true;
    thread.join();
}

// Lets the host window follow an editor that changes its own size. When the host sets both to the
// same size, this changes nothing.
void PluginSession::HostWindow::childBoundsChanged(juce::Component* child)
{
    if (child != nullptr)
        setSize(child->getWidth(), child->getHeight());
}

PluginSession::PluginSession()
{
    // The page asks for the version check on every load: keep it on this machine.
    versionServer.setReply(404, {});
    // Set before the plug-in is created, so no part of it can find another address first. The last
    // argument replaces a value already in the environment.
    setenv("QMV_SERVICES_BASE_URL", versionServer.baseUrl().toRawUTF8(), 1);
    plugin.reset(static_cast<CustomAudioProcessor*>(createDefaultProcessor()));
    plugin->prepareToPlay(48000.0, 512);

    hostWindow.setSize(CustomAudioEditor::defaultWidth, CustomAudioEditor::defaultHeight);
    hostWindow.setOpaque(true);
    restoreWindow();
}

void PluginSession::restoreWindow()
{
    hostWindow.addToDesktop(juce::ComponentPeer::windowAppearsOnTaskbar);
    hostWindow.setVisible(true);
}

PluginSession::~PluginSession()
{
    destroyProcessor();
}

// The editor goes before the processor it refers to, which the framework requires. The destructor
// may call this again after a test did: no editor is left to close and the reset finds an empty
// pointer.
void PluginSession::destroyProcessor()
{
    closeEditor();
    hostWindow.removeFromDesktop();
    plugin.reset();
}

CustomAudioEditor& PluginSession::openEditor()
{
    // createEditorIfNeeded() returns the processor's active editor if there is one, so the old
    // editor must be destroyed before a new one can be made.
    closeEditor();
    editorHolder.reset(plugin->createEditorIfNeeded());
    // Points at the same object as editorHolder, which owns it; it is only a view under the
    // editor's real type.
    openedEditor = dynamic_cast<CustomAudioEditor*>(editorHolder.get());
    jassert(openedEditor != nullptr);
    hostWindow.addAndMakeVisible(*editorHolder);
    hostWindow.setSize(editorHolder->getWidth(), editorHolder->getHeight());
    return *openedEditor;
}

void PluginSession::resizeAsHost(juce::Rectangle<int> size, HostResize how)
{
    jassert(openedEditor != nullptr);
    auto& editor = *openedEditor;
    auto applied = size.withZeroOrigin();
    if (how == HostResize::askedFirst)
    {
        // The height is limited first and the width follows from it by the aspect ratio, so the
        // requested width has no influence. Otherwise the size goes to the editor unchanged, even
        // outside its limits.
        const int height = juce::jlimit(CustomAudioEditor::minHeight, CustomAudioEditor::maxHeight, size.getHeight());
        const int width = juce::jlimit(CustomAudioEditor::minWidth, CustomAudioEditor::maxWidth,
                                       juce::roundToInt(height * CustomAudioEditor::aspectRatio));
        applied = { width, height };
    }
    hostWindow.setSize(applied.getWidth(), applied.getHeight());
    editor.setBounds(applied);
}

void PluginSession::closeEditor()
{
    if (editorHolder != nullptr)
    {
        // The child leaves the window and openedEditor is cleared before the editor is destroyed,
        // so neither is left pointing at a dead object.
        hostWindow.removeChildComponent(editorHolder.get());
        openedEditor = nullptr;
        editorHolder.reset();
    }
}

bool PluginSession::waitForPage(int timeoutMs)
{
    if (openedEditor == nullptr)
        return false;
    // Goes from the page's own report, through the container no longer being hidden, to the native
    // window lying in place; a failed step skips the rest. Each step gets the full time-out, so
    // the whole call may take several times timeoutMs.
    return runUntil([this] { return openedEditor->isPageReady(); }, timeoutMs)
           && waitForScript(view(), "!document.getElementById('container').classList.contains('hidden')", timeoutMs)
           && runUntil([this] { return embeddedWindowCovers(view()); }, timeoutMs);
}

bool embeddedWindowCovers(juce::Component& view)
{
    auto* peer = view.getPeer();
    if (peer == nullptr)
        return false;
    // X gives a window's position relative to its parent window, so the view's area is converted
    // to the coordinates of the top-level component before the two are compared.
    const auto area = peer->getComponent().getLocalArea(&view, view.getLocalBounds());
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    for (auto* child : view.getChildren())
        if (auto* embedding = dynamic_cast<juce::XEmbedComponent*>(child))
        {
            XWindowAttributes attributes {};
            const juce::XWindowSystemUtilities::ScopedXLock lock;
            if (juce::X11Symbols::getInstance()->xGetWindowAttributes(
                    display, static_cast<::Window>(embedding->getHostWindowID()), &attributes)
                == 0)
                return false;
            // IsViewable means that the window and all its ancestors are mapped; a mapped window
            // inside an unmapped parent does not qualify. The rectangle must match exactly.
            return attributes.map_state == IsViewable
                   && juce::Rectangle<int>(attributes.x, attributes.y, attributes.width, attributes.height) == area;
        }
    return false;
}

// The version is inserted as it is, without escaping, so it must not contain quotes or
// backslashes. The timestamp becomes a bare JSON number: "1.2.3" and 5 end in
// "version":"1.2.3","timestamp":5 and the closing braces.
juce::String versionReply(const juce::String& version, juce::int64 timestamp)
{
    return R"({"status":"success","data":{"version":")" + version + R"(","timestamp":)" + juce::String(timestamp)
           + "}}";
}

} // namespace editorhost
