#pragma once

#include "engine/CoreObject.h"
#include "engine/LockOrder.h"
#include "engine/PatcherStateJson.h"
#include "plugin/EventWakeUp.h"
#include "plugin/JuceParameters.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <nlohmann/json.hpp>
#include <readerwriterqueue/readerwriterqueue.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

namespace Runtime
{

// Named data blobs the processor may load external data references from (none in this build).
class BinaryDataImpl
{
public:
    struct Entry
    {
        const char* data = nullptr;
        size_t sizeInBytes = 0;
    };

    // Copies the entry out and returns true when the name is present.
    bool get(const std::string& name, Entry& entry) const;
    void add(const std::string& name, Entry entry) { entries[name] = entry; }

private:
    std::unordered_map<std::string, Entry> entries;
};

// Posted to a data-reference listener on the message thread after a file was handed to the engine.
class DataRefUpdatedMessage : public juce::Message
{
public:
    DataRefUpdatedMessage(juce::String id, juce::String fileName) : id(std::move(id)), fileName(std::move(fileName)) {}
    const juce::String id;
    const juce::String fileName;
};

// The generic adapter between the framework's audio processor and the engine runtime.
// The core object is a base before the framework's processor, so the engine and its patcher
// exist (and the buses can be read from them) before that base is built, and go last.
// Threads: blocks on the audio thread; parameters from any thread; programs, state, the drain
// of engine events and the event handlers on the message thread (state also on the host's
// thread of choice: it never takes the engine from a running block, see Engine); preparations on
// the host's preparing thread, kept apart from each other by a mutex and from a block that comes
// anyway by the block gate; the worker thread (workerThreadName) loads and frees external data.
//
// Values set after a preparation and before its first block land with that block: the first
// block of an offline render settles them itself (as a restore at that moment would be), one in
// real time lands them, with the values it carries, at its start at once (no time for a settle).
// Whatever was set is in a save at once, block or no block (the engine's capture holds the sets
// no block has applied yet).
// What the plug-in changes itself (a MIDI controller, a program) reaches the host parameters
// without a gesture: a host hears it as the plug-in's own change (in VST3, an output parameter
// change of a process call), never as a user's edit, which a host records as the user touching
// the control. Nothing the host gave (its sets, a state it restores) is reported back to it.
class JuceAudioProcessor : public EventHandler,
                           public CoreObjectHolder,
                           public juce::AudioProcessor,
                           private ParameterValueListener
{
public:
    // At most 15 characters: Linux refuses longer thread names.
    static constexpr const char* workerThreadName = "qmv-loaddealloc";

    JuceAudioProcessor(const nlohmann::json& description, const nlohmann::json& presets, const BinaryDataImpl& data);
    ~JuceAudioProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    // Until the next preparation a restore waits for it.
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        processHostBlock(buffer, midi);
    }
    // Double precision is not offered (supportsDoublePrecisionProcessing stays false), so the
    // framework's wrappers refuse a host's 64-bit set-up and never call these. A caller that
    // does all the same gets silence: the framework's own versions would assert and hand back
    // the input unprocessed and undelayed.
    void processBlock(juce::AudioBuffer<double>& buffer, juce::MidiBuffer& midi) override;
    void processBlockBypassed(juce::AudioBuffer<double>& buffer, juce::MidiBuffer& midi) override;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }

    int getNumPrograms() override;
    int getCurrentProgram() override { return currentProgram; }
    // The program's values reach the host parameters at once (so a save right after holds them);
    // the whole program state is applied at the start of the next block.
    void setCurrentProgram(int index) override;
    const juce::String getProgramName(int index) override;
    void changeProgramName(int, const juce::String&) override {}

    void getStateInformation(juce::MemoryBlock& destination) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported(const BusesLayout& layout) const override;

    // Audio thread, end of a block: only marks the wake-up; the module's watcher then posts
    // the drain to the message thread (drainEventsToHost).
    void eventsAvailable() override;
    // Message thread: hands the engine's queued events to the handlers below.
    void drainEventsToHost();
    // Engine events back to the host (message thread, inside drainEvents).
    void handleParameterEvent(const ParameterEvent& event) override;
    void handlePresetEvent(const PresetEvent& event) override;
    void handleStartupEvent(const StartupEvent& event) override;

    // Starts the worker thread; called by whoever creates the processor, once it is whole: a thread
    // started inside this base's constructor would run while the constructor of a derived class
    // still builds what it may reach.
    void startWorkerThread();
    // Ends the worker thread and joins it: once this returns no code of it runs, so the host may
    // unload the library. The most derived destructor calls it first, for the same reason.
    void stopWorkerThread();
    // Worker thread: every 500 ms, and at once for a request, loads the requested files and
    // frees the data the engine let go of.
    void run();
    // Loads the whole file the reader reads and hands it to the engine; takes the reader over.
    void loadDataRef(const juce::String& id, const juce::String& fileName, juce::AudioFormatReader* reader);
    // Queues a load for the worker thread (message thread).
    void requestDataRefLoad(const juce::String& id, const juce::String& filePath);
    juce::String getLoadedDataRefFile(const juce::String& id);
    void setDataRefListener(juce::MessageListener* listener);

    CoreObject& getCoreObject() noexcept { return coreObject; }
    EventWakeUp& getEventWakeUp() noexcept { return wakeUp; }
    // Engine parameter indices whose engine-side changes are reported to the host.
    const std::set<size_t>& getNotifyParameters() const noexcept { return notifyParameters; }

protected:
    // Where a block's transport comes from: the host's play head (a host block), or nowhere
    // (a settling pass, on whichever thread prepares or restores: the framework promises no
    // valid play head there, and some hosts' play heads are not thread-safe).
    enum class Transport
    {
        fromHost,
        neutral
    };

    // A host's block. A call without samples only hands over the host's values (the framework sets
    // them before it; a save holds them from then on) and is no first block; any other passes the
    // block gate (see HostBlockPass) into processAdmittedBlock, or is silent.
    void processHostBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi);
    // A host block the gate let in.
    virtual void processAdmittedBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
    {
        processFloatBlock(buffer, midi);
    }
    // The block path shared by the host's blocks and the settling passes: engine time, host
    // transport and MIDI in, the engine, MIDI out.
    void processFloatBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi,
                           Transport transport = Transport::fromHost);

    struct BlockTiming
    {
        double sampleRate = 0.0;
        MillisecondTime blockStart = 0.0;
        double msPerSample = 0.0;
        double samplesPerMs = 0.0;
    };
    void preProcess(BlockTiming& timing, Transport transport);
    // The host's messages at samples from `from` (inclusive) to `to` (exclusive), as engine events
    // timed from the engine's current time, which is that of sample pieceStart.
    void takeMidiInput(const juce::MidiBuffer& midi, int pieceStart, int from, int to, double msPerSample);
    static bool sameMidiTarget(const MidiEvent& a, const MidiEvent& b) noexcept;
    // Drops every message at that instant that a later one with the same target overrides.
    void keepLastWordsAt(MillisecondTime time);
    void postProcess(const BlockTiming& timing, juce::MidiBuffer& midi);

    // The largest block the engine is prepared for at this rate: 512 frames at 48 kHz, scaled.
    static int engineBlockLimit(double sampleRate);
    // Rates the patch is prepared at: 1 kHz to 768 kHz. At any other rate (0, negative, not a
    // number, or one whose delay lines would take gigabytes) the preparation is refused and the
    // host's blocks are silent until a preparation at a supported rate.
    static bool isSupportedSampleRate(double sampleRate);
    // The rate the patch is prepared at for the rate a host reports: 44.1, 48, 88.2, 96 or
    // 192 kHz for a rate within 0.01 % of it (some drivers report 47999.9999 Hz), else the
    // reported rate.
    static double nominalSampleRate(double reportedRate);
    // Prepares the engine (at the nominal rate) for the host's maximum block, runs the settling
    // passes and beforeBlocksResume, then lets blocks in; returns the engine's block. Called by the
    // preparing thread under preparationMutex.
    int prepareAndSettle(double reportedRate, int maximumExpectedSamplesPerBlock);
    // The last step of every preparation (the host's and a restore's settle) before the gate
    // lets a block in: whatever the first block after it reads is written here. Preparing thread.
    virtual void beforeBlocksResume(double sampleRate, int hostBlock);
    // The block that opens the gate (the first after a preparation) is about to run: what it
    // carries, and what was set before it and not settled, lands at its start at once: nobody has
    // heard the settings it replaces. Audio thread.
    virtual void landFirstBlockValuesAtOnce() noexcept {}
    // About one second of silence through the patch, in blocks of at most the patch's own block,
    // whatever the host's maximum: the start-up settings change and the first fades are over
    // before the host's audio arrives, and nothing played before a new preparation comes back.
    void runSettlingPasses(double sampleRate);
    // When no host block has run since the last preparation, the preparation is made again, so
    // the values of a restore (or those set before an offline render's first block) are settled
    // as if they had come before it.
    void settleBeforeFirstBlock();
    // An offline render's first block, before it runs: settles the values set since the last
    // settle began, when no host block has run since the preparation (else nothing).
    void settleSetsBeforeFirstBlock() noexcept;
    // No drain of this processor runs once this returns (see EventWakeUp::stop).
    void stopWakeUps();
    // A host block's pass through the block gate, for as long as the block runs: not admitted
    // while a preparation or a restore settles (the block is then silent; the audio thread never
    // waits). Values set before the first block never hold a block back. While an admitted block
    // runs, a preparation that starts waits for it to end, so a host that prepares while its audio
    // thread still plays never has the two meet.
    // An offline render's first block first settles the values set before it; a block that
    // opens the gate lands them at its start (landFirstBlockValuesAtOnce).
    class HostBlockPass
    {
    public:
        explicit HostBlockPass(JuceAudioProcessor& processor) noexcept;
        ~HostBlockPass();
        HostBlockPass(const HostBlockPass&) = delete;
        HostBlockPass& operator=(const HostBlockPass&) = delete;
        bool admitted() const noexcept { return isAdmitted; }

    private:
        JuceAudioProcessor& processor;
        bool isAdmitted = false;
    };
    // A restore on the calling thread: sets the host parameters the values carry (so the host reads
    // them as soon as the restore returns), hands the values to the engine and, before the first
    // block, settles them.
    void restoreParameterValues(const ParameterValueSet& values);
    // The host parameters take the values (the plug-in's own change: no gesture).
    void setHostParametersFrom(const ParameterValueSet& restored);

    // Host MIDI messages one engine pass takes in: the engine's event list keeps room for them
    // besides its own events. A block with more is processed in pieces, none losing an event.
    static constexpr int maxMidiEventsPerPass = 1024;

    MidiEventList midiInput;
    MidiEventList midiOutput;
    std::unique_ptr<PresetList> presetList;
    std::shared_ptr<const PatcherState> initialState; // alike in every instance: held once
    // Set and read on whichever threads the host restores, saves and chooses programs on.
    std::atomic<int> currentProgram { 0 };
    bool isInStartup = false;
    bool isSettingPreset = false;
    std::unordered_map<size_t, int> hostParameterIndex;
    std::set<size_t> notifyParameters;

    // Serialises preparations (the host's and a restore's); never taken on the audio thread.
    // Taken before the engine's state traffic (a preparation reads the patcher's state form).
    RankedMutex preparationMutex { LockRank::processorPreparation };

    double lastTempo = -1.0;
    std::pair<int, int> lastTimeSignature { 0, 0 };
    double lastBeatTime = -1.0;
    bool lastPlaying = false;

private:
    // Hands memory the engine let go of to the worker thread (never frees on the caller's thread).
    void releaseDataCallback(const char* id, char* data);
    static juce::AudioProcessor::BusesProperties makeBusesProperties(CoreObject& coreObject,
                                                                     const nlohmann::json& description);

    void processEngine(juce::AudioBuffer<float>& buffer, int firstSample, int sampleCount);

    // Who may run blocks. Only the preparing thread (under preparationMutex) moves the gate
    // into or out of the settling states; a host block only moves it Fresh -> Open (it is the
    // first block of the preparation) and Settling -> SettlingRefused (it was turned away).
    // Everything a block reads is written before the store that leaves Settling, and the
    // block's load of the gate orders its reads after that store.
    //   Unprepared       no preparation (none yet, released, or a maximum block of 0): blocks
    //                    pass and the engine runs them unprepared, as it did before any host call.
    //   Settling         the preparing thread runs the settling passes (of the host's preparation,
    //                    of a restore before the first block, or of an offline render's first
    //                    block, which runs them itself); a host block that comes is silent.
    //   SettlingRefused  as Settling, and a host block came meanwhile: the host is playing, so
    //                    the settle ends in Open rather than Fresh and later restores take the
    //                    playing path. Lives no longer than that settle.
    //   Fresh            prepared, no host block yet: a restore may take the gate back to
    //                    Settling to settle its values as if they had come before the
    //                    preparation. The block that leaves Fresh lands what was set and not
    //                    settled at its start.
    //   Open             blocks run; a restore takes the playing path (no settle).
    //   Refused          the rate was refused; blocks are silent until the next preparation.
    enum class BlockGate : int
    {
        Unprepared,
        Settling,
        SettlingRefused,
        Fresh,
        Open,
        Refused
    };
    std::atomic<BlockGate> blockGate { BlockGate::Unprepared };
    // Host blocks between their look at the gate and their end. Counted before the look, so that
    // a preparation that has shut the gate and then sees none inside has none to wait for.
    std::atomic<int> blocksInside { 0 };
    enum class BlockEntry
    {
        refused,
        admitted,
        opensGate // the first block of the preparation
    };
    BlockEntry enterHostBlock() noexcept;
    // The preparing thread, once the gate is shut: until every admitted block has ended.
    void waitForHostBlocksToEnd() const;
    std::atomic<double> preparedRate { 0.0 };
    std::atomic<int> preparedMaximumBlock { 0 };

    std::unordered_map<juce::String, juce::String> loadedDataRefFiles;
    std::mutex dataRefMutex;
    juce::AudioFormatManager formatManager;
    juce::MessageListener* dataRefListener = nullptr;
    moodycamel::ReaderWriterQueue<char*> deallocQueue { 32 };
    moodycamel::ReaderWriterQueue<std::pair<juce::String, juce::String>> fileRequestQueue { 32 };
    // A value set while the gate is Settling or Fresh: an offline first block settles it.
    void parameterValueQueued() noexcept override;
    // Values set since the last settle began, while no host block had run yet. Cleared as a settle
    // begins (it takes every value set before) and by the block that opens the gate.
    std::atomic<bool> setsAwaitingSettle { false };

    // Runs drainEventsToHost on the message thread when a block has signalled.
    EventWakeUp wakeUp { [this] { drainEventsToHost(); } };

    std::thread worker;
    std::mutex workerMutex;
    std::condition_variable workerWake;
    bool workerRequested = false; // under workerMutex
    bool workerToEnd = false;     // under workerMutex
};

} // namespace Runtime

// The framework's entry hook calls this.
juce::AudioProcessor* createDefaultProcessor();
