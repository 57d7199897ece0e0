/*
 * Gives uniform access to the time and target of an event whatever its kind, and turns an event
 * into a call on the target that should handle it. The accessors visit the variant and choose at
 * compile time whether the held kind has the field. Delivery first picks the event's own target,
 * or the sender's default when that is null, then passes each time through the virtual
 * effectiveTime, so a derived sender can shift times even inside the base class helpers. An event
 * with neither target is dropped silently.
 */
#include "engine/Event.h"

#include <type_traits>

namespace Runtime
{

namespace
{
// Treats each kind but EmptyEvent as having a time member, so adding a kind without one fails to
// compile in the accessors below rather than reading as 0.
template <typename Event>
constexpr bool hasTime = !std::is_same_v<Event, EmptyEvent>;

// Fallback of the detection: chosen when the expression in the specialization below is ill-formed
// for Event, that is, when it has no accessible target member.
template <typename Event, typename = void>
struct HasTarget : std::false_type
{
};

template <typename Event>
struct HasTarget<Event, std::void_t<decltype(std::declval<Event&>().target)>> : std::true_type
{
};

// EmptyEvent is ruled out by name because it does have a target member, but a void pointer, which
// does not convert implicitly to the EventTarget pointer getEventTarget returns.
template <typename Event>
constexpr bool hasPatcherTarget = HasTarget<Event>::value && !std::is_same_v<Event, EmptyEvent>;
} // namespace

// The cast relies on EventKind listing its values in the order of the EventVariant alternatives: a
// MidiEvent has index 3 and EventKind::Midi is 3. Insert or move a kind in both places together.
EventKind getEventKind(const EventVariant& event)
{
    // A valueless variant reports variant_npos as its index, which would otherwise be cast to a
    // kind that does not exist.
    if (event.valueless_by_exception())
        throw std::bad_variant_access();
    return static_cast<EventKind>(event.index());
}

MillisecondTime getEventTime(const EventVariant& event)
{
    return std::visit(
        [](const auto& e) -> MillisecondTime {
            if constexpr (hasTime<std::decay_t<decltype(e)>>)
                return e.time;
            else
                return 0.0;
        },
        event);
}

void setEventTime(EventVariant& event, MillisecondTime time)
{
    std::visit(
        [time](auto& e) {
            if constexpr (hasTime<std::decay_t<decltype(e)>>)
                e.time = time;
        },
        event);
}

EventTarget* getEventTarget(const EventVariant& event)
{
    // The explicit return type is required: std::visit needs one type from every alternative, and
    // the nullptr branch would otherwise deduce std::nullptr_t.
    return std::visit(
        [](const auto& e) -> EventTarget* {
            if constexpr (hasPatcherTarget<std::decay_t<decltype(e)>>)
                return e.target;
            else
                return nullptr;
        },
        event);
}

void setEventTarget(EventVariant& event, PatcherEventTarget* target)
{
    std::visit(
        [target](auto& e) {
            if constexpr (hasPatcherTarget<std::decay_t<decltype(e)>>)
                e.target = target;
        },
        event);
}

Index getMidiMessageLength(uint8_t status)
{
    // The low four bits of a channel message hold the channel, so masking them lets 0xC0 to 0xCF
    // all match one test. System messages from 0xF0 up use those bits to tell messages apart,
    // hence the comparisons with the whole status.
    const uint8_t kind = status & 0xF0;
    if (kind == 0xC0 || kind == 0xD0 || status == 0xF1 || status == 0xF3)
        return 2;
    if (status == 0xF6 || status >= 0xF8)
        return 1;
    // Reached by note messages such as 0x90, and also by any status not matched above; 3 is the
    // full size of MidiEvent::data.
    return 3;
}

void EventSender::sendEvent(const EventVariant& event)
{
    // get_if yields null for any other kind and for a valueless event, so both are ignored here
    // without an exception.
    if (const auto* clock = std::get_if<ClockEvent>(&event))
        sendClockEvent(*clock);
    else if (const auto* midi = std::get_if<MidiEvent>(&event))
        sendMidiEvent(*midi);
}

void EventSender::sendClockEvent(const ClockEvent& event)
{
    // The sender's default stands in only when the event names no target of its own.
    EventTarget* target = event.target != nullptr ? event.target : defaultTarget;
    if (target != nullptr)
        target->processClockEvent(effectiveTime(event.time), event.clockIndex, event.hasValue, event.value);
}

void EventSender::sendMidiEvent(const MidiEvent& event)
{
    EventTarget* target = event.target != nullptr ? event.target : defaultTarget;
    if (target != nullptr)
        target->processMidiEvent(effectiveTime(event.time), event.port, event.data, event.length);
}

// Unlike the base version, this throws std::bad_variant_access for a valueless event, through
// getEventKind. Times are raised to the sender's currentTime: with currentTime 100, an event made
// for 90 is delivered as 100 and one for 120 stays at 120.
void PatcherEventSender::sendEvent(const EventVariant& event)
{
    auto targetOf = [this](PatcherEventTarget* own) { return own != nullptr ? own : defaultPatcherTarget; };

    switch (getEventKind(event))
    {
        case EventKind::Clock:
            sendClockEvent(std::get<ClockEvent>(event));
            break;

        case EventKind::Midi:
            sendMidiEvent(std::get<MidiEvent>(event));
            break;

        case EventKind::DataRef:
        {
            const auto& e = std::get<DataRefEvent>(event);
            // A data reference event of another type reaches no target.
            if (e.type == DataRefEvent::updated)
                if (auto* target = targetOf(e.target))
                    target->processDataViewUpdate(e.dataRefIndex, effectiveTime(e.time));
            break;
        }

        case EventKind::Outlet:
        {
            const auto& e = std::get<OutletEvent>(event);
            if (auto* target = targetOf(e.target))
                target->processOutletEvent(e.sender, e.outletIndex, e.value, effectiveTime(e.time));
            break;
        }

        case EventKind::Parameter:
        {
            const auto& e = std::get<ParameterEvent>(event);
            if (auto* target = targetOf(e.target))
                target->processParameterEvent(e.index, e.value, effectiveTime(e.time));
            break;
        }

        case EventKind::Message:
        {
            const auto& e = std::get<MessageEvent>(event);
            auto* target = targetOf(e.target);
            if (target == nullptr)
                break;
            // Computed once, after the target is known, and shared by the three message forms.
            const MillisecondTime time = effectiveTime(e.time);
            switch (e.type)
            {
                case MessageEventType::Number:
                    target->processNumMessage(e.tag, e.objectId, time, e.number);
                    break;
                case MessageEventType::List:
                {
                    // Held for the call: the handler may drop every other copy of the event.
                    std::shared_ptr<MessageList> keepAlive = e.list;
                    // The handler gets a plain pointer, null if the event carries no list, and
                    // owns nothing: to keep the content after the call it has to copy it.
                    target->processListMessage(e.tag, e.objectId, time, keepAlive.get());
                    break;
                }
                case MessageEventType::Bang:
                    target->processBangMessage(e.tag, e.objectId, time);
                    break;
                // A type outside the three enumerators is dropped.
                default:
                    break;
            }
            break;
        }

        case EventKind::Tempo:
        {
            const auto& e = std::get<TempoEvent>(event);
            // Tempo, transport, beat time, time signature and position events have no target
            // member, so they can go only to the default target, and are dropped when it is null.
            if (defaultPatcherTarget != nullptr)
                defaultPatcherTarget->processTempoEvent(effectiveTime(e.time), e.tempo);
            break;
        }

        case EventKind::Transport:
        {
            const auto& e = std::get<TransportEvent>(event);
            if (defaultPatcherTarget != nullptr)
                defaultPatcherTarget->processTransportEvent(effectiveTime(e.time), e.state);
            break;
        }

        case EventKind::BeatTime:
        {
            const auto& e = std::get<BeatTimeEvent>(event);
            if (defaultPatcherTarget != nullptr)
                defaultPatcherTarget->processBeatTimeEvent(effectiveTime(e.time), e.beatTime);
            break;
        }

        case EventKind::TimeSignature:
        {
            const auto& e = std::get<TimeSignatureEvent>(event);
            if (defaultPatcherTarget != nullptr)
                defaultPatcherTarget->processTimeSignatureEvent(effectiveTime(e.time), e.numerator, e.denominator);
            break;
        }

        case EventKind::Position:
        {
            const auto& e = std::get<PositionEvent>(event);
            if (defaultPatcherTarget != nullptr)
                defaultPatcherTarget->processPositionEvent(effectiveTime(e.time), e.x, e.y, e.z);
            break;
        }

        case EventKind::ParameterBang:
        {
            const auto& e = std::get<ParameterBangEvent>(event);
            if (auto* target = targetOf(e.target))
                target->processParameterBangEvent(e.index, effectiveTime(e.time));
            break;
        }

        // These kinds cause no call here. With no default label, a compiler that checks enum
        // switches can point out a newly added kind.
        case EventKind::Empty:
        case EventKind::Reserved:
        case EventKind::Preset:
        case EventKind::Startup:
            break;
    }
}

} // namespace Runtime
