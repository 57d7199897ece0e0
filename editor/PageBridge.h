#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <optional>

// The plug-in's side of the page's native calls and of the texts it sends to the page.
// Browser-free so that every message can be driven directly; the editor supplies the Target.
// Threads: message thread only.
class PageBridge
{
public:
    // What the bridge reads and changes; the editor implements it over the processor.
    class Target
    {
    public:
        virtual ~Target() = default;
        virtual int getNumBridgeParameters() = 0;
        // Empty for a parameter without a name.
        virtual juce::String getBridgeParameterName(int index) = 0;
        virtual double getBridgeParameterValue(int index) = 0;
        virtual int getNumHostParameters() = 0;
        virtual void setHostParameter(int index, float normalisedValue) = 0;
        // Stores the height (kept inside the size limits) and applies the size rules; 0 or less
        // means the default size.
        virtual void setEditorHeight(int height) = 0;
        virtual int getSkin() = 0;
        // Any whole number the page sends; the target keeps it in its range.
        virtual void setSkin(int skin) = 0;
        virtual bool isAudioStoppedForPage() = 0;
        // Gives the browser view its bounds before the page is shown.
        virtual void prepareForStateReply() = 0;
        virtual void checkForUpdate() = 0;
        virtual void openProductURL() = 0;
        // Both peaks since the previous call; each is then set back to -100.
        virtual std::array<float, 2> takeLevelPeaks() = 0;
        // The host's track name: the category of the editor's own log lines.
        virtual juce::String getTrackName() = 0;
        virtual void logLine(const juce::String& message, int level, const juce::String& category) = 0;
    };

    // The outcome of one native call: what the page's promise completes with, and whether the
    // call was taken. A refused call changed nothing.
    struct Outcome
    {
        bool accepted = false;
        juce::String completion;
    };

    static constexpr const char* setParamValueName = "setParamValue";
    static constexpr const char* setSettingValueName = "setSettingValue";
    static constexpr const char* getPluginStateName = "getPluginState";
    static constexpr const char* checkForUpdateName = "checkForUpdate";
    static constexpr const char* openProductURLName = "openProductURL";
    static const juce::StringArray& nativeFunctionNames();

    explicit PageBridge(Target& target);

    Outcome invoke(const juce::String& function, const juce::Array<juce::var>& arguments);
    // The same call with its arguments as the JSON array the page sent.
    Outcome invokeWithJson(const juce::String& function, const juce::String& argumentsJson);

    Outcome setParamValue(const juce::Array<juce::var>& arguments);
    Outcome setSettingValue(const juce::Array<juce::var>& arguments);
    Outcome getPluginState(const juce::Array<juce::var>& arguments);
    Outcome checkForUpdate(const juce::Array<juce::var>& arguments);
    Outcome openProductURL(const juce::Array<juce::var>& arguments);

    // The body of "level.json"; takes (and resets) the peaks.
    juce::String takeLevelText();

    // Payload of "juce::param"; empty for the index -1 (nothing is sent).
    static juce::String parameterEventText(juce::int64 index, double value);
    static juce::String levelText(float left, float right);
    // A number as C's "%f" writes it.
    static juce::String fixed(double value);
    // A whole number the page sent, within int's range; nothing for any other value or type.
    static std::optional<int> wholeNumberOf(const juce::var& value);

    // The processor's counters as the statistics line prints them.
    struct Statistics
    {
        int processedBuffers = 0;
        int minBlockSize = 0, maxBlockSize = 0, minNumChannels = 0, maxNumChannels = 0;
        float averagePlaybackSpeed = 0.0f;
        std::array<float, 2> levelPeaks {}, statsPeaks {};
    };
    static juce::String statisticsLine(const Statistics& statistics);
    // floor(x), ".", floor of the hundredths, in single precision: 1.5 gives "1.50", 1.05 gives "1.4".
    static juce::String formatHundredths(float x);

    // The audio counts as stopped when no block came for five block lengths (at least 10 ms).
    static bool isAudioStopped(juce::int64 nowMs, juce::int64 lastProcessTimeMs, float blockDurationMs);

    // Where "openProductURL" leads.
    static constexpr const char* productUrl = "https://www.orvalis.audio/get/qmv";

private:
    Target& target;
};
