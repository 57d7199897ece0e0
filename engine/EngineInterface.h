/*
 * Gives a patcher a way back into the engine that runs it, with no state of its own: through these
 * pure virtual calls the patcher sets clocks, sends events out, reports parameter changes and
 * reads the time. EngineCore implements them over its event lists and millisecond clock.
 */
#pragma once

#include "engine/PatcherInterface.h"

namespace Runtime
{

// The engine's services to the patchers it runs. Called on the processing
// thread, or on the thread that replaces the patcher or restores a state while
// no block runs.
class EngineInterface
{
public:
    virtual ~EngineInterface() = default;

    // A clock may set itself again while it is being delivered; EngineCore takes at most 16384
    // such insertions into one pass and leaves the rest for the next block, so the pass ends.
    virtual void scheduleClockEvent(EventTarget* target, ClockIndex clockIndex, MillisecondTime time) = 0;
    virtual void scheduleClockEventWithValue(EventTarget* target, ClockIndex clockIndex, MillisecondTime time,
                                             double value) = 0;
    virtual void flushClockEvents(EventTarget* target, ClockIndex clockIndex, bool execute) = 0;
    virtual void flushClockEventsWithValue(EventTarget* target, ClockIndex clockIndex, double value, bool execute) = 0;
    virtual void sendMidiEvent(int port, int byte1, int byte2, int byte3, MillisecondTime time) = 0;
    virtual void sendMidiEventList(int port, const listbase<double>& bytes, MillisecondTime time) = 0;
    // Placed by a sample offset, unlike the neighbouring sends, which take a MillisecondTime.
    virtual void sendOutlet(EngineLink* sender, Index outletIndex, double value, SampleIndex sampleOffset) = 0;
    virtual void sendDataRefUpdated(Index dataRefIndex) = 0;
    virtual void sendTempoEvent(double tempo) = 0;
    virtual void sendTransportEvent(int state) = 0;
    virtual void sendBeatTimeEvent(double beatTime) = 0;
    virtual void sendTimeSignatureEvent(int numerator, int denominator) = 0;
    virtual void sendNumMessage(MessageTag tag, MessageTag objectId, double number, MillisecondTime time) = 0;
    // EngineCore copies into pooled lists of 64 values, so a list of 65 is dropped and counted,
    // not sent.
    virtual void sendListMessage(MessageTag tag, MessageTag objectId, const listbase<double>& list,
                                 MillisecondTime time) = 0;
    virtual void sendBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time) = 0;
    virtual void notifyParameterValueChanged(ParameterIndex index, double value, bool ignoreValue) = 0;
    virtual void scheduleParameterChange(ParameterIndex index, double value, MillisecondTime delay) = 0;
    virtual void scheduleParameterBang(ParameterIndex index, MillisecondTime delay) = 0;
    // EngineCore sets targeted events aside while it replaces a patcher; they name their target by
    // pointer, hence the old and new pair.
    virtual void restoreEventsRetargeted(PatcherEventTarget* oldTarget, PatcherEventTarget* newTarget) = 0;
    virtual void restoreEventsForTarget(PatcherEventTarget* target) = 0;
    virtual MillisecondTime getCurrentTime() = 0;
    virtual void presetTouched() = 0;
};

} // namespace Runtime
