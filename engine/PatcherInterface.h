/*
 * Describes the contract between an engine and a patcher, with default bodies for much of it. One
 * inheritance line adds parameter access, set-up, audio processing and whole-patcher operations in
 * turn; a second line receives timed events, and a small link holds pointers back to the engine
 * and the parent. PatcherInterfaceImpl joins these lines, so one object can be reached through
 * several base pointers. Values enter through the setters or as events, while audio moves through
 * process. Sample rate and block size arrive through prepareToProcess, which has to come before
 * process for a patcher that depends on them.
 */
#pragma once

#include "engine/ListBase.h"

#include <cstdint>

namespace Runtime
{

// These types are used here only through pointers and references, so declarations are enough. Code
// that calls into a state, a data reference or the engine must include the full definition itself.
class PatcherStateInterface;
class DataRef;
class EngineInterface;
class EventTarget;
class PatcherEventTarget;

using ParameterIndex = int64_t;
using Index = int64_t;
using MillisecondTime = double;
using SampleValue = double;
using MessageTag = uint32_t;
using SampleIndex = int64_t;
using ClockIndex = int64_t;

// Description of one parameter, filled by getParameterInfo.
struct ParameterInfo
{
    // The defaults describe a range of 0 to 1 starting at 0, and they survive when
    // getParameterInfo writes nothing, as in NullPatcher. A reused struct keeps the previous
    // parameter's values in any field the next call does not set.
    int32_t type = 0;
    int32_t ioType = 2;
    double minimum = 0.0;
    double maximum = 1.0;
    double initialValue = 0.0;
    double exponent = 1.0;
    int32_t steps = 0;
    bool debug = false;
    bool saveable = true;
    bool transmittable = true;
    bool initialized = true;
    bool visible = false;
    // The text pointers are borrowed: the struct neither copies nor frees them, so the strings
    // must outlive every reader of the info. Unlike displayName and unit, this one defaults to
    // null and needs a check before it is indexed.
    const char** enumValues = nullptr;
    const char* displayName = "";
    const char* unit = "";
    int64_t signalIndex = -1;
};

// Parameter access of a patcher (and of everything that answers for one).
class ParameterInterface
{
public:
    virtual ~ParameterInterface() = default;

    virtual ParameterIndex getNumParameters() const = 0;
    virtual const char* getParameterName(ParameterIndex index) const = 0;
    virtual const char* getParameterId(ParameterIndex index) const = 0;
    virtual void getParameterInfo(ParameterIndex index, ParameterInfo* info) const = 0;
    virtual double getParameterValue(ParameterIndex index) = 0;
    virtual void setParameterValue(ParameterIndex index, double value, MillisecondTime time) = 0;

    // Reads the real value and converts it on the way out, so nothing normalized is stored here.
    // With a linear conversion over 20 to 220, a value of 70 comes back as 0.25.
    virtual double getParameterNormalized(ParameterIndex index)
    {
        return convertToNormalizedParameterValue(index, getParameterValue(index));
    }

    // Converts first and then takes the ordinary setter, so an override of setParameterValue sees
    // normalized writes too. The input is not limited to 0 to 1 here, and constrainParameterValue
    // is not called.
    virtual void setParameterNormalized(ParameterIndex index, double normalizedValue, MillisecondTime time)
    {
        setParameterValue(index, convertFromNormalizedParameterValue(index, normalizedValue), time);
    }

    // The two conversions have to undo each other, or a value written with setParameterNormalized
    // reads back changed from getParameterNormalized.
    virtual double convertToNormalizedParameterValue(ParameterIndex index, double value) const = 0;
    virtual double convertFromNormalizedParameterValue(ParameterIndex index, double normalizedValue) const = 0;
    // Accepts every value by default; a patcher that wants its minimum and maximum enforced has to
    // override this.
    virtual double constrainParameterValue(ParameterIndex index, double value) const { return value; }
};

class BaseInterface : public ParameterInterface
{
public:
    virtual void initialize(PatcherStateInterface& state) = 0;
    virtual Index getNumMidiInputPorts() const = 0;
    virtual Index getNumMidiOutputPorts() const = 0;
    virtual Index getNumInputChannels() const = 0;
    virtual Index getNumOutputChannels() const = 0;
};

class ProcessInterface : public BaseInterface
{
public:
    virtual void prepareToProcess(double sampleRate, Index maxBlockSize, bool force) = 0;
    // Outputs are indexed by channel first and then by sample. The const levels keep a patcher
    // from writing to its inputs or redirecting a channel pointer; only the output samples can be
    // written.
    virtual void process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs,
                         Index numOutputs, Index sampleCount) = 0;
};

enum class MessagePortKind : int32_t
{
    Inlet = 0,
    Outlet = 1
};

struct MessagePortInfo
{
    const char* name;
    MessagePortKind kind;
};

// The face through which the engine drives a patcher. Not thread-safe: see
// PatcherInterfaceImpl for which thread calls what.
class PatcherInterface : public ProcessInterface
{
public:
    virtual ~PatcherInterface() = default;

    // The only way the engine deletes a patcher.
    virtual void destroy() = 0;
    // Does nothing, but holds a place among the virtual operations. In the usual virtual table
    // layouts, removing or moving it would shift the operations declared after it for separately
    // built callers.
    virtual void reserved20() {}
    virtual void extractState(PatcherStateInterface& state) = 0;
    virtual void initializeWithState(PatcherStateInterface& state) = 0;
    virtual void getPreset(PatcherStateInterface& state) = 0;
    virtual void setPreset(MillisecondTime time, PatcherStateInterface& state) = 0;
    virtual Index getNumDataRefs() const = 0;
    virtual DataRef* getDataRef(Index index) = 0;
    virtual ParameterIndex getNumSignalInParameters() const = 0;
    virtual ParameterIndex getNumSignalOutParameters() const = 0;
    virtual const char* resolveTag(MessageTag tag) const = 0;
    virtual Index getNumMessagePorts() const = 0;
    // The table carries no length or end mark, so read no more entries than getNumMessagePorts
    // reports.
    virtual const MessagePortInfo* getMessagePortTable() const = 0;
    virtual Index getMaxBlockSize() const = 0;
    virtual double getSampleRate() const = 0;
    virtual bool hasFixedBlockSize() const = 0;
    virtual void sendParameter(ParameterIndex index, bool ignoreValue) = 0;
    virtual double forwardGetParameterValue(void* owner, ParameterIndex index) = 0;
    virtual void forwardSetParameterValue(void* owner, ParameterIndex index, double value, MillisecondTime time) = 0;
};

// Destroys a patcher through its destroy operation; a null patcher is left alone.
inline void destroyPatcher(PatcherInterface* patcher)
{
    if (patcher != nullptr)
        patcher->destroy();
}

// Has the shape of a std::unique_ptr deleter, which lets a smart pointer end a patcher through
// destroy instead of a plain delete.
struct PatcherDestroyer
{
    void operator()(PatcherInterface* patcher) const { destroyPatcher(patcher); }
};

class EventTarget
{
public:
    virtual ~EventTarget() = default;

    virtual void processMidiEvent(MillisecondTime time, int port, const uint8_t* data, Index length) = 0;
    virtual void processClockEvent(MillisecondTime time, ClockIndex index, bool hasValue, double value) = 0;
};

// Declared ahead because the event target names it in the outlet events, while the link itself
// stores a pointer to an event target.
class EngineLink;

class PatcherEventTarget : public EventTarget
{
public:
    virtual void processNormalizedParameterEvent(ParameterIndex index, double value, MillisecondTime time) = 0;
    virtual void processParameterEvent(ParameterIndex index, double value, MillisecondTime time) = 0;
    virtual void processOutletEvent(EngineLink* sender, Index outletIndex, double value, MillisecondTime time) = 0;
    virtual void processOutletAtCurrentTime(EngineLink* sender, Index outletIndex, double value) = 0;
    virtual void processDataViewUpdate(Index dataRefIndex, MillisecondTime time) = 0;
    virtual void processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, double number) = 0;
    virtual void processListMessage(MessageTag tag, MessageTag objectId, MillisecondTime time,
                                    listbase<double>* list) = 0;
    virtual void processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time) = 0;
    // This and the four events after it have empty bodies, so a patcher that does not follow them
    // needs no override. The remaining events are pure and must be answered, even if only with an
    // empty body.
    virtual void processTempoEvent(MillisecondTime time, double tempo) {}
    virtual void processTransportEvent(MillisecondTime time, int state) {}
    virtual void processBeatTimeEvent(MillisecondTime time, double beatTime) {}
    virtual void processTimeSignatureEvent(MillisecondTime time, int numerator, int denominator) {}
    virtual void processPositionEvent(MillisecondTime time, double x, double y, double z) {}
    virtual void processParameterBangEvent(ParameterIndex index, MillisecondTime time) = 0;
};

// A patcher's way to its engine and to the patcher that owns it.
class EngineLink
{
public:
    virtual ~EngineLink() = default;

    virtual EngineInterface* getEngine() const = 0;

    // Stores both pointers without taking ownership, so the engine and the parent must outlive
    // their use through this link. A second call replaces both, and passing null clears them.
    void setEngineAndPatcher(EngineInterface* newEngine, PatcherEventTarget* newParentEventTarget)
    {
        engine = newEngine;
        parentEventTarget = newParentEventTarget;
    }

    // Null until setEngineAndPatcher supplies a parent, so check the result before sending an
    // event to it.
    PatcherEventTarget* getParentEventTarget() const { return parentEventTarget; }

protected:
    EngineInterface* engine = nullptr;
    PatcherEventTarget* parentEventTarget = nullptr;
};

class ProbingInterface
{
public:
    virtual ~ProbingInterface() = default;

    // Null is the default answer, so a caller must be ready for it.
    virtual void* probe() { return nullptr; }
};

// Common base of every patcher: the four faces and their default bodies.
// Threads: process, the setters and the event face run where the engine
// delivers events (the audio thread); metadata reads may come from any thread.
class PatcherInterfaceImpl : public PatcherInterface,
                             public PatcherEventTarget,
                             public EngineLink,
                             public ProbingInterface
{
public:
    // The patcher must have been created with new, and nothing may touch it after this call. A
    // patcher on the stack or held as a member must never reach destroyPatcher.
    void destroy() override { delete this; }
    void extractState(PatcherStateInterface&) override {}
    // By default a start from a saved state is the same as a plain initialize. A patcher that
    // restores more than initialize reads has to override this together with extractState, which
    // writes nothing here.
    void initializeWithState(PatcherStateInterface& state) override { initialize(state); }
    void getPreset(PatcherStateInterface&) override {}
    void setPreset(MillisecondTime, PatcherStateInterface&) override {}
    Index getNumDataRefs() const override { return 0; }
    DataRef* getDataRef(Index) override { return nullptr; }
    ParameterIndex getNumSignalInParameters() const override { return 0; }
    ParameterIndex getNumSignalOutParameters() const override { return 0; }
    Index getNumMessagePorts() const override { return 0; }

    const MessagePortInfo* getMessagePortTable() const override
    {
        // The placeholder gives callers a non-null table even though the port count is 0, so it is
        // not a real inlet. Being static, it stays valid after the call returns and is shared by
        // every patcher using the default.
        static const MessagePortInfo noPorts[] = { { "", MessagePortKind::Inlet } };
        return noPorts;
    }

    bool hasFixedBlockSize() const override { return false; }
    // The owner is ignored and the index is used unchanged. A patcher that must tell owners apart
    // has to override both forwarding calls, or reads and writes would address different
    // parameters.
    double forwardGetParameterValue(void*, ParameterIndex index) override { return getParameterValue(index); }

    void forwardSetParameterValue(void*, ParameterIndex index, double value, MillisecondTime time) override
    {
        setParameterValue(index, value, time);
    }

    EngineInterface* getEngine() const override { return engine; }
};

// Stands in until a real patcher is installed: no parameters, two silent outputs.
class NullPatcher final : public PatcherInterfaceImpl
{
public:
    ParameterIndex getNumParameters() const override { return 0; }
    const char* getParameterName(ParameterIndex) const override { return ""; }
    const char* getParameterId(ParameterIndex) const override { return ""; }
    // Leaves the caller's struct untouched, so it keeps whatever it held before the call.
    void getParameterInfo(ParameterIndex, ParameterInfo*) const override {}
    double getParameterValue(ParameterIndex) override { return 0.0; }
    void setParameterValue(ParameterIndex, double, MillisecondTime) override {}
    double convertToNormalizedParameterValue(ParameterIndex, double) const override { return 0.0; }
    double convertFromNormalizedParameterValue(ParameterIndex, double) const override { return 0.0; }

    void initialize(PatcherStateInterface&) override {}
    Index getNumMidiInputPorts() const override { return 0; }
    Index getNumMidiOutputPorts() const override { return 0; }
    Index getNumInputChannels() const override { return 0; }
    // This is only what the patcher reports; process clears as many channels as it is handed,
    // whether that is 2 or not.
    Index getNumOutputChannels() const override { return 2; }

    void prepareToProcess(double newSampleRate, Index newMaxBlockSize, bool) override
    {
        // Only recorded so that the getters can report it; no buffer is allocated, and the force
        // flag makes no difference.
        sampleRate = newSampleRate;
        maxBlockSize = newMaxBlockSize;
    }

    void process(const SampleValue* const*, Index, SampleValue* const* outputs, Index numOutputs,
                 Index sampleCount) override
    {
        // The buffers may still hold earlier samples, so silence has to be written out. The
        // arguments alone set the bounds: 2 channels of 64 samples clear 128 values, and a count
        // of zero writes nothing. Each channel pointer must be valid for sampleCount samples.
        for (Index channel = 0; channel < numOutputs; ++channel)
            for (Index i = 0; i < sampleCount; ++i)
                outputs[channel][i] = 0.0;
    }

    const char* resolveTag(MessageTag) const override { return ""; }
    Index getMaxBlockSize() const override { return maxBlockSize; }
    double getSampleRate() const override { return sampleRate; }
    void sendParameter(ParameterIndex, bool) override {}

    // Events are dropped, not queued, so nothing sent while this patcher is installed can be
    // replayed to its successor from here.
    void processMidiEvent(MillisecondTime, int, const uint8_t*, Index) override {}
    void processClockEvent(MillisecondTime, ClockIndex, bool, double) override {}
    void processNormalizedParameterEvent(ParameterIndex, double, MillisecondTime) override {}
    void processParameterEvent(ParameterIndex, double, MillisecondTime) override {}
    void processOutletEvent(EngineLink*, Index, double, MillisecondTime) override {}
    void processOutletAtCurrentTime(EngineLink*, Index, double) override {}
    void processDataViewUpdate(Index, MillisecondTime) override {}
    void processNumMessage(MessageTag, MessageTag, MillisecondTime, double) override {}
    void processListMessage(MessageTag, MessageTag, MillisecondTime, listbase<double>*) override {}
    void processBangMessage(MessageTag, MessageTag, MillisecondTime) override {}
    void processParameterBangEvent(ParameterIndex, MillisecondTime) override {}

private:
    // Both getters report 0 until prepareToProcess has run, so code that divides by the sample
    // rate must not run before then.
    double sampleRate = 0.0;
    Index maxBlockSize = 0;
};

} // namespace Runtime
