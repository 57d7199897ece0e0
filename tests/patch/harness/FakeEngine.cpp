/*
 * Keeps scheduled clock events in one list and hands them to their targets on request, while
 * outgoing messages are appended to logs for tests to read back. Time does not move by itself
 * here: delivery reads `now` but never sets it, so the caller moves the clock separately. Both
 * delivery paths take an event out of the list before calling its target, which lets a handler
 * schedule or flush events in turn.
 */
#include "patch/harness/FakeEngine.h"

#include <algorithm>

namespace qmvtest
{

void FakeEngine::scheduleClockEvent(Runtime::EventTarget* target, Runtime::ClockIndex clockIndex,
                                    Runtime::MillisecondTime time)
{
    // The rising order number breaks ties between events of equal time. With hasValue false, the
    // 0.0 is only a filler, and a flush for the value 0.0 does not match this event.
    pendingClocks.push_back({ target, clockIndex, time, false, 0.0, nextOrder++ });
}

void FakeEngine::scheduleClockEventWithValue(Runtime::EventTarget* target, Runtime::ClockIndex clockIndex,
                                             Runtime::MillisecondTime time, double value)
{
    pendingClocks.push_back({ target, clockIndex, time, true, value, nextOrder++ });
}

// A null value matches every event of this target and index; otherwise only events scheduled with
// exactly that value match.
void FakeEngine::flush(Runtime::EventTarget* target, Runtime::ClockIndex clockIndex, const double* value, bool execute)
{
    std::vector<ScheduledClock> matching;
    std::vector<ScheduledClock> kept;
    for (const ScheduledClock& clock : pendingClocks)
    {
        const bool matches = clock.target == target && clock.clockIndex == clockIndex
                             && (value == nullptr || (clock.hasValue && clock.value == *value));
        (matches ? matching : kept).push_back(clock);
    }
    // The list is replaced before any handler runs, so events scheduled by a handler stay pending
    // and are not part of this flush.
    pendingClocks = kept;
    if (!execute)
        return;
    // Pending events sit in scheduling order, so a stable sort by time alone keeps that order
    // among equal times.
    std::stable_sort(matching.begin(), matching.end(),
                     [](const ScheduledClock& a, const ScheduledClock& b) { return a.time < b.time; });
    // An overdue event is reported at the current time: with now at 20, an event for 5 arrives
    // with 20, while one for 30 keeps 30.
    for (const ScheduledClock& clock : matching)
        clock.target->processClockEvent(std::max(clock.time, now), clock.clockIndex, clock.hasValue, clock.value);
}

void FakeEngine::flushClockEvents(Runtime::EventTarget* target, Runtime::ClockIndex clockIndex, bool execute)
{
    flush(target, clockIndex, nullptr, execute);
}

void FakeEngine::flushClockEventsWithValue(Runtime::EventTarget* target, Runtime::ClockIndex clockIndex, double value,
                                           bool execute)
{
    flush(target, clockIndex, &value, execute);
}

int FakeEngine::deliverClocksUpTo(Runtime::MillisecondTime until)
{
    int delivered = 0;
    // The search starts afresh after each delivery because the handler may have changed the list.
    for (;;)
    {
        // The earliest due event, ties broken by scheduling order; a handler may schedule more.
        auto next = pendingClocks.end();
        for (auto it = pendingClocks.begin(); it != pendingClocks.end(); ++it)
            if (it->time <= until
                && (next == pendingClocks.end() || it->time < next->time
                    || (it->time == next->time && it->order < next->order)))
                next = it;
        if (next == pendingClocks.end())
            return delivered;
        // Copied first, since erasing invalidates the iterator and the handler may make the vector
        // reallocate.
        const ScheduledClock clock = *next;
        pendingClocks.erase(next);
        clock.target->processClockEvent(std::max(clock.time, now), clock.clockIndex, clock.hasValue, clock.value);
        ++delivered;
    }
}

int FakeEngine::deliverAllClocks()
{
    // The bound lies beyond any practical time, so a target that reschedules itself on every event
    // would keep this from returning.
    return deliverClocksUpTo(1.0e300);
}

void FakeEngine::sendDataRefUpdated(Runtime::Index dataRefIndex)
{
    // Logging gates only the record; the data view target is told either way.
    if (logging)
        dataRefUpdates.push_back(dataRefIndex);
    if (dataViewTarget != nullptr)
        dataViewTarget->processDataViewUpdate(dataRefIndex, now);
}

FakeEngine::SentMessage FakeEngine::makeMessage(MessageKind kind, Runtime::MessageTag tag, Runtime::MessageTag objectId,
                                                Runtime::MillisecondTime time) const
{
    SentMessage message;
    message.kind = kind;
    message.tag = tag;
    message.objectId = objectId;
    message.time = time;
    if (tagResolver != nullptr)
    {
        // A null text leaves the string empty, as a std::string must not be assigned from a null
        // pointer.
        if (const char* text = tagResolver->resolveTag(tag))
            message.tagText = text;
        if (const char* text = tagResolver->resolveTag(objectId))
            message.objectText = text;
    }
    return message;
}

void FakeEngine::sendNumMessage(Runtime::MessageTag tag, Runtime::MessageTag objectId, double number,
                                Runtime::MillisecondTime time)
{
    if (!logging)
        return;
    SentMessage message = makeMessage(MessageKind::Number, tag, objectId, time);
    message.number = number;
    messages.push_back(message);
}

void FakeEngine::sendListMessage(Runtime::MessageTag tag, Runtime::MessageTag objectId,
                                 const Runtime::listbase<double>& values, Runtime::MillisecondTime time)
{
    if (!logging)
        return;
    SentMessage message = makeMessage(MessageKind::List, tag, objectId, time);
    // The values are copied so that the log does not depend on the sender's list staying alive.
    message.values.assign(values.data, values.data + values.length);
    messages.push_back(message);
}

void FakeEngine::sendBangMessage(Runtime::MessageTag tag, Runtime::MessageTag objectId, Runtime::MillisecondTime time)
{
    if (logging)
        messages.push_back(makeMessage(MessageKind::Bang, tag, objectId, time));
}

void FakeEngine::notifyParameterValueChanged(Runtime::ParameterIndex index, double value, bool ignoreValue)
{
    parameterNotices.push_back({ index, value, ignoreValue });
}

void FakeEngine::clearLogs()
{
    // Pending clocks, parameter bangs and the preset touch count survive this.
    messages.clear();
    dataRefUpdates.clear();
    parameterNotices.clear();
}

} // namespace qmvtest
