#include "editor/CustomAudioEditor.h"

#include "editor/EditorResources.h"
#include "editor/OnlineServices.h"
#include "plugin/CustomAudioProcessor.h"
#include "plugin/DebugLog.h"

#if JUCE_LINUX || JUCE_BSD
#include <dlfcn.h>
#endif

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace
{
juce::WebBrowserComponent::Options browserBackendOptions()
{
    auto options = juce::WebBrowserComponent::Options {};
#if JUCE_WINDOWS
    options = options.withBackend(juce::WebBrowserComponent::Options::Backend::webview2)
                  .withWinWebView2Options(juce::WebBrowserComponent::Options::WinWebView2 {}.withUserDataFolder(
                      juce::File::getSpecialLocation(juce::File::tempDirectory)));
#endif
    return options;
}

// The framework's browser view loads WebKitGTK and its libraries into the host to see that they
// are there, and unloads them when the plug-in's last instance goes; threads those libraries
// started keep running and crash the host once their code is unmapped. Kept loaded for the life of
// the process instead (the names are the framework's).
void keepBrowserLibrariesLoaded()
{
#if JUCE_LINUX || JUCE_BSD
    for (const char* name : { "libwebkit2gtk-4.1.so", "libjavascriptcoregtk-4.1.so", "libsoup-3.0.so",
                              "libwebkit2gtk-4.0.so", "libjavascriptcoregtk-4.0.so", "libsoup-2.4.so", "libgtk-3.so",
                              "libglib-2.0.so" })
        if (void* library = dlopen(name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE))
            dlclose(library); // only the reference just taken: RTLD_NODELETE stays
#endif
}

void writeEditorLog(const juce::String& message, int level, const std::string& category)
{
    writeLogLine(message.toStdString(), level, category);
}

// Browser views whose editor is gone. On Linux the framework's embedded window posts calls to
// itself (after its window was reconfigured) and never takes them back, so a view deleted at once
// could leave them to run on a deleted object; a retired view goes once the messages queued so
// far have run. One still here when the framework shuts down goes before the framework's window
// system does (that was made earlier, so it is deleted later).
// Threads: message thread only.
class RetiredBrowserViews : public juce::DeletedAtShutdown
{
public:
    ~RetiredBrowserViews() override { clearSingletonInstance(); }

    void retire(std::unique_ptr<CustomWebBrowserComponent> view)
    {
        auto* retired = view.get();
        views.push_back(std::move(view));
        juce::MessageManager::callAsync([retired] {
            if (auto* self = getInstanceWithoutCreating())
                self->remove(retired);
        });
    }

    int size() const { return static_cast<int>(views.size()); }

    JUCE_DECLARE_SINGLETON_INLINE(RetiredBrowserViews, false)

private:
    void remove(CustomWebBrowserComponent* retired)
    {
        const auto found =
            std::find_if(views.begin(), views.end(), [retired](const auto& v) { return v.get() == retired; });
        if (found == views.end())
            return;
        // Out of the list before its (long) destructor runs.
        auto view = std::move(*found);
        views.erase(found);
    }

    std::vector<std::unique_ptr<CustomWebBrowserComponent>> views;
};
} // namespace

bool CustomWebBrowserComponent::pageAboutToLoad(const juce::String&)
{
    if (onPageAboutToLoad)
        onPageAboutToLoad();
    return true;
}

void CustomWebBrowserComponent::pageFinishedLoading(const juce::String&)
{
    setVisible(true);
}

juce::String CustomWebBrowserComponent::getResourcePath(const juce::String& url) const
{
    return resourcePathForRequest(resourceRootPrefix, url);
}

CustomAudioEditor::CustomAudioEditor(CustomAudioProcessor& processorToUse, Runtime::CoreObject& coreObjectToUse)
    : juce::AudioProcessorEditor(processorToUse), processor(processorToUse), coreObject(coreObjectToUse),
      parameterInterface(
          coreObject.createParameterInterface(Runtime::ParameterInterfaceType::AsyncSingleProducer, this)),
      bridge(*this), liveEditor(std::make_shared<CustomAudioEditor*>(this))
{
    // The browser view may outlive the editor by a moment (see the destructor): its calls reach
    // the editor only while the editor lives.
    auto options = browserBackendOptions()
                       .withResourceProvider([live = liveEditor](const juce::String& url) {
                           return *live != nullptr ? (*live)->serveResource(url)
                                                   : std::optional<juce::WebBrowserComponent::Resource>();
                       })
                       .withNativeIntegrationEnabled()
                       .withInitialisationData("vendorName", "TAVRO by Orvalis")
                       .withInitialisationData("productName", "Quillmarsh VORRANT")
                       .withInitialisationData("productVersion", "1.0.3")
                       .withInitialisationData("productBuildNumber", "5")
                       .withInitialisationData("productBuildTimestamp", "1747401696");

    for (const auto& name : PageBridge::nativeFunctionNames())
        options = options.withNativeFunction(
            name, [live = liveEditor, name](const juce::Array<juce::var>& arguments,
                                            juce::WebBrowserComponent::NativeFunctionCompletion completion) {
                if (*live == nullptr)
                {
                    completion(juce::String());
                    return;
                }
                (*live)->pageReported();
                completion((*live)->bridge.invoke(name, arguments).completion);
            });

    webView = std::make_unique<CustomWebBrowserComponent>(options);
    keepBrowserLibrariesLoaded();
    webView->resourceRootPrefix = "/";
    webView->onPageAboutToLoad = [this] { pageReady = false; };

    const juce::PluginHostType host;
    isLiveOrBitwig = host.isAbletonLive() || host.isBitwigStudio();

    applyEditorSize();
    addAndMakeVisible(*webView);
    webView->goToURL(juce::WebBrowserComponent::getResourceProviderRoot());
    startTimer(timerIntervalMs);
    // Shown only once the page asks for its state (getPluginState calls resized). Until then the
    // view is as small as X allows: an embedded window of 0 x 0 is an X error (BadValue), which a
    // host's default error handler turns into an exit. It stays visible to the framework, which
    // completes the page's native calls only for a visible view.
    webView->setBounds(0, 0, hiddenViewSize, hiddenViewSize);
    writeEditorLog("Initialised interface", 4, {});
}

CustomAudioEditor::~CustomAudioEditor()
{
    if (processor.numEditors.load() > 0)
    {
        writeEditorLog("Deregistered editor", 4, processor.getTrackName());
        --processor.numEditors;
    }
    writeEditorLog("Released interface", 4, {});
    stopTimer();

    *liveEditor = nullptr;
    webView->onPageAboutToLoad = nullptr;
    // Out of the editor now, so that its embedded window leaves the host's window before the host
    // closes that; deleted a moment later.
    removeChildComponent(webView.get());
    RetiredBrowserViews::getInstance()->retire(std::move(webView));
    parameterInterface.reset();
}

int CustomAudioEditor::getNumRetiredBrowserViews()
{
    const auto* views = RetiredBrowserViews::getInstanceWithoutCreating();
    return views != nullptr ? views->size() : 0;
}

void CustomAudioEditor::applyEditorSize()
{
    setResizable(true, true);
    // The limits attach the framework's default constrainer when there is none yet.
    if (getConstrainer() == nullptr)
        setResizeLimits(minWidth, minHeight, maxWidth, maxHeight);
    getConstrainer()->setFixedAspectRatio(aspectRatio);

    const int height = clampHeight(processor.editorBounds.getHeight());
    if (height <= 0)
        setSize(defaultWidth, defaultHeight);
    else
        setSize(static_cast<int>(height * aspectRatio), height);

    setResizeLimits(minWidth, minHeight, maxWidth, maxHeight);
}

void CustomAudioEditor::resized()
{
    const juce::Rectangle<int> area(0, 0, getWidth(), getHeight());
    if (webView != nullptr)
        webView->setBounds(area);
    processor.editorBounds = area;
    writeEditorLog("Resized interface: " + juce::String(area.getX()) + " " + juce::String(area.getY()) + " "
                       + juce::String(area.getWidth()) + " " + juce::String(area.getHeight()),
                   4, {});
}

void CustomAudioEditor::timerCallback()
{
    // The page's parameter updates ride this timer: nothing else is posted for them.
    if (pageEventsPending.exchange(false))
        drainEventsToPage();
    webView->emitEventIfBrowserIsVisible("juce::draw", juce::var());

    if (isLiveOrBitwig)
    {
        const bool stopped = PageBridge::isAudioStopped(
            juce::Time::currentTimeMillis(), processor.lastProcessTimeMs.load(), processor.blockDurationMs.load());
        if (stopped != audioStopped)
        {
            audioStopped = stopped;
            webView->emitEventIfBrowserIsVisible("juce::bypass", stopped);
        }
    }

    sendStoredVersionReply();

    if (isLogEnabled() && processor.numProcessedBuffers.load() > 0)
    {
        PageBridge::Statistics statistics;
        statistics.processedBuffers = processor.numProcessedBuffers.load();
        statistics.minBlockSize = processor.minBlockSize.load();
        statistics.maxBlockSize = processor.maxBlockSize.load();
        statistics.minNumChannels = processor.minNumChannels.load();
        statistics.maxNumChannels = processor.maxNumChannels.load();
        statistics.averagePlaybackSpeed = processor.averagePlaybackSpeed.load();
        statistics.levelPeaks = { processor.levelPeaks[0].load(), processor.levelPeaks[1].load() };
        statistics.statsPeaks = { processor.statsPeaks[0].load(), processor.statsPeaks[1].load() };
        logInfo(PageBridge::statisticsLine(statistics).toStdString(), {});
        processor.resetStatistics();
    }
}

void CustomAudioEditor::pageReported()
{
    pageReady = true;
}

void CustomAudioEditor::sendStoredVersionReply()
{
    // Kept until a page listens; then sent once and forgotten.
    if (!pageReady || processor.versionCheckReply.isEmpty())
        return;
    webView->emitEventIfBrowserIsVisible("juce::versioncheck", processor.versionCheckReply);
    processor.versionCheckReply.clear();
}

int CustomAudioEditor::clampHeight(int height)
{
    return height <= 0 ? 0 : juce::jlimit(minHeight, maxHeight, height);
}

int CustomAudioEditor::clampSkin(int skin)
{
    return juce::jlimit(0, maxSkin, skin);
}

void CustomAudioEditor::drainEventsToPage()
{
    if (parameterInterface != nullptr)
        parameterInterface->drainEvents();
}

void CustomAudioEditor::eventsAvailable()
{
    pageEventsPending.store(true);
}

void CustomAudioEditor::handleParameterEvent(const Runtime::ParameterEvent& event)
{
    const auto text = PageBridge::parameterEventText(event.index, event.value);
    if (text.isNotEmpty() && webView != nullptr)
        webView->emitEventIfBrowserIsVisible("juce::param", text);
}

std::optional<juce::WebBrowserComponent::Resource> CustomAudioEditor::serveResource(const juce::String& url)
{
    const auto path = resourcePathForRequest(webView != nullptr ? webView->resourceRootPrefix : juce::String("/"), url);

    if (path == "level.json")
    {
        const auto text = bridge.takeLevelText().toStdString();
        std::vector<std::byte> bytes(text.size());
        std::memcpy(bytes.data(), text.data(), text.size());
        return juce::WebBrowserComponent::Resource { std::move(bytes), "application/json" };
    }

    auto answer = serveEmbeddedFile(path, [](const juce::String& line) { writeEditorLog(line, 2, "UI"); });
    if (!answer)
        return std::nullopt;
    return juce::WebBrowserComponent::Resource { std::move(answer->data), answer->mimeType };
}

int CustomAudioEditor::getNumBridgeParameters()
{
    return static_cast<int>(coreObject.getNumParameters());
}

juce::String CustomAudioEditor::getBridgeParameterName(int index)
{
    const char* name = coreObject.getParameterName(index);
    return name != nullptr ? juce::String::fromUTF8(name) : juce::String();
}

double CustomAudioEditor::getBridgeParameterValue(int index)
{
    return coreObject.getParameterValue(index);
}

int CustomAudioEditor::getNumHostParameters()
{
    return processor.getParameters().size();
}

void CustomAudioEditor::setHostParameter(int index, float normalisedValue)
{
    if (auto* parameter = processor.getParameters()[index])
        parameter->setValueNotifyingHost(normalisedValue);
}

void CustomAudioEditor::setEditorHeight(int height)
{
    processor.editorBounds.setHeight(clampHeight(height));
    applyEditorSize();
}

int CustomAudioEditor::getSkin()
{
    return clampSkin(processor.uiSkin);
}

void CustomAudioEditor::setSkin(int skin)
{
    processor.uiSkin = clampSkin(skin);
}

bool CustomAudioEditor::isAudioStoppedForPage()
{
    return audioStopped && isLiveOrBitwig;
}

void CustomAudioEditor::prepareForStateReply()
{
    resized();
}

void CustomAudioEditor::checkForUpdate()
{
    if (processor.backend != nullptr)
        processor.backend->checkForUpdate();
}

void CustomAudioEditor::openProductURL()
{
    juce::URL(PageBridge::productUrl).launchInDefaultBrowser();
}

std::array<float, 2> CustomAudioEditor::takeLevelPeaks()
{
    return { processor.levelPeaks[0].exchange(-100.0f), processor.levelPeaks[1].exchange(-100.0f) };
}

juce::String CustomAudioEditor::getTrackName()
{
    return juce::String::fromUTF8(processor.getTrackName().c_str());
}

void CustomAudioEditor::logLine(const juce::String& message, int level, const juce::String& category)
{
    writeEditorLog(message, level, category.toStdString());
}
