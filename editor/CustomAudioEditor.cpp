#include "editor/CustomAudioEditor.h"

#include "editor/EditorResources.h"
#include "editor/OnlineServices.h"
#include "plugin/CustomAudioProcessor.h"
#include "plugin/DebugLog.h"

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

void writeEditorLog(const juce::String& message, int level, const std::string& category)
{
    writeLogLine(message.toStdString(), level, category);
}
} // namespace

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
      bridge(*this)
{
    auto options = browserBackendOptions()
                       .withResourceProvider([this](const juce::String& url) { return serveResource(url); })
                       .withNativeIntegrationEnabled()
                       .withInitialisationData("vendorName", "TAVRO by Orvalis")
                       .withInitialisationData("productName", "Quillmarsh VORRANT")
                       .withInitialisationData("productVersion", "1.0.3")
                       .withInitialisationData("productBuildNumber", "5")
                       .withInitialisationData("productBuildTimestamp", "1747401696");

    for (const auto& name : PageBridge::nativeFunctionNames())
        options = options.withNativeFunction(
            name, [this, name](const juce::Array<juce::var>& arguments,
                               juce::WebBrowserComponent::NativeFunctionCompletion completion) {
                completion(bridge.invoke(name, arguments).completion);
            });

    webView = std::make_unique<CustomWebBrowserComponent>(options);
    webView->resourceRootPrefix = "/";

    const juce::PluginHostType host;
    isLiveOrBitwig = host.isAbletonLive() || host.isBitwigStudio();

    applyEditorSize();
    addAndMakeVisible(*webView);
    webView->goToURL(juce::WebBrowserComponent::getResourceProviderRoot());
    startTimer(timerIntervalMs);
    // Shown only once the page asks for its state (getPluginState calls resized).
    webView->setBounds(0, 0, 0, 0);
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
    cancelPendingUpdate();
    webView.reset();
    parameterInterface.reset();
}

void CustomAudioEditor::applyEditorSize()
{
    setResizable(true, true);
    // The limits attach the framework's default constrainer when there is none yet.
    if (getConstrainer() == nullptr)
        setResizeLimits(minWidth, minHeight, maxWidth, maxHeight);
    getConstrainer()->setFixedAspectRatio(aspectRatio);

    const int height = processor.editorBounds.getHeight();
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

    if (processor.versionCheckReply.isNotEmpty())
    {
        webView->emitEventIfBrowserIsVisible("juce::versioncheck", processor.versionCheckReply);
        processor.versionCheckReply.clear();
    }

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

void CustomAudioEditor::handleAsyncUpdate()
{
    if (parameterInterface != nullptr)
        parameterInterface->drainEvents();
}

void CustomAudioEditor::eventsAvailable()
{
    wakeUp.signal();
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
    processor.editorBounds.setHeight(height);
    applyEditorSize();
}

int CustomAudioEditor::getSkin()
{
    return processor.uiSkin;
}

void CustomAudioEditor::setSkin(int skin)
{
    processor.uiSkin = skin;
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
