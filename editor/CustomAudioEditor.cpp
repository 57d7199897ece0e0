#include "editor/CustomAudioEditor.h"

#include "editor/ChildProcessLauncher.h"
#include "editor/EditorResources.h"
#include "editor/OnlineServices.h"
#include "plugin/CustomAudioProcessor.h"
#include "plugin/DebugLog.h"

#include <vector>

namespace
{
void writeEditorLog(const juce::String& message, int level, const std::string& category)
{
    writeLogLine(message.toStdString(), level, category);
}
} // namespace

CustomAudioEditor::CustomAudioEditor(CustomAudioProcessor& processorToUse, Runtime::CoreObject& coreObjectToUse)
    : juce::AudioProcessorEditor(processorToUse), processor(processorToUse), coreObject(coreObjectToUse),
      parameterInterface(
          coreObject.createParameterInterface(Runtime::ParameterInterfaceType::AsyncSingleProducer, this)),
      bridge(*this), webView(BrowserViewPool::acquire())
{
    const juce::PluginHostType host;
    isLiveOrBitwig = host.isAbletonLive() || host.isBitwigStudio();

    applyEditorSize();
    // Visible to the framework from the start: it sends events and completes native calls only for
    // a visible view. Out of sight until the page takes this editor's handover (resized).
    addAndMakeVisible(*webView);
    webView->handOverTo(*this);
    startTimer(timerIntervalMs);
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

    // Out of the editor now, so that its embedded window leaves the host's window before the host
    // closes that; kept for the next editor.
    BrowserViewPool::release(std::move(webView));
    parameterInterface.reset();
}

void CustomAudioEditor::applyEditorSize()
{
    // Resizable by the host; the resize corner is the page's (the browser view's window lies above
    // any of the framework's).
    setResizable(true, false);
    // The limits attach the framework's default constrainer when there is none yet.
    if (getConstrainer() == nullptr)
        setResizeLimits(minWidth, minHeight, maxWidth, maxHeight);
    getConstrainer()->setFixedAspectRatio(aspectRatio);

    const juce::ScopedValueSetter<bool> own(settingOwnSize, true);
    const int height = clampHeight(processor.editorBounds.getHeight());
    if (height <= 0)
        setSize(defaultWidth, defaultHeight);
    else
        setSize(static_cast<int>(height * aspectRatio), height);

    setResizeLimits(minWidth, minHeight, maxWidth, maxHeight);
}

bool CustomAudioEditor::isPageReady() const
{
    return webView != nullptr && webView->hasPageTakenOver();
}

void CustomAudioEditor::resized()
{
    // The editor's own sizes are saved (they come from the saved height or the page's corner and
    // settings). A host's size is the user's only under the user's hand (see isUsersHostSize):
    // sizes a host passes while its window opens and settles, the echo of the editor's own clamped
    // size and a frame a few pixels off are shown, not saved, and the editor then asks the host for
    // the saved size again. A host's size outside the limits is brought inside them first.
    bool save = settingOwnSize;
    if (!settingOwnSize)
    {
        const bool users = clampingHostSize ? clampedSizeIsUsers : isUsersHostSize();
        if (!clampingHostSize && !isWithinLimits(getWidth(), getHeight()))
        {
            const juce::ScopedValueSetter<bool> clamping(clampingHostSize, true);
            clampedSizeIsUsers = users;
            setBoundsConstrained(getBounds());
            return;
        }
        save = users;
        if (users)
            returnsAsked = 0;
        else
            returnPending = true;
    }

    const juce::Rectangle<int> area(0, 0, getWidth(), getHeight());
    layOutView();
    if (save)
        processor.editorBounds = area;
    writeEditorLog("Resized interface: " + juce::String(area.getX()) + " " + juce::String(area.getY()) + " "
                       + juce::String(area.getWidth()) + " " + juce::String(area.getHeight()),
                   4, {});
}

bool CustomAudioEditor::isUsersHostSize()
{
    const auto now = juce::Time::getMillisecondCounter();
    if (isMouseButtonHeld())
    {
        // A button already held when the editor opened (the click that opened it) is not a drag.
        if (!buttonSeenUp)
            return false;
        hostDragOpen = true;
        lastHostDragStepMs = now;
        return true;
    }
    buttonSeenUp = true;
    return std::exchange(hostDragOpen, false) && now - lastHostDragStepMs <= dragEndGraceMs;
}

bool CustomAudioEditor::isMouseButtonHeld()
{
    // Asked of the window system only while the editor is on the screen (it has its display then).
    return getPeer() != nullptr && juce::ModifierKeys::getCurrentModifiersRealtime().isAnyMouseButtonDown();
}

bool CustomAudioEditor::isAtSavedSize() const
{
    // (The limits may move the width by a pixel from the height's.)
    const int height = clampHeight(processor.editorBounds.getHeight());
    return height > 0 ? getHeight() == height && std::abs(getWidth() - height * aspectRatio) <= 1.0
                      : getWidth() == defaultWidth && getHeight() == defaultHeight;
}

void CustomAudioEditor::returnToSavedSize()
{
    if (isAtSavedSize() || returnsAsked >= maxReturnsToSavedSize)
        return;
    ++returnsAsked;
    // The editor's own size: the framework's wrapper asks the host's window for it.
    applyEditorSize();
}

void CustomAudioEditor::layOutView()
{
    // Until the page shows this editor, the view lies just below the editor's area, where the
    // window system clips it away; it keeps its size, so the page is laid out and drawn for this
    // size already (and the web engine does not grow, as it does with each shrinking of the view).
    const juce::Rectangle<int> area(0, 0, getWidth(), getHeight());
    if (webView != nullptr)
        webView->setBounds(isPageReady() ? area : area.translated(0, area.getHeight()));
}

bool CustomAudioEditor::isWithinLimits(int width, int height)
{
    return width >= minWidth && width <= maxWidth && height >= minHeight && height <= maxHeight;
}

void CustomAudioEditor::timerCallback()
{
    // The user's hand: seen up once since the editor opened, and a drag of the host's border over.
    if (!buttonSeenUp || hostDragOpen)
        if (!isMouseButtonHeld() && getPeer() != nullptr)
        {
            buttonSeenUp = true;
            if (juce::Time::getMillisecondCounter() - lastHostDragStepMs > dragEndGraceMs)
                hostDragOpen = false;
        }
    if (std::exchange(returnPending, false))
        returnToSavedSize();
    else if (returnsAsked > 0 && isAtSavedSize())
        returnsAsked = 0; // the host took the saved size

    // The page's parameter updates ride this timer: nothing else is posted for them.
    if (pageEventsPending.exchange(false))
        drainEventsToPage();
    if (webView->isPageOverdue())
        webView->reloadPage();
    emitToPage("juce::draw", juce::var());

    if (isLiveOrBitwig)
    {
        const bool stopped = PageBridge::isAudioStopped(
            juce::Time::currentTimeMillis(), processor.lastProcessTimeMs.load(), processor.blockDurationMs.load());
        if (stopped != audioStopped)
        {
            audioStopped = stopped;
            emitToPage("juce::bypass", stopped);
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

juce::var CustomAudioEditor::callNativeFunction(const juce::String& name, const juce::Array<juce::var>& arguments)
{
    return bridge.invoke(name, arguments).completion;
}

void CustomAudioEditor::pageTookOver()
{
    layOutView();
}

void CustomAudioEditor::emitToPage(const juce::String& eventId, const juce::var& payload)
{
    // A page that has not taken this editor's handover yet may still show, and act for, another.
    if (isPageReady())
        webView->emitEventIfBrowserIsVisible(eventId, payload);
}

void CustomAudioEditor::sendStoredVersionReply()
{
    // Kept until a page listens; then sent once and forgotten.
    if (!isPageReady() || processor.versionCheckReply.isEmpty())
        return;
    emitToPage("juce::versioncheck", processor.versionCheckReply);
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
        emitToPage("juce::param", text);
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

    return CustomWebBrowserComponent::servePageFile(path);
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
    // A click on the page is the user's gesture: a host hears it as an edit of the control.
    if (auto* parameter = processor.getParameters()[index])
    {
        parameter->beginChangeGesture();
        parameter->setValueNotifyingHost(normalisedValue);
        parameter->endChangeGesture();
    }
}

void CustomAudioEditor::setEditorHeight(int height)
{
    // The page's settings and its resize corner: the user's.
    processor.editorBounds.setHeight(clampHeight(height));
    hostDragOpen = false;
    returnsAsked = 0;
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
    layOutView();
}

void CustomAudioEditor::checkForUpdate()
{
    if (processor.backend != nullptr)
        processor.backend->checkForUpdate();
}

void CustomAudioEditor::openProductURL()
{
    // Not the framework's launchInDefaultBrowser: on Linux it leaves its shell child unreaped.
    openInDesktopBrowser(PageBridge::productUrl);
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
