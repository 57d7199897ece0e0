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
// the new editor, then asks for the processor's state. Until the page has done so under this
// editor's handover, the view is kept out of sight (below the editor's area) and the editor sends
// it nothing: no other instance's settings ever show in this editor.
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
    // A host's size that comes this soon after one taken under the user's held button still
    // belongs to that drag (its last step, read by the host after the button went up).
    static constexpr juce::uint32 dragEndGraceMs = 250;
    // How often in a row an editor asks a host that answers with sizes of its own for the saved one.
    static constexpr int maxReturnsToSavedSize = 3;
    // A height as the size rules take it: 0 (the default size) for 0 or less, else inside the limits.
    static int clampHeight(int height);
    static bool isWithinLimits(int width, int height);
    // A skin number the page may set: 0 or 1.
    static int clampSkin(int skin);
    static constexpr int maxSkin = 1;

    // True once the page has made a call under this editor's handover (it has then hidden whatever
    // it showed before and asked for this editor's state). Not from the browser's load-finished
    // report: WebKitGTK may send that before the page's script has run.
    bool isPageReady() const;
    CustomWebBrowserComponent* getBrowserView() const { return webView.get(); }

private:
    // CustomWebBrowserComponent::Client
    juce::var callNativeFunction(const juce::String& name, const juce::Array<juce::var>& arguments) override;
    void pageTookOver() override;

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

    // Events reach the page only once it shows this editor.
    void emitToPage(const juce::String& eventId, const juce::var& payload);
    void sendStoredVersionReply();
    // Hands the engine's queued events to the handlers (the page's "juce::param" events).
    void drainEventsToPage();
    // The browser view's bounds for the editor's size and the page's state.
    void layOutView();
    // Whether the size a host gives now is the user's: a mouse button held (pressed since the
    // editor opened) while the host resizes, as when the user drags the host window's border, or
    // the last step of such a drag.
    bool isUsersHostSize();
    bool isMouseButtonHeld();
    // Back to the saved height's size after a host's size of its own, asking the host for it.
    void returnToSavedSize();
    bool isAtSavedSize() const;

    CustomAudioProcessor& processor;
    Runtime::CoreObject& coreObject;
    // Set by eventsAvailable (audio thread), taken by the display timer.
    std::atomic<bool> pageEventsPending { false };
    std::unique_ptr<Runtime::ParameterEventInterface> parameterInterface;
    PageBridge bridge;
    std::unique_ptr<CustomWebBrowserComponent> webView;
    bool audioStopped = false;
    bool isLiveOrBitwig = false;
    // Where a size comes from: the editor itself, or a host (user's or not) being brought
    // inside the limits.
    bool settingOwnSize = false;
    bool clampingHostSize = false;
    bool clampedSizeIsUsers = false;
    // The user's hand, as far as the editor has seen it.
    bool buttonSeenUp = false;
    bool hostDragOpen = false;
    juce::uint32 lastHostDragStepMs = 0;
    // A return to the saved size waits for the timer; a host that insists is asked only so often
    // (counted until it takes the saved size).
    bool returnPending = false;
    int returnsAsked = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(CustomAudioEditor)
};
