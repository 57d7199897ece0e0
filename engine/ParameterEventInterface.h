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

// The operations the engine calls on a registered interface. The pull operations,
// coalesceParameterEvent, flushCoalescedEvents and notifyEventsAvailable run on the processing
// thread; pushOutgoingEvent there too, and on the thread of a state restore or patcher
// replacement (which never overlaps a block). None of them may allocate or block on the
// processing thread.
class ParameterEventInterfaceImpl : public ParameterEventInterface
{
public:
    virtual void refreshParameters() = 0;
    // A change the patcher reported; its order is that of the latest set the engine had applied
    // to the parameter (0: none).
    virtual void coalesceParameterEvent(const ParameterEvent& change) = 0;
    // A block's pull of the incoming events, which the engine merges across interfaces in their
    // engine-wide order: beginPull takes what waits in the interface's slots (at most room
    // events, all of which the engine then takes) and returns how many; nextPulled gives the
    // order of the next event to hand over and whether it comes from the queue (false when there
    // is none; queued events only when includeQueued); takePulled moves that event into the
    // time-sorted list, none earlier than now.
    virtual size_t beginPull(size_t room) = 0;
    virtual bool nextPulled(bool includeQueued, uint64_t& order, bool& queued) = 0;
    virtual void takePulled(EventList& events, MillisecondTime now) = 0;
    virtual void flushCoalescedEvents(MillisecondTime now) = 0;
    virtual void pushOutgoingEvent(const EventVariant& event) = 0;
    virtual void notifyEventsAvailable() = 0;
    // Any thread: lays this interface's latest sets over the values, for each parameter whose
    // latest set is later than orders says, and raises orders to it (see
    // StateExchange::SetOverlay). An interface that keeps no sets of its own lays none.
    virtual void overlayUnappliedSets(std::vector<double>&, std::vector<uint64_t>&) const {}
    virtual bool isRegistered() const = 0;
    virtual void clearRegistered() = 0;
    virtual void unregister() = 0;
};

} // namespace Runtime
