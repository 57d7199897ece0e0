#pragma once

#include "plugin/DebugLog.h"
#include "plugin/JuceAudioProcessor.h"
#include "plugin/OnlineFrontend.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Runtime
{
class TopPatcher;
}

// The plug-in's processor: the engine adapter plus what the editor shows (meters, block
// statistics, editor size and skin, version-check reply) and the online services.
// Threads: the measuring fields are written by the audio thread and read (and reset) by the
// editor on the message thread, so they are atomics; the skin, the editor bounds and the track
// name are written and read on whichever thread the host or the editor uses (atomics, or a small
// lock the audio thread never takes); versionCheckReply belongs to the message thread.
class CustomAudioProcessor : public Runtime::JuceAudioProcessor, public OV::Frontend
{
public:
    // The editor's bounds, read and written as a whole.
    class EditorBounds
    {
    public:
        juce::Rectangle<int> get() const;
        EditorBounds& operator=(const juce::Rectangle<int>& bounds);
        int getHeight() const { return get().getHeight(); }
        void setHeight(int height);

    private:
        mutable std::mutex mutex;
        juce::Rectangle<int> bounds;
    };

    // "ui_h" and "ui_skin" as a state blob gives them (any JSON value), by the editor's rules: a
    // height of 0 (the editor's default size) or within the editor's limits, and a known skin.
    static int editorHeightFromState(const juce::var& value);
    static int skinFromState(const juce::var& value);

    CustomAudioProcessor(const nlohmann::json& description, const nlohmann::json& presets,
                         const Runtime::BinaryDataImpl& data);
    ~CustomAudioProcessor() override;

    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    // The reverb's tail, so that hosts which stop processing once the input is silent (or end an
    // export at the last clip) keep it: after the input ends the output falls below -90 dB of the
    // input's level within 1.5 s at the longest CONTOUR, at every rate.
    double getTailLengthSeconds() const override { return tailSeconds; }
    static constexpr double tailSeconds = 2.0;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    // "bypass" is the host's bypass switch: the VST3 wrapper adds none of its own and never
    // calls processBlockBypassed. Hosts that still call it turn "bypass" on (and a plain block
    // after one turns it off again), so both ways are one switch with one fade.
    juce::AudioProcessorParameter* getBypassParameter() const override { return bypassParameter; }
    void processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    // What the VST3 wrapper asks beyond the processor: which MIDI controllers it turns into host
    // parameters.
    juce::VST3ClientExtensions* getVST3ClientExtensions() override { return &vst3Extensions; }
    // Counts the editor in numEditors and logs it; the framework owns the editor.
    juce::AudioProcessorEditor* createEditor() override;
    // The blob keeps the current program's index ("program", when it is one of the programs); a
    // restore sets the index and never applies that program's preset. A blob whose patcher state
    // cannot be read leaves everything as it was, the editor's size and skin and the program
    // included (and says so in the log).
    void getStateInformation(juce::MemoryBlock& destination) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    void updateTrackProperties(const TrackProperties& properties) override;
    bool isBusesLayoutSupported(const BusesLayout& layout) const override;

    void versionCheckReceived(const juce::String& reply) override;

    // The statistics fields back to their start values.
    void resetStatistics();

    // Input peaks (linear) while an editor is open; the editor reads them and sets them to -100.
    std::atomic<float> levelPeaks[2] { { -100.0f }, { -100.0f } };
    // Wall-clock milliseconds of the last block.
    std::atomic<int64_t> lastProcessTimeMs { 0 };
    // Host block size x 1000 / rate, from prepareToPlay.
    std::atomic<float> blockDurationMs { 512.0f * 1000.0f / 48000.0f };
    std::atomic<int> numProcessedBuffers { 0 };
    std::atomic<float> averagePlaybackSpeed { 0.0f };
    // Since the last resetStatistics, while an editor is open and the log is on.
    std::atomic<int> minBlockSize { 2147483647 };
    std::atomic<int> maxBlockSize { 0 };
    std::atomic<int> minNumChannels { 2147483647 };
    std::atomic<int> maxNumChannels { 0 };
    std::atomic<float> statsPeaks[2] { { -100.0f }, { -100.0f } };

    std::atomic<int> uiSkin { 0 };
    // Height 0: the editor's default size.
    EditorBounds editorBounds;
    // Handed to the page by the editor's timer, which then empties it (message thread only).
    juce::String versionCheckReply;
    // UTF-8; the category of the processor's and the editor's log rows.
    std::string getTrackName() const;
    // Open editors: createEditor adds one, the editor's destructor takes one off while above 0.
    std::atomic<int> numEditors { 0 };
    // Version check and usage statistics (null only while the online services are not built in).
    std::unique_ptr<OV::Backend> backend;

private:
    // The index a blob's "program" gives when it is a whole number naming one of the programs,
    // else -1.
    int programFromState(const juce::var& value);
    // Whether the binaural stage has an HRIR set for the rate it was last prepared at.
    bool rendersAtPreparedRate();

    mutable std::mutex trackNameMutex;
    std::string trackName;

    // Largest absolute sample of a channel over the block (0 for a block flagged clear).
    static float channelPeak(const juce::AudioBuffer<float>& buffer, int channel);

    void processFloat(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, bool hostBypassed);
    // A block the host called bypassed (or the first plain one after such blocks) sets "bypass",
    // before the gate: the first block carries it like any value.
    void followHostBypass(bool hostBypassed);
    // What every admitted host block does before the engine: a mono input feeds both of the
    // patch's inputs.
    void beginHostBlock(juce::AudioBuffer<float>& buffer);

    // Controllers 1 to 3 drive "SPHERE", "CONTOUR" and "bypass" on any channel, and the patch reads
    // no other. The wrapper makes parameters for controllers 0 to 3 of the 16 channels only (64, not
    // 2080: each costs the plug-in and the host some 2.7 KiB); 0 as well, so that a host that asks
    // a channel's controllers from 0 on and stops at the first one refused still finds 1 to 3.
    struct Vst3Extensions : juce::VST3ClientExtensions
    {
        static constexpr int highestEmulatedController = 3;
        bool isMidiControllerEmulated(int controllerNumber) const override
        {
            return controllerNumber >= 0 && controllerNumber <= highestEmulatedController;
        }
    };
    Vst3Extensions vst3Extensions;

    // The patch the engine runs.
    Runtime::TopPatcher* topPatcher();
    // "bypass" when it is a two-step switch (a host's bypass must be one), else null.
    juce::AudioProcessorParameter* bypassParameter = nullptr;
    // Whether the last host block came through processBlockBypassed (audio thread only).
    bool lastBlockBypassed = false;
    // The block counters and the statistics start afresh, and the latency is read, before the gate
    // opens.
    void beforeBlocksResume(double sampleRate, int hostBlock) override;
    // Samples, as the last preparation found them (written under the preparation mutex).
    std::atomic<int> preparedLatency { 0 };
    void landFirstBlockValuesAtOnce() noexcept override;
};
