#pragma once

#include "engine/PatcherInterface.h"

#include <functional>
#include <memory>
#include <variant>

namespace Runtime
{

class PatcherState;

enum class MessageEventType : int
{
    Number = 0,
    List = 1,
    Bang = 2
};

enum class PresetEventType : int
{
    Set = 0,
    Touched = 1,
    Get = 2,
    SettingBegin = 3,
    SettingEnd = 4
};

enum class StartupEventType : int
{
    Begin = 0,
    End = 1
};

using MessageList = listbase<double>;
using PresetCallback = std::function<void(std::shared_ptr<PatcherState>)>;

struct EmptyEvent
{
    void* target = nullptr;
};

struct ClockEvent
{
    ClockIndex clockIndex = 0;
    MillisecondTime time = 0.0;
    double value = 0.0;
    bool hasValue = false;
    EventTarget* target = nullptr;
};

struct DataRefEvent
{
    static constexpr int updated = 1;

    Index dataRefIndex = 0;
    MillisecondTime time = 0.0;
    int type = updated;
    PatcherEventTarget* target = nullptr;
};

// The small members last, so they share one word: every instance keeps thousands of these
// reserved (the MIDI of a block, of a piece of one, of its output).
struct MidiEvent
{
    MillisecondTime time = 0.0;
    EventTarget* target = nullptr;
    Index length = 0;
    int port = 0;
    uint8_t data[3] = { 0, 0, 0 };
};
static_assert(sizeof(MidiEvent) <= 32);

struct OutletEvent
{
    MillisecondTime time = 0.0;
    EngineLink* sender = nullptr;
    Index outletIndex = 0;
    double value = 0.0;
    PatcherEventTarget* target = nullptr;
};

struct ParameterEvent
{
    ParameterIndex index = -1;
    MillisecondTime time = 0.0;
    double value = 0.0;
    const void* source = nullptr;
    PatcherEventTarget* target = nullptr;
    // A set's place in the engine-wide order of the parameter interfaces' sets and events (0: no
    // set, as a change the patcher schedules itself). On a change the engine reports, the order of
    // the latest set it had applied to the parameter then: an interface whose own later set is
    // still on its way keeps reporting that set.
    uint64_t order = 0;
};

struct ReservedEvent
{
    MillisecondTime time = 0.0;
    uint64_t words[2] = { 0, 0 };
    PatcherEventTarget* target = nullptr;
};

struct MessageEvent
{
    MessageTag tag = 0;
    MessageTag objectId = 0;
    MillisecondTime time = 0.0;
    MessageEventType type = MessageEventType::Number;
    double number = 0.0;
    std::shared_ptr<MessageList> list;
    PatcherEventTarget* target = nullptr;
};

struct PresetEvent
{
    MillisecondTime time = 0.0;
    PresetEventType type = PresetEventType::Set;
    std::shared_ptr<PatcherState> state;
    PresetCallback callback;
};

struct TempoEvent
{
    MillisecondTime time = 0.0;
    double tempo = 0.0;
};

struct TransportEvent
{
    MillisecondTime time = 0.0;
    int state = 0;
};

struct BeatTimeEvent
{
    MillisecondTime time = 0.0;
    double beatTime = 0.0;
};

struct TimeSignatureEvent
{
    MillisecondTime time = 0.0;
    int numerator = 4;
    int denominator = 4;
};

struct StartupEvent
{
    MillisecondTime time = 0.0;
    StartupEventType type = StartupEventType::Begin;
};

struct ParameterBangEvent
{
    ParameterIndex index = -1;
    MillisecondTime time = 0.0;
    PatcherEventTarget* target = nullptr;
};

struct PositionEvent
{
    MillisecondTime time = 0.0;
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

// Every event travels by value as one of these kinds, in this index order.
using EventVariant = std::variant<EmptyEvent, ClockEvent, DataRefEvent, MidiEvent, OutletEvent, ParameterEvent,
                                  ReservedEvent, MessageEvent, PresetEvent, TempoEvent, TransportEvent, BeatTimeEvent,
                                  TimeSignatureEvent, StartupEvent, ParameterBangEvent, PositionEvent>;

enum class EventKind : int
{
    Empty = 0,
    Clock,
    DataRef,
    Midi,
    Outlet,
    Parameter,
    Reserved,
    Message,
    Preset,
    Tempo,
    Transport,
    BeatTime,
    TimeSignature,
    Startup,
    ParameterBang,
    Position
};

// Kind of an event; throws std::bad_variant_access for a valueless one.
EventKind getEventKind(const EventVariant& event);

// 0 for EmptyEvent. Throws std::bad_variant_access for a valueless event.
MillisecondTime getEventTime(const EventVariant& event);
void setEventTime(EventVariant& event, MillisecondTime time);

// Null for kinds without a target.
EventTarget* getEventTarget(const EventVariant& event);
// Re-aims an event at another patcher; kinds without a target are left alone.
void setEventTarget(EventVariant& event, PatcherEventTarget* target);

// Number of meaningful bytes of a MIDI message, from its status byte.
Index getMidiMessageLength(uint8_t status);

// Delivers clock and MIDI events only; nothing uses it on its own.
class EventSender
{
public:
    explicit EventSender(EventTarget* defaultTarget) : defaultTarget(defaultTarget) {}
    virtual ~EventSender() = default;

    virtual void sendEvent(const EventVariant& event);
    virtual MillisecondTime effectiveTime(MillisecondTime time) const { return time; }

protected:
    void sendClockEvent(const ClockEvent& event);
    void sendMidiEvent(const MidiEvent& event);

    EventTarget* defaultTarget;
};

// Delivers any event to the right operation of a patcher's event face, never
// earlier than the engine time it was made with. Lives on the stack of one
// delivery on the processing thread.
class PatcherEventSender final : public EventSender
{
public:
    PatcherEventSender(PatcherEventTarget* defaultPatcherTarget, MillisecondTime currentTime)
        : EventSender(defaultPatcherTarget), defaultPatcherTarget(defaultPatcherTarget), currentTime(currentTime)
    {
    }

    void sendEvent(const EventVariant& event) override;
    MillisecondTime effectiveTime(MillisecondTime time) const override
    {
        return time > currentTime ? time : currentTime;
    }

private:
    PatcherEventTarget* defaultPatcherTarget;
    MillisecondTime currentTime;
};

} // namespace Runtime
