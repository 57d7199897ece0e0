#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "EditorHost.h"

#include "support/WindowManagerAtoms.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <mutex>
#include <vector>

extern char** environ;

namespace juce::detail
{
// The framework's own step of its message loop (what its plug-in wrappers call on Linux).
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce::detail

namespace editorhost
{
namespace
{
constexpr int displayStartTimeoutMs = 60000;

std::atomic<int> xErrors { 0 };
std::mutex lastXErrorMutex;
juce::String lastXError;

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

int countDirectoryEntries(const char* path)
{
    return juce::File(path).getNumberOfChildFiles(juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles);
}
} // namespace

XvfbDisplay::XvfbDisplay()
{
    int fds[2];
    if (pipe(fds) != 0)
        return;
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
    close(fds[1]);
    if (spawned != 0)
    {
        close(fds[0]);
        return;
    }
    pid = child;

    // The server writes its display number once it accepts connections.
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(displayStartTimeoutMs);
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline)
    {
        pollfd pending { fds[0], POLLIN, 0 };
        if (poll(&pending, 1, 100) <= 0)
            continue;
        char buffer[32];
        const auto got = read(fds[0], buffer, sizeof(buffer));
        if (got <= 0)
            break;
        text.append(buffer, static_cast<size_t>(got));
    }
    close(fds[0]);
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

void installXErrorCounter()
{
    juce::XWindowSystem::getInstance();
    juce::X11Symbols::getInstance()->xSetErrorHandler(countingXErrorHandler);
}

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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        if (!juce::detail::dispatchNextMessageOnSystemQueue(true))
            juce::Thread::sleep(1);
    }
    return true;
}

void runFor(int milliseconds)
{
    runUntil([] { return false; }, milliseconds);
}

int countThreads()
{
    return countDirectoryEntries("/proc/self/task");
}

juce::String describeThreads()
{
    juce::StringArray names;
    for (const auto& task : juce::File("/proc/self/task").findChildFiles(juce::File::findDirectories, false))
        names.add(task.getChildFile("comm").loadFileAsString().trim());
    names.sort(false);
    return names.joinIntoString(", ");
}

int countOpenFileDescriptors()
{
    return countDirectoryEntries("/proc/self/fd");
}

int countOpenPipes()
{
    int count = 0;
    for (const auto& fd : juce::File("/proc/self/fd").findChildFiles(juce::File::findFiles, false))
        if (fd.getLinkedTarget().getFileName().startsWith("pipe:"))
            ++count;
    return count;
}

long residentKiB()
{
    const auto fields = juce::StringArray::fromTokens(juce::File("/proc/self/statm").loadFileAsString(), false);
    return fields.size() > 1 ? fields[1].getLargeIntValue() * (sysconf(_SC_PAGESIZE) / 1024) : 0;
}

namespace
{
std::vector<int> childProcesses()
{
    std::vector<int> children;
    const auto self = juce::String(getpid());
    for (const auto& entry : juce::File("/proc").findChildFiles(juce::File::findDirectories, false))
    {
        if (!entry.getFileName().containsOnly("0123456789"))
            continue;
        // "pid (name) state ppid ...": the name may hold spaces, so read after its closing bracket.
        const auto stat = entry.getChildFile("stat").loadFileAsString();
        const auto fields = juce::StringArray::fromTokens(stat.fromLastOccurrenceOf(")", false, false), false);
        if (fields.size() > 1 && fields[1] == self)
            children.push_back(entry.getFileName().getIntValue());
    }
    return children;
}
} // namespace

int countChildProcesses()
{
    return static_cast<int>(childProcesses().size());
}

void killChildProcesses()
{
    for (const int child : childProcesses())
        kill(child, SIGKILL);
}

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

bool saveScreenshot(const juce::Rectangle<int>& area, const juce::File& file)
{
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
                image.setPixelAt(x, y,
                                 juce::Colour(static_cast<juce::uint8>((pixel >> 16) & 0xff),
                                              static_cast<juce::uint8>((pixel >> 8) & 0xff),
                                              static_cast<juce::uint8>(pixel & 0xff)));
            }
        XDestroyImage(shot);
        file.deleteFile();
        juce::FileOutputStream out(file);
        saved = out.openedOk() && juce::PNGImageFormat().writeImageToStream(image, out);
    }
    XCloseDisplay(display);
    return saved;
}

AudioPump::AudioPump(juce::AudioProcessor& processorToRun) : processor(processorToRun)
{
    thread = std::thread([this] {
        constexpr int blockSize = 512;
        constexpr double rate = 48000.0;
        juce::AudioBuffer<float> buffer(2, blockSize);
        juce::MidiBuffer midi;
        const auto blockDuration = std::chrono::duration<double>(blockSize / rate);
        auto next = std::chrono::steady_clock::now();
        long frame = 0;
        while (!stopping.load())
        {
            for (int i = 0; i < blockSize; ++i, ++frame)
            {
                const auto sample = amplitude.load()
                                    * static_cast<float>(std::sin(2.0 * juce::MathConstants<double>::pi * 440.0
                                                                  * static_cast<double>(frame) / rate));
                buffer.setSample(0, i, sample);
                buffer.setSample(1, i, sample);
            }
            processor.processBlock(buffer, midi);
            ++blocks;
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(blockDuration);
            std::this_thread::sleep_until(next);
        }
    });
}

AudioPump::~AudioPump()
{
    stopping = true;
    thread.join();
}

void PluginSession::HostWindow::childBoundsChanged(juce::Component* child)
{
    if (child != nullptr)
        setSize(child->getWidth(), child->getHeight());
}

PluginSession::PluginSession()
{
    // The page asks for the version check on every load: keep it on this machine.
    versionServer.setReply(404, {});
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
    closeEditor();
    hostWindow.removeFromDesktop();
    plugin.reset();
}

CustomAudioEditor& PluginSession::openEditor()
{
    closeEditor();
    editorHolder.reset(plugin->createEditorIfNeeded());
    openedEditor = dynamic_cast<CustomAudioEditor*>(editorHolder.get());
    jassert(openedEditor != nullptr);
    hostWindow.addAndMakeVisible(*editorHolder);
    hostWindow.setSize(editorHolder->getWidth(), editorHolder->getHeight());
    return *openedEditor;
}

void PluginSession::closeEditor(bool waitForTheBrowserToEnd)
{
    if (editorHolder != nullptr)
    {
        hostWindow.removeChildComponent(editorHolder.get());
        openedEditor = nullptr;
        editorHolder.reset();
    }
    if (waitForTheBrowserToEnd)
        runUntil([] { return CustomAudioEditor::getNumRetiredBrowserViews() == 0 && countChildProcesses() == 0; },
                 60000);
}

bool PluginSession::waitForPage(int timeoutMs)
{
    if (openedEditor == nullptr)
        return false;
    return runUntil([this] { return openedEditor->isPageReady(); }, timeoutMs)
           && waitForScript(view(), "!document.getElementById('container').classList.contains('hidden')", timeoutMs);
}

juce::String versionReply(const juce::String& version, juce::int64 timestamp)
{
    return R"({"status":"success","data":{"version":")" + version + R"(","timestamp":)" + juce::String(timestamp)
           + "}}";
}

} // namespace editorhost
