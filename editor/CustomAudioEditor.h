#pragma once

#include "editor/BrowserViewPool.h"
#include "editor/PageBridge.h"
#include "engine/CoreObject.h"
#include "engine/EventHandler.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <atomic>
#include <functional>
#include <memory>

class CustomAudioProcessor;

// The plug-in's editor: the web page in a browser view, bridged to the processor and the engine.
// The view is lent by BrowserViewPool for as long as the editor lives; its page, loaded or told of
// the new editor, then asks for the processor's state.
// Threads: everything on the message thread, except eventsAvailable, which the engine calls on
// the audio thread and which only sets a flag: the display timer, which runs anyway while the
// editor is open, then drains (drainEventsToPage); nothing is posted for the events.
class CustomAudioEditor : public juce::AudioProcessorEditor,
                          public juce::AudioProcessorListener,
                          public juce::Timer,
                          public Runtime::EventHandler,
                          private CustomWebBrowserComponent::Client,
                          private PageBridge::Target
{
public:
    CustomAudioEditor(CustomAudioProcessor& processor, Runtime::CoreObject& coreObject);
    ~CustomAudioEditor() override;

    void applyEditorSize();

    void resized() override;
    void timerCallback() override;
    void eventsAvailable() override;
    void handleParameterEvent(const Runtime::ParameterEvent& event) override;
    void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}

    // The provider the browser view asks for every page file and for "level.json".
    std::optional<juce::WebBrowserComponent::Resource> serveResource(const juce::String& url) override;

    static constexpr double aspectRatio = 627.0 / 161.0;
    static constexpr int minWidth = 600, maxWidth = 1920, minHeight = 154, maxHeight = 493;
    static constexpr int defaultWidth = 800, defaultHeight = 205;
    static constexpr int timerIntervalMs = 33;
    // The browser view's size until the page asks for its state: X refuses a window of 0 x 0.
    static constexpr int hiddenViewSize = 1;

    // A height as the size rules take it: 0 (the default size) for 0 or less, else inside the limits.
    static int clampHeight(int height);
    // A skin number the page may set: 0 or 1.
    static int clampSkin(int skin);
    static constexpr int maxSkin = 1;

    // True from the page's first native call to this editor until a page starts loading. (Not from
    // the browser's load-finished report: WebKitGTK may send that before the page's script has run.)
    bool isPageReady() const { return pageReady; }
    CustomWebBrowserComponent* getBrowserView() const { return webView.get(); }

private:
    // CustomWebBrowserComponent::Client
    juce::var callNativeFunction(const juce::String& name, const juce::Array<juce::var>& arguments) override;
    void pageAboutToLoad() override;

    // PageBridge::Target
    int getNumBridgeParameters() override;
    juce::String getBridgeParameterName(int index) override;
    double getBridgeParameterValue(int index) override;
    int getNumHostParameters() override;
    void setHostParameter(int index, float normalisedValue) override;
    void setEditorHeight(int height) override;
    int getSkin() override;
    void setSkin(int skin) override;
    bool isAudioStoppedForPage() override;
    void prepareForStateReply() override;
    void checkForUpdate() override;
    void openProductURL() override;
    std::array<float, 2> takeLevelPeaks() override;
    juce::String getTrackName() override;
    void logLine(const juce::String& message, int level, const juce::String& category) override;

    void sendStoredVersionReply();
    // Hands the engine's queued events to the handlers (the page's "juce::param" events).
    void drainEventsToPage();

    CustomAudioProcessor& processor;
    Runtime::CoreObject& coreObject;
    // Set by eventsAvailable (audio thread), taken by the display timer.
    std::atomic<bool> pageEventsPending { false };
    std::unique_ptr<Runtime::ParameterEventInterface> parameterInterface;
    PageBridge bridge;
    std::unique_ptr<CustomWebBrowserComponent> webView;
    bool audioStopped = false;
    bool isLiveOrBitwig = false;
    // A reply stored while no page listens would be lost: it waits for this.
    bool pageReady = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(CustomAudioEditor)
};
