#pragma once

#include "engine/EngineInterface.h"

namespace Runtime
{

// The engine as the top patcher's children see it. The top patcher runs an
// engine block in pieces (at a settings switch, or where its buffers end); each
// piece is processed as a block of its own, starting at the engine time of its
// first sample, so every child measures event offsets and schedules clocks from
// the piece it is in. Every service goes to the owner's engine unchanged; only
// the current time carries the piece's offset (0 outside the top's process).
// Threads: those of the engine it stands for; no state of its own but the offset,
// which only the top patcher's process sets.
class BlockPieceEngine final : public EngineInterface
{
public:
    explicit BlockPieceEngine(const EngineLink& engineOwner) noexcept : owner(engineOwner) {}

    BlockPieceEngine(const BlockPieceEngine&) = delete;
    BlockPieceEngine& operator=(const BlockPieceEngine&) = delete;

    // Milliseconds from the engine block's start to the piece being processed. The engine's time
    // stands still while its block is processed: the piece's time is taken once, here, for the
    // children that each ask for it.
    void setPieceOffset(MillisecondTime milliseconds) noexcept;
    MillisecondTime getPieceOffset() const noexcept { return pieceOffset; }
    // Back to the engine's own time, outside the top patcher's process.
    void endPieces() noexcept;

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
    // Within a piece its time, as taken at the piece's start; the children read it through a
    // BlockPieceEngine pointer, so without a virtual call.
    MillisecondTime getCurrentTime() override { return inPiece ? pieceTime : timeOutsidePieces(); }
    void presetTouched() override;

    // The engine everything goes to (null before the owner has one).
    EngineInterface* getTarget() const noexcept { return owner.getEngine(); }

private:
    MillisecondTime timeOutsidePieces();

    const EngineLink& owner;
    MillisecondTime pieceOffset = 0.0;
    bool inPiece = false;
    MillisecondTime pieceTime = 0.0;
};

} // namespace Runtime
