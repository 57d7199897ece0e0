/*
 * Passes engine services on to whatever engine the owner link holds at the moment of the call, so
 * an engine attached or replaced later is picked up by itself, and a call made while there is none
 * is dropped. Arguments go through as given, except that the two parameter schedulers lengthen
 * their delay by the piece offset. The piece clock is the only state: setPieceOffset fixes the
 * time at the start of a piece, getCurrentTime answers with that fixed time, and endPieces returns
 * to the engine's running time.
 */
#include "patch/core/BlockPieceEngine.h"

namespace Runtime
{

// The time is handed on without the piece offset, unlike the delay in scheduleParameterChange.
void BlockPieceEngine::scheduleClockEvent(EventTarget* target, ClockIndex clockIndex, MillisecondTime time)
{
    if (EngineInterface* engine = getTarget())
        engine->scheduleClockEvent(target, clockIndex, time);
}

void BlockPieceEngine::scheduleClockEventWithValue(EventTarget* target, ClockIndex clockIndex, MillisecondTime time,
                                                   double value)
{
    if (EngineInterface* engine = getTarget())
        engine->scheduleClockEventWithValue(target, clockIndex, time, value);
}

void BlockPieceEngine::flushClockEvents(EventTarget* target, ClockIndex clockIndex, bool execute)
{
    if (EngineInterface* engine = getTarget())
        engine->flushClockEvents(target, clockIndex, execute);
}

void BlockPieceEngine::flushClockEventsWithValue(EventTarget* target, ClockIndex clockIndex, double value, bool execute)
{
    if (EngineInterface* engine = getTarget())
        engine->flushClockEventsWithValue(target, clockIndex, value, execute);
}

void BlockPieceEngine::sendMidiEvent(int port, int byte1, int byte2, int byte3, MillisecondTime time)
{
    if (EngineInterface* engine = getTarget())
        engine->sendMidiEvent(port, byte1, byte2, byte3, time);
}

void BlockPieceEngine::sendMidiEventList(int port, const listbase<double>& bytes, MillisecondTime time)
{
    if (EngineInterface* engine = getTarget())
        engine->sendMidiEventList(port, bytes, time);
}

void BlockPieceEngine::sendOutlet(EngineLink* sender, Index outletIndex, double value, SampleIndex sampleOffset)
{
    if (EngineInterface* engine = getTarget())
        engine->sendOutlet(sender, outletIndex, value, sampleOffset);
}

void BlockPieceEngine::sendDataRefUpdated(Index dataRefIndex)
{
    if (EngineInterface* engine = getTarget())
        engine->sendDataRefUpdated(dataRefIndex);
}

void BlockPieceEngine::sendTempoEvent(double tempo)
{
    if (EngineInterface* engine = getTarget())
        engine->sendTempoEvent(tempo);
}

void BlockPieceEngine::sendTransportEvent(int state)
{
    if (EngineInterface* engine = getTarget())
        engine->sendTransportEvent(state);
}

void BlockPieceEngine::sendBeatTimeEvent(double beatTime)
{
    if (EngineInterface* engine = getTarget())
        engine->sendBeatTimeEvent(beatTime);
}

void BlockPieceEngine::sendTimeSignatureEvent(int numerator, int denominator)
{
    if (EngineInterface* engine = getTarget())
        engine->sendTimeSignatureEvent(numerator, denominator);
}

void BlockPieceEngine::sendNumMessage(MessageTag tag, MessageTag objectId, double number, MillisecondTime time)
{
    if (EngineInterface* engine = getTarget())
        engine->sendNumMessage(tag, objectId, number, time);
}

void BlockPieceEngine::sendListMessage(MessageTag tag, MessageTag objectId, const listbase<double>& list,
                                       MillisecondTime time)
{
    if (EngineInterface* engine = getTarget())
        engine->sendListMessage(tag, objectId, list, time);
}

void BlockPieceEngine::sendBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time)
{
    if (EngineInterface* engine = getTarget())
        engine->sendBangMessage(tag, objectId, time);
}

void BlockPieceEngine::notifyParameterValueChanged(ParameterIndex index, double value, bool ignoreValue)
{
    if (EngineInterface* engine = getTarget())
        engine->notifyParameterValueChanged(index, value, ignoreValue);
}

// The caller's delay counts from the start of the piece, while the engine's clock stands at the
// start of the block, so the offset is added. A delay of 5 ms in a piece that begins 10 ms into
// the block is passed on as 15 ms.
void BlockPieceEngine::scheduleParameterChange(ParameterIndex index, double value, MillisecondTime delay)
{
    if (EngineInterface* engine = getTarget())
        engine->scheduleParameterChange(index, value, delay + pieceOffset);
}

// Shifted like scheduleParameterChange, so a bang and a value change given the same delay stay
// together. Outside pieces the offset is 0 and the delay is unchanged.
void BlockPieceEngine::scheduleParameterBang(ParameterIndex index, MillisecondTime delay)
{
    if (EngineInterface* engine = getTarget())
        engine->scheduleParameterBang(index, delay + pieceOffset);
}

void BlockPieceEngine::restoreEventsRetargeted(PatcherEventTarget* oldTarget, PatcherEventTarget* newTarget)
{
    if (EngineInterface* engine = getTarget())
        engine->restoreEventsRetargeted(oldTarget, newTarget);
}

void BlockPieceEngine::restoreEventsForTarget(PatcherEventTarget* target)
{
    if (EngineInterface* engine = getTarget())
        engine->restoreEventsForTarget(target);
}

// To be called at the start of each piece, before anything asks for the time. With the engine at
// 1000 ms and an offset of 10, pieceTime becomes 1010.
void BlockPieceEngine::setPieceOffset(MillisecondTime milliseconds) noexcept
{
    pieceOffset = milliseconds;
    // Cleared first because getCurrentTime would otherwise return the previous piece's stored time
    // instead of computing a new one.
    inPiece = false;
    pieceTime = getCurrentTime();
    inPiece = true;
}

void BlockPieceEngine::endPieces() noexcept
{
    // Clearing the flag alone would not do: timeOutsidePieces and the parameter schedulers add the
    // offset whether or not a piece is running.
    pieceOffset = 0.0;
    inPiece = false;
}

// Without an engine the base time is 0, so the result is the offset alone.
MillisecondTime BlockPieceEngine::timeOutsidePieces()
{
    EngineInterface* engine = getTarget();
    return (engine != nullptr ? engine->getCurrentTime() : 0.0) + pieceOffset;
}

void BlockPieceEngine::presetTouched()
{
    if (EngineInterface* engine = getTarget())
        engine->presetTouched();
}

} // namespace Runtime
