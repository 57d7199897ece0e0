#pragma once

#include "engine/EngineInterface.h"
#include "engine/EventList.h"
#include "engine/EventQueue.h"
#include "engine/ParameterEventInterface.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Runtime
{

class PatcherState;
struct ParameterValueSet;

using UniquePatcher = std::unique_ptr<PatcherInterface, PatcherDestroyer>;
using MidiEventList = std::vector<MidiEvent>;

// The single-threaded heart of the engine: owns the current patcher, keeps the
// millisecond clock and the time-sorted event lists, and delivers every event
// that falls due in a block just before the patcher processes it.
// Threads: everything runs on the processing thread (the audio thread), or on a
// thread that replaces the patcher or sets its state while no block runs;
// Engine adds the guards that make that so.
class EngineCore : public EngineInterface, public ParameterEventInterface, public ProbingInterface
{
public:
    // Room kept in each event list so that steady-state blocks never allocate;
    // incoming events beyond it wait in their queues for the next block.
    static constexpr size_t reservedEvents = 2048;
    // Room kept for registered interfaces (the engine does not enforce a limit).
    static constexpr size_t reservedInterfaces = 32;
    // Events that one delivery pass takes into itself before it leaves the rest
    // for the next block, so a pass always ends. Clocks get more room: a clock
    // that sets itself again moves on by a sample each time.
    static constexpr size_t maxInPassInsertions = 4096;
    static constexpr size_t maxInPassClockInsertions = 16384;
    // Sample period before the first preparation: 1000 / 44100 ms.
    static constexpr double defaultSamplePeriod = 0.02267573696;

    EngineCore();
    ~EngineCore() override;

    EngineCore(const EngineCore&) = delete;
    EngineCore& operator=(const EngineCore&) = delete;

    // EngineInterface: services to the patcher.
    void scheduleClockEvent(EventTarget* target, ClockIndex clockIndex, MillisecondTime time) override;
    void scheduleClockEventWithValue(EventTarget* target, ClockIndex clockIndex, MillisecondTime time,
                                     double value) override;
    void flushClockEvents(EventTarget* target, ClockIndex clockIndex, bool execute) override;
    void flushClockEventsWithValue(EventTarget* target, ClockIndex clockIndex, double value, bool execute) override;
    void sendMidiEvent(int port, int byte1, int byte2, int byte3, MillisecondTime time) override;
    void sendMidiEventList(int port, const listbase<double>& bytes, MillisecondTime time) override;
    void sendOutlet(EngineLink* sender, Index outletIndex, double value, SampleIndex sampleOffset) override;
    void sendDataRefUpdated(Index dataRefIndex) override;
    void sendTempoEvent(double tempo) override;
    void sendTransportEvent(int state) override;
    void sendBeatTimeEvent(double beatTime) override;
    void sendTimeSignatureEvent(int numerator, int denominator) override;
    void sendNumMessage(MessageTag tag, MessageTag objectId, double number, MillisecondTime time) override;
    void sendListMessage(MessageTag tag, MessageTag objectId, const listbase<double>& list,
                         MillisecondTime time) override;
    void sendBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time) override;
    void notifyParameterValueChanged(ParameterIndex index, double value, bool ignoreValue) override;
    void scheduleParameterChange(ParameterIndex index, double value, MillisecondTime delay) override;
    void scheduleParameterBang(ParameterIndex index, MillisecondTime delay) override;
    void restoreEventsRetargeted(PatcherEventTarget* oldTarget, PatcherEventTarget* newTarget) override;
    void restoreEventsForTarget(PatcherEventTarget* target) override;
    MillisecondTime getCurrentTime() override { return currentTime; }
    void presetTouched() override;

    // Parameter face: answers for the current patcher.
    ParameterIndex getNumParameters() const override;
    const char* getParameterName(ParameterIndex index) const override;
    const char* getParameterId(ParameterIndex index) const override;
    void getParameterInfo(ParameterIndex index, ParameterInfo* info) const override;
    double getParameterValue(ParameterIndex index) override;
    void setParameterValue(ParameterIndex, double, MillisecondTime) override {}
    double convertToNormalizedParameterValue(ParameterIndex index, double value) const override;
    double convertFromNormalizedParameterValue(ParameterIndex index, double normalizedValue) const override;
    double constrainParameterValue(ParameterIndex index, double value) const override;
    // Processing thread only (or a thread holding the engine for a replacement).
    void scheduleEvent(EventVariant event) override;
    void setScheduleCallback(ScheduleCallback callback) override { scheduleCallback = std::move(callback); }
    void drainEvents() override {}

    void* probe() override;

    // Own operations.
    virtual PatcherInterface* getPatcher() const { return patcher.get(); }

    // Stores the rate and block size that every later block is measured with and
    // prepares the patcher. A max block size of 0 leaves the engine unprepared.
    virtual bool prepareToProcess(double sampleRate, Index maxBlockSize, bool force);

    // Installs a patcher (a NullPatcher for null); true when the given one was installed.
    virtual bool setPatcher(UniquePatcher newPatcher);

    virtual Index getParameterInterfaceCapacity() const { return 32; }
    // Made by Engine; the core has no thread-safe interfaces of its own.
    virtual std::unique_ptr<ParameterEventInterface> createParameterInterface(ParameterInterfaceType type,
                                                                              EventHandler* handler);

    // One audio block. Never throws; a block longer than the prepared maximum
    // is processed as consecutive sub-blocks of at most that size.
    virtual void process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs,
                         Index numOutputs, Index sampleCount, const MidiEventList* midiInput,
                         MidiEventList* midiOutput);

    // True when the state was handed to the patcher; a throwing setPreset
    // still sends the end notice and clears the setting flag, then rethrows.
    virtual bool setPatcherState(std::unique_ptr<PatcherStateInterface> state);
    // Null when the state could not be read (Engine: the engine stayed busy).
    virtual std::shared_ptr<PatcherState> getPatcherState();
    virtual void beginProcessDataRefs() {}
    virtual void endProcessDataRefs() {}

    // Registered interfaces receive outgoing events and feed incoming ones.
    // Processing thread only (Engine applies its service notifications here).
    void addRegisteredInterface(ParameterEventInterfaceImpl* parameterInterface);
    // Returns whether it was registered.
    bool removeRegisteredInterface(ParameterEventInterfaceImpl* parameterInterface);
    const std::vector<ParameterEventInterfaceImpl*>& getRegisteredInterfaces() const { return registeredInterfaces; }

    double getSamplePeriod() const { return samplePeriod; }
    double getPreparedSampleRate() const { return preparedSampleRate; }
    Index getPreparedMaxBlockSize() const { return preparedMaxBlockSize; }
    bool isPrepared() const { return preparedSampleRate > 0.0 && preparedMaxBlockSize > 0; }
    bool isSettingPreset() const { return settingFlag; }
    size_t getNumScheduledEvents() const { return scheduledList.size(); }
    // Exceptions that a patcher threw out of a block (the block was silenced).
    uint64_t getNumFailedBlocks() const { return failedBlocks; }
    // List messages not sent because the list pool was used up or the list was
    // longer than a pooled list holds.
    uint64_t getNumDroppedListMessages() const { return droppedListMessages; }

    // Per parameter, the order of the latest parameter interface set given to the patcher (0:
    // none), across patcher replacements. Processing side.
    uint64_t getDeliveredOrder(ParameterIndex index) const;
    const std::vector<uint64_t>& getDeliveredOrders() const { return deliveredOrders; }

    // The state of an applied preset is handed back rather than freed in the
    // block; this frees what was handed back. Any thread but the audio thread.
    void releaseAppliedPresetStates();
    // Applied preset states freed inside a block because the hand-back queue was
    // full: it holds as many as one block can take in, so only when no one drains.
    uint64_t getNumPresetStatesFreedInBlock() const { return presetStatesFreedInBlock; }
    static constexpr size_t appliedPresetStateCapacity = reservedEvents;
    // One block holds them all: untouched until used, where a ring of six blocks had six
    // headers (and their pages) touched in every instance.
    static constexpr size_t appliedPresetStateBlockSlots = 2 * reservedEvents;

    // Outgoing list messages reuse these lists once every receiver has let go.
    static constexpr size_t pooledLists = 64;
    static constexpr uint64_t pooledListCapacity = 64;

protected:
    // A replacement without the guards Engine puts around it: sets aside
    // targeted events, installs and initialises the new patcher between the two
    // startup events, refreshes the interfaces and prepares the patcher.
    void installPatcher(UniquePatcher newPatcher);
    // Called by installPatcher once the new patcher is in place.
    virtual void setupDataRefs() {}

    // Hands a copy to every registered interface.
    void broadcastEvent(const EventVariant& event);

    // Sets the parameters the set carries through the patcher at the current
    // time, between the preset-setting notices, as a restored preset would.
    // Never throws: a setter that throws ends the application there.
    void applyParameterValues(const ParameterValueSet& set);

    PatcherEventTarget* getPatcherEventTarget() const { return patcherEventTarget; }
    bool isDelivering() const { return deliveryContext != nullptr; }

private:
    struct DeliveryContext
    {
        MillisecondTime horizon;
        size_t position;
    };

    struct MidiRange
    {
        MillisecondTime blockStart;
        SampleIndex firstSample;
        SampleIndex endSample; // exclusive
        bool takesEarlier;
        bool takesLater;
    };

    class PassGuard;
    class SettingGuard;

    void processBlock(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs, Index numOutputs,
                      Index sampleCount, const MidiEventList* midiInput, const MidiRange& midiRange);
    void processBlockSafely(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs,
                            Index numOutputs, Index sampleCount, const MidiEventList* midiInput,
                            const MidiRange& midiRange);
    // Every registered interface's incoming events into the scheduled list, in their order.
    void pullIncomingEvents();
    // False for a set older than the latest one the parameter was given; else notes it.
    bool takeSetForDelivery(ParameterIndex index, uint64_t order);
    void processEventsUntil(MillisecondTime endTime);
    void deliverEvent(PatcherEventSender& sender, EventVariant& event);
    void runPresetEvent(const PresetEvent& event);
    void flushClocks(EventTarget* target, ClockIndex clockIndex, bool matchValue, double value, bool execute);
    void insertMidiInput(const MidiEventList& midiInput, const MidiRange& range);
    void insertMidiOutput(const MidiEvent& event);
    void sizeChannelScratch();
    MillisecondTime blockDuration(Index sampleCount) const;
    bool takePooledList(const listbase<double>& source, std::shared_ptr<MessageList>& out);

    // Declared in reverse order of destruction: the patcher goes last.
    UniquePatcher patcher;
    PatcherEventTarget* patcherEventTarget = nullptr;
    EventList currentList;
    EventList scheduledList;
    std::vector<ParameterEventInterfaceImpl*> registeredInterfaces;
    std::vector<uint64_t> deliveredOrders;
    ScheduleCallback scheduleCallback;

    MillisecondTime currentTime = 0.0;
    double samplePeriod = defaultSamplePeriod;
    double preparedSampleRate = 0.0;
    Index preparedMaxBlockSize = 0;
    bool inProcess = false;
    bool settingFlag = false;
    DeliveryContext* deliveryContext = nullptr;
    size_t inPassInsertions = 0;
    size_t inPassClockInsertions = 0;
    MidiEventList* midiOutputList = nullptr;
    uint64_t failedBlocks = 0;

    std::vector<ClockEvent> flushedClocks;
    std::vector<const SampleValue*> subBlockInputs;
    std::vector<SampleValue*> subBlockOutputs;

    std::vector<std::shared_ptr<MessageList>> listPool;
    size_t listPoolCursor = 0;
    uint64_t droppedListMessages = 0;
    SingleProducerEventQueue<std::shared_ptr<PatcherState>, appliedPresetStateBlockSlots> appliedPresetStates {
        appliedPresetStateCapacity
    };
    std::mutex appliedPresetStatesRelease; // one consumer at a time; never taken in a block
    uint64_t presetStatesFreedInBlock = 0;
};

} // namespace Runtime
