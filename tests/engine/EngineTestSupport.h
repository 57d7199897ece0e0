/*
 * Stands in for both ends of the engine. Event calls append a Delivery to RecordingPatcher, and
 * gain events also arm one pending change that the next process call applies at its sample offset,
 * so prepareToProcess must have sized the scratch buffer first. In RecordingInterface the engine
 * pulls scheduled events with nextPulled and takePulled, while parameter changes going outward
 * wait in slots until a flush moves them to the queue that drainOutgoing empties.
 * ClockedPassThroughPatcher makes a steady load instead, its clocks rescheduling themselves at
 * each firing, and StereoBlock supplies buffers to process.
 */
#pragma once

// Fakes that let engine tests watch what the engine does: a patcher that records
// every call it gets, and a registered parameter interface that records what
// the engine sends outward.

#include "engine/EngineCore.h"
#include "engine/EventQueue.h"

#include <cmath>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace EngineTest
{

using namespace Runtime;

// One recorded call, flattened so that calls of different kinds fit one ordered list. Fields a
// call has no use for stay 0.
struct Delivery
{
    std::string kind;
    MillisecondTime time = 0.0;
    // Its meaning follows the kind: a parameter, clock or outlet index, a message tag, or the
    // status byte of a MIDI event.
    int64_t index = 0;
    double value = 0.0;

    // Doubles are compared exactly, so a test must compute its expected times as the engine does:
    // 0.1 + 0.2 does not equal 0.3 here.
    bool operator==(const Delivery& other) const
    {
        return kind == other.kind && time == other.time && index == other.index && value == other.value;
    }
};

// Lives in Delivery's namespace so that argument-dependent lookup finds it when a failed
// comparison is printed.
inline std::ostream& operator<<(std::ostream& out, const Delivery& d)
{
    return out << "{" << d.kind << " t=" << d.time << " i=" << d.index << " v=" << d.value << "}";
}

// Records deliveries and process calls. Its audio: every output channel is its
// input (or 0) times a gain that parameter 0 and MIDI note velocities set at the
// event's sample offset, plus a running sample counter scaled by 1e-6, so any
// change of block partitioning or event timing shows in the samples.
class RecordingPatcher : public PatcherInterfaceImpl
{
public:
    std::vector<Delivery> deliveries;
    std::vector<Index> processedBlockSizes;
    // Both hooks run after the call has been recorded, so whatever a hook causes in turn lands
    // later in the deliveries.
    std::function<void(RecordingPatcher&, MillisecondTime, ClockIndex)> onClock;
    std::function<void(RecordingPatcher&, ParameterIndex, double, MillisecondTime)> onParameter;
    Index inputChannels = 2;
    Index outputChannels = 2;
    bool fixedBlockSize = false;
    // Set by the destructor, so a test can see when the patcher is freed. The bool must outlive
    // the patcher; null means nobody watches.
    bool* destroyedFlag = nullptr;

    ~RecordingPatcher() override
    {
        if (destroyedFlag != nullptr)
            *destroyedFlag = true;
    }

    ParameterIndex getNumParameters() const override { return 2; }
    const char* getParameterName(ParameterIndex) const override { return "p"; }
    const char* getParameterId(ParameterIndex) const override { return "p"; }
    void getParameterInfo(ParameterIndex, ParameterInfo*) const override {}
    // Parameter 0 reads the gain that process has reached, not the pending one: a newly set value
    // shows here after the block that applies it.
    double getParameterValue(ParameterIndex index) override { return index == 0 ? gain : 0.0; }
    // Records any index, but only parameter 0 touches the audio.
    void setParameterValue(ParameterIndex index, double value, MillisecondTime time) override
    {
        deliveries.push_back({ "param", time, index, value });
        if (index == 0)
            setGainAt(value, time);
        if (onParameter)
            onParameter(*this, index, value, time);
    }
    // Maps the range 0 to 2 onto 0 to 1, so a normalized 0.5 stands for 1.0. A test can tell from
    // the recorded value whether a conversion took place.
    double convertToNormalizedParameterValue(ParameterIndex, double value) const override { return value / 2.0; }
    double convertFromNormalizedParameterValue(ParameterIndex, double value) const override { return value * 2.0; }

    void initialize(PatcherStateInterface&) override { deliveries.push_back({ "initialize", 0.0, 0, 0.0 }); }
    Index getNumMidiInputPorts() const override { return 1; }
    Index getNumMidiOutputPorts() const override { return 1; }
    Index getNumInputChannels() const override { return inputChannels; }
    Index getNumOutputChannels() const override { return outputChannels; }

    // Sizes scratch for the longest block. The gain and the sample counter are kept, so preparing
    // again does not restart the ramp in the audio.
    void prepareToProcess(double rate, Index maxBlock, bool) override
    {
        sampleRate = rate;
        maxBlockSize = maxBlock;
        scratch.assign(static_cast<size_t>(maxBlock), 0.0);
    }

    void process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs, Index numOutputs,
                 Index sampleCount) override
    {
        processedBlockSizes.push_back(sampleCount);
        // Written through the prepared scratch: a block longer than prepared overflows it.
        for (Index i = 0; i < sampleCount; ++i)
        {
            // With a gain of 1, a pending gain of 0.5 and offset 3, samples 0 to 2 use 1 and the
            // rest 0.5. The gain is a member, so later blocks go on with 0.5.
            if (i == gainChangeOffset)
                gain = pendingGain;
            scratch[static_cast<size_t>(i)] = gain;
        }
        // -1 matches no sample index, so no change is armed until setGainAt runs again. An offset
        // therefore counts for one process call alone.
        gainChangeOffset = -1;
        for (Index channel = 0; channel < numOutputs; ++channel)
            for (Index i = 0; i < sampleCount; ++i)
            {
                // Output channels beyond the inputs get silence here and carry the ramp alone.
                const double in = channel < numInputs ? inputs[channel][i] : 0.0;
                outputs[channel][i] =
                    in * scratch[static_cast<size_t>(i)] + 1e-6 * static_cast<double>(sampleCounter + i);
            }
        // Advanced after the channel loop so that all channels of a block share one ramp. Two
        // blocks of 64 continue it just as one of 128 would, while a skipped block leaves later
        // samples short.
        sampleCounter += sampleCount;
    }

    const char* resolveTag(MessageTag) const override { return ""; }
    Index getMaxBlockSize() const override { return maxBlockSize; }
    double getSampleRate() const override { return sampleRate; }
    bool hasFixedBlockSize() const override { return fixedBlockSize; }
    void sendParameter(ParameterIndex index, bool ignoreValue) override
    {
        getEngine()->notifyParameterValueChanged(index, ignoreValue ? 0.0 : getParameterValue(index), ignoreValue);
    }
    // Parameter 1 reads as 0 in getParameterValue, so a reported 7.0 can be traced to this call.
    // The report goes out before presetTouched, and the gain stays as it was.
    void setPreset(MillisecondTime time, PatcherStateInterface&) override
    {
        deliveries.push_back({ "setPreset", time, 0, 0.0 });
        getEngine()->notifyParameterValueChanged(1, 7.0, false);
        getEngine()->presetTouched();
    }

    // Needs at least one byte, since the status byte is read unchecked. The mask drops the
    // channel: the bytes 0x93, 60, 127 are recorded with index 147 and value 127 and set the gain
    // to 1. A note-on with velocity 0 sets it to 0.
    void processMidiEvent(MillisecondTime time, int port, const uint8_t* data, Index length) override
    {
        deliveries.push_back({ "midi", time, data[0], length > 2 ? data[2] : 0.0 });
        if ((data[0] & 0xF0) == 0x90 && length > 2)
            setGainAt(data[2] / 127.0, time);
    }
    void processClockEvent(MillisecondTime time, ClockIndex index, bool hasValue, double value) override
    {
        deliveries.push_back({ hasValue ? "clockv" : "clock", time, index, value });
        if (onClock)
            onClock(*this, time, index);
    }
    // Adds no entry of its own: "param" entries are written in setParameterValue alone.
    void processNormalizedParameterEvent(ParameterIndex index, double value, MillisecondTime time) override
    {
        setParameterNormalized(index, value, time);
    }
    void processParameterEvent(ParameterIndex index, double value, MillisecondTime time) override
    {
        setParameterValue(index, value, time);
    }
    void processOutletEvent(EngineLink*, Index index, double value, MillisecondTime time) override
    {
        deliveries.push_back({ "outlet", time, index, value });
    }
    // The call carries no time, so 0.0 is recorded and the separate kind tells it from a timed
    // outlet event.
    void processOutletAtCurrentTime(EngineLink*, Index index, double value) override
    {
        deliveries.push_back({ "outletNow", 0.0, index, value });
    }
    void processDataViewUpdate(Index index, MillisecondTime time) override
    {
        deliveries.push_back({ "dataview", time, index, 0.0 });
    }
    void processNumMessage(MessageTag tag, MessageTag, MillisecondTime time, double number) override
    {
        deliveries.push_back({ "num", time, tag, number });
    }
    // Keeps the first item only. A null or empty list is recorded as -1, which a list starting
    // with -1 would also give.
    void processListMessage(MessageTag tag, MessageTag, MillisecondTime time, listbase<double>* list) override
    {
        deliveries.push_back({ "list", time, tag, list != nullptr && list->length > 0 ? list->data[0] : -1.0 });
    }
    void processBangMessage(MessageTag tag, MessageTag, MillisecondTime time) override
    {
        deliveries.push_back({ "bang", time, tag, 0.0 });
    }
    void processTempoEvent(MillisecondTime time, double tempo) override
    {
        deliveries.push_back({ "tempo", time, 0, tempo });
    }
    void processParameterBangEvent(ParameterIndex index, MillisecondTime time) override
    {
        deliveries.push_back({ "pbang", time, index, 0.0 });
    }

    std::vector<Delivery> takeDeliveries()
    {
        auto taken = std::move(deliveries);
        // A moved-from vector has no guaranteed content; clearing it makes the next recording
        // start empty.
        deliveries.clear();
        return taken;
    }

private:
    // Turns an event time into a sample offset in the coming block: 1 ms after the block start at
    // 48000 Hz gives 48. There is one slot, so a second change before the next process call
    // replaces the first.
    void setGainAt(double value, MillisecondTime time)
    {
        // Without an engine the event counts as being at the block start, which gives offset 0.
        const MillisecondTime blockStart = getEngine() != nullptr ? getEngine()->getCurrentTime() : time;
        const double offset = (time - blockStart) * sampleRate * 0.001;
        // Rounds instead of truncating, since the product of doubles may fall just below a whole
        // number, such as 47.9999.
        gainChangeOffset = static_cast<Index>(std::llround(offset));
        // Events dated before the block apply from its first sample. This also keeps negative
        // offsets free to mean that no change is armed.
        if (gainChangeOffset < 0)
            gainChangeOffset = 0;
        pendingGain = value;
    }

    double sampleRate = 0.0;
    Index maxBlockSize = 0;
    std::vector<double> scratch;
    double gain = 1.0;
    double pendingGain = 1.0;
    Index gainChangeOffset = -1;
    Index sampleCounter = 0;
};

// A registered interface that records what the engine hands it. Outgoing events
// go into a preallocated single-producer queue without allocating;
// coalesced changes wait in one slot per parameter until a flush, as a real
// interface keeps them.
class RecordingInterface : public ParameterEventInterfaceImpl
{
public:
    std::vector<ParameterEvent> coalesceCalls;
    std::vector<EventVariant> incoming;
    int refreshCount = 0;
    // Switch this off where the engine must not allocate: coalesceCalls grows with each recorded
    // call, while the pending slots are already in place.
    bool recordCoalesceCalls = true;

    // The four slots serve parameters 0 to 3. Changes for other indices can appear in
    // coalesceCalls but are not sent by a flush.
    explicit RecordingInterface(size_t capacity = 1024) : outgoing(capacity) { pending.resize(4); }

    std::vector<EventVariant> drainOutgoing()
    {
        std::vector<EventVariant> out;
        EventVariant event;
        while (outgoing.tryPop(event))
            out.push_back(event);
        return out;
    }

    ParameterIndex getNumParameters() const override { return 0; }
    const char* getParameterName(ParameterIndex) const override { return ""; }
    const char* getParameterId(ParameterIndex) const override { return ""; }
    void getParameterInfo(ParameterIndex, ParameterInfo*) const override {}
    double getParameterValue(ParameterIndex) override { return 0.0; }
    void setParameterValue(ParameterIndex, double, MillisecondTime) override {}
    double convertToNormalizedParameterValue(ParameterIndex, double v) const override { return v; }
    double convertFromNormalizedParameterValue(ParameterIndex, double v) const override { return v; }
    void scheduleEvent(EventVariant event) override { incoming.push_back(std::move(event)); }
    void setScheduleCallback(ScheduleCallback) override {}
    void drainEvents() override {}

    void refreshParameters() override { ++refreshCount; }
    // The latest change wins: 0.1 and then 0.7 for parameter 2 leave one pending event with 0.7,
    // while coalesceCalls holds both.
    void coalesceParameterEvent(const ParameterEvent& change) override
    {
        if (recordCoalesceCalls)
            coalesceCalls.push_back(change);
        if (change.index >= 0 && static_cast<size_t>(change.index) < pending.size())
            pending[static_cast<size_t>(change.index)] = change;
    }
    // Everything scheduled is queued, in the order it came.
    size_t beginPull(size_t) override { return 0; }
    // Only looks: the cursor moves in takePulled, so asking twice gives the same answer. The order
    // is 0 for all events, and with includeQueued false nothing is offered.
    bool nextPulled(bool includeQueued, uint64_t& order, bool& queued) override
    {
        order = 0;
        queued = true;
        return includeQueued && nextIncoming < incoming.size();
    }
    // Call only after nextPulled has returned true, because the cursor is not checked here.
    void takePulled(EventList& events, MillisecondTime now) override
    {
        EventVariant& event = incoming[nextIncoming++];
        // Late events are moved up to the present: one dated 5 and taken at 10 is inserted at 10.
        if (getEventTime(event) < now)
            setEventTime(event, now);
        insertEventSorted(events, std::move(event));
        // Taken events stay in the vector, moved from, until the last one is gone. Resetting both
        // together avoids erasing from the front, and a test that looks at incoming after a full
        // pull finds it empty.
        if (nextIncoming == incoming.size())
        {
            incoming.clear();
            nextIncoming = 0;
        }
    }
    // Sends in order of parameter index, not of arrival.
    void flushCoalescedEvents(MillisecondTime) override
    {
        for (auto& slot : pending)
        {
            if (slot.index >= 0)
                pushOutgoingEvent(slot);
            // A negative index marks the slot as empty, so a second flush without new changes
            // sends nothing.
            slot.index = -1;
        }
    }
    void pushOutgoingEvent(const EventVariant& event) override { outgoing.pushWithoutAllocating(event); }
    void notifyEventsAvailable() override {}
    bool isRegistered() const override { return true; }
    void clearRegistered() override {}
    void unregister() override {}

private:
    // One thread may push and one may drain, so drainOutgoing belongs to a single thread at a
    // time.
    SingleProducerEventQueue<EventVariant> outgoing;
    std::vector<ParameterEvent> pending;
    size_t nextIncoming = 0;
};

// Hands over ownership. A test can keep the raw pointer to inspect the patcher, but only while the
// owner lives.
inline UniquePatcher own(RecordingPatcher* patcher)
{
    return UniquePatcher(patcher);
}

// A stereo block of constant input and its output arrays.
struct StereoBlock
{
    std::vector<double> inLeft, inRight, outLeft, outRight;
    // These point into the vectors above. A copy of the struct would still point at the original's
    // samples, and resizing a vector would leave its pointer dangling.
    const double* inputs[2];
    double* outputs[2];

    // The right input is negated so that swapped channels show, and the outputs start at 9.0 so
    // that samples nobody wrote stand out from silence.
    explicit StereoBlock(size_t n, double input = 0.5)
        : inLeft(n, input), inRight(n, -input), outLeft(n, 9.0), outRight(n, 9.0)
    {
        inputs[0] = inLeft.data();
        inputs[1] = inRight.data();
        outputs[0] = outLeft.data();
        outputs[1] = outRight.data();
    }
};

} // namespace EngineTest

namespace EngineTest
{

// A stereo pass-through that keeps `clockCount` clocks running, each firing
// once per block and reporting parameter 0 when it fires (and, when asked,
// announcing the running count of firings as a number message). Allocates
// nothing after preparation.
class ClockedPassThroughPatcher final : public PatcherInterfaceImpl
{
public:
    explicit ClockedPassThroughPatcher(int clockCount) : clockCount(clockCount) {}

    uint64_t clockFirings = 0;
    bool announceFirings = false;

    ParameterIndex getNumParameters() const override { return 1; }
    const char* getParameterName(ParameterIndex) const override { return "level"; }
    const char* getParameterId(ParameterIndex) const override { return "level"; }
    void getParameterInfo(ParameterIndex, ParameterInfo*) const override {}
    double getParameterValue(ParameterIndex) override { return level; }
    // Ignores the event time: the level holds for the whole of each process call.
    void setParameterValue(ParameterIndex, double value, MillisecondTime) override { level = value; }
    double convertToNormalizedParameterValue(ParameterIndex, double value) const override { return value; }
    double convertFromNormalizedParameterValue(ParameterIndex, double value) const override { return value; }
    // Needs the engine to be attached. First firings lie 0.5 ms apart, so clock 3 starts 1.5 ms
    // from now; with many clocks the later ones first fire in later blocks.
    void initialize(PatcherStateInterface&) override
    {
        for (int i = 0; i < clockCount; ++i)
            getEngine()->scheduleClockEvent(this, i, getEngine()->getCurrentTime() + 0.5 * i);
    }
    Index getNumMidiInputPorts() const override { return 1; }
    Index getNumMidiOutputPorts() const override { return 1; }
    Index getNumInputChannels() const override { return 2; }
    Index getNumOutputChannels() const override { return 2; }
    void prepareToProcess(double rate, Index maxBlock, bool) override
    {
        sampleRate = rate;
        maxBlockSize = maxBlock;
    }
    void process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs, Index numOutputs,
                 Index sampleCount) override
    {
        for (Index channel = 0; channel < numOutputs; ++channel)
            for (Index i = 0; i < sampleCount; ++i)
                outputs[channel][i] = channel < numInputs ? inputs[channel][i] * level : 0.0;
    }
    const char* resolveTag(MessageTag) const override { return ""; }
    Index getMaxBlockSize() const override { return maxBlockSize; }
    double getSampleRate() const override { return sampleRate; }
    void sendParameter(ParameterIndex, bool) override {}

    // Reads the third byte of whatever message arrives, so tests must send messages of at least
    // three bytes.
    void processMidiEvent(MillisecondTime, int, const uint8_t* data, Index) override { level = data[2] / 127.0; }
    void processClockEvent(MillisecondTime time, ClockIndex index, bool, double) override
    {
        ++clockFirings;
        // Each clock comes back once per block, spread so that the block holds clockCount firings.
        const double blockMs = static_cast<double>(maxBlockSize) * 1000.0 / sampleRate;
        // Counts from the event's own time, so the period does not drift: 480 samples at 48000 Hz
        // bring the clock back after 10 ms. The period is that of the prepared maximum, so blocks
        // must run at that size for one firing per clock in each, and prepareToProcess must come
        // first.
        getEngine()->scheduleClockEvent(this, index, time + blockMs);
        getEngine()->notifyParameterValueChanged(0, level, false);
        if (announceFirings)
            getEngine()->sendNumMessage(hashString("valout"), 0, static_cast<double>(clockFirings), time);
    }
    void processNormalizedParameterEvent(ParameterIndex index, double value, MillisecondTime time) override
    {
        setParameterNormalized(index, value, time);
    }
    void processParameterEvent(ParameterIndex index, double value, MillisecondTime time) override
    {
        setParameterValue(index, value, time);
    }
    void processOutletEvent(EngineLink*, Index, double, MillisecondTime) override {}
    void processOutletAtCurrentTime(EngineLink*, Index, double) override {}
    void processDataViewUpdate(Index, MillisecondTime) override {}
    void processNumMessage(MessageTag, MessageTag, MillisecondTime, double) override {}
    void processListMessage(MessageTag, MessageTag, MillisecondTime, listbase<double>*) override {}
    void processBangMessage(MessageTag, MessageTag, MillisecondTime) override {}
    void processParameterBangEvent(ParameterIndex, MillisecondTime) override {}

private:
    int clockCount;
    double sampleRate = 0.0;
    Index maxBlockSize = 0;
    double level = 1.0;
};

} // namespace EngineTest
