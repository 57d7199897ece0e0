#pragma once

#include "engine/EventList.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace Runtime
{

class EventHandler;

enum class ParameterInterfaceType : int
{
    AsyncSingleProducer = 0,
    AsyncMultiProducer = 1,
    Sync = 2,
    Trigger = 3
};

using ScheduleCallback = std::function<void(MillisecondTime)>;

// A parameter face that also takes events. The engine answers as one itself;
// the thread-safe interfaces that other threads use say which thread may call what.
class ParameterEventInterface : public ParameterInterface
{
public:
    ~ParameterEventInterface() override = default;
    virtual void scheduleEvent(EventVariant event) = 0;
    virtual void setScheduleCallback(ScheduleCallback callback) = 0;
    virtual void drainEvents() = 0;
};

// The operations the engine calls on a registered interface. pullEvents,
// coalesceParameterEvent, flushCoalescedEvents and notifyEventsAvailable run on
// the processing thread; pushOutgoingEvent there too, and on the thread of a
// state restore or patcher replacement (which never overlaps a block). None of
// them may allocate or block on the processing thread.
class ParameterEventInterfaceImpl : public ParameterEventInterface
{
public:
    virtual void refreshParameters() = 0;
    virtual void coalesceParameterEvent(const ParameterEvent& cause, ParameterIndex index, double value) = 0;
    // Moves queued incoming events into the time-sorted list, none earlier than now.
    virtual void pullEvents(EventList& events, MillisecondTime now) = 0;
    virtual void flushCoalescedEvents(MillisecondTime now) = 0;
    virtual void pushOutgoingEvent(const EventVariant& event) = 0;
    virtual void notifyEventsAvailable() = 0;
    // Any thread: lays this interface's sets that are later than latestSets
    // says over the values (see StateExchange::SetOverlay). An interface that
    // keeps no sets of its own lays none.
    virtual void overlayUnappliedSets(std::vector<double>&, std::vector<uint64_t>&) const {}
    virtual bool isRegistered() const = 0;
    virtual void clearRegistered() = 0;
    virtual void unregister() = 0;
};

} // namespace Runtime
