#pragma once

#include "engine/EventHandler.h"
#include "engine/EventQueue.h"
#include "engine/ParameterEventInterface.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace Runtime
{

class Engine;

// An event on its way to the audio thread, with its place in the order in
// which the interface was given its events.
struct IncomingEvent
{
    EventVariant event;
    uint64_t sequence = 0;
};

// The engine-side half of a thread-safe parameter interface: a shadow value per
// parameter for readers on any thread, a queue toward the audio thread, a queue
// from it toward the handler, and one coalescing slot per parameter.
// Parameter sets and the host's tempo, transport, beat-time and time-signature
// changes do not go through the queue: each lands in a slot of its own made up
// front (the latest value wins), so a set from any thread, the audio thread and
// threads never seen before included, never allocates or blocks. The engine
// takes the slots and the queue at the start of a block, in the order the
// interface was given them.
// Threads: the ParameterInterface operations and scheduleEvent on the owner's
// threads (one at a time for a single-producer interface, any number for a
// multi-producer one); drainEvents on the handler's threads, serialised here;
// the ParameterEventInterfaceImpl operations where the engine runs (a block, or
// a state access or replacement that excludes blocks). Nothing the engine calls
// here allocates or blocks.
class ParameterInterfaceAsyncImpl final : public ParameterEventInterfaceImpl
{
public:
    // Room kept free in the outgoing queue for notices that must not be lost
    // (preset and startup brackets, MIDI) when parameter changes and messages
    // are dropped.
    static constexpr size_t reservedNoticeSlots = 16;

    // The queue toward the audio thread takes several producers for
    // AsyncMultiProducer, one otherwise; the outgoing queue always has one
    // producer, the engine's side.
    ParameterInterfaceAsyncImpl(Engine& engine, EventHandler* handler, ParameterInterfaceType type);
    ~ParameterInterfaceAsyncImpl() override;

    ParameterInterfaceAsyncImpl(const ParameterInterfaceAsyncImpl&) = delete;
    ParameterInterfaceAsyncImpl& operator=(const ParameterInterfaceAsyncImpl&) = delete;

    // ParameterInterface, any thread.
    ParameterIndex getNumParameters() const override;
    const char* getParameterName(ParameterIndex index) const override;
    const char* getParameterId(ParameterIndex index) const override;
    void getParameterInfo(ParameterIndex index, ParameterInfo* info) const override;
    // 0 for an index outside the shadow values.
    double getParameterValue(ParameterIndex index) override;
    // A set without a time of its own (0, as the host's automation comes)
    // never allocates or blocks, from any thread: it takes effect at the start
    // of the next block, and sets of one parameter made before that block
    // coalesce, the last one wins. A set for a later time (and one for an index
    // outside the parameters) is queued as an event of its own.
    void setParameterValue(ParameterIndex index, double value, MillisecondTime time) override;
    double convertToNormalizedParameterValue(ParameterIndex index, double value) const override;
    double convertFromNormalizedParameterValue(ParameterIndex index, double normalizedValue) const override;
    double constrainParameterValue(ParameterIndex index, double value) const override;

    // Tempo, transport, beat-time and time-signature events never allocate
    // either (the latest of each kind wins); other events are queued, which
    // may allocate.
    void scheduleEvent(EventVariant event) override;
    void setScheduleCallback(ScheduleCallback) override {}
    void drainEvents() override;

    // Engine side.
    void refreshParameters() override;
    void coalesceParameterEvent(const ParameterEvent& cause, ParameterIndex index, double value) override;
    void pullEvents(EventList& events, MillisecondTime now) override;
    void flushCoalescedEvents(MillisecondTime now) override;
    void pushOutgoingEvent(const EventVariant& event) override;
    void notifyEventsAvailable() override;
    void overlayUnappliedSets(std::vector<double>& values, std::vector<uint64_t>& latestSets) const override;
    bool isRegistered() const override { return registered.load(); }
    void clearRegistered() override { registered.store(false); }
    void unregister() override;

    // Owner side: reads the current values (inside the engine, so never during
    // a block) and queues the registration.
    void registerWithEngine();
    // Owner side, when the owner goes: from now on the handler is never called,
    // and a call already running (a block's wake-up or a drain on another
    // thread) has ended when this returns.
    void detachHandler();
    // Processing side, when the engine applies the registration: fills the
    // shadow values if registerWithEngine could not enter the engine.
    void completeRegistration();

    // Outgoing events lost because the outgoing queue was full (parameter
    // changes are never lost: they wait for a later flush).
    uint64_t getNumDroppedEvents() const { return droppedEvents.load(std::memory_order_relaxed); }

private:
    // The latest value given for one parameter or one transport kind, waiting
    // for the next block. Written by any thread, taken by the engine.
    struct PendingSlot
    {
        std::atomic<MillisecondTime> time { 0.0 };
        std::atomic<double> value { 0.0 };
        std::atomic<int64_t> extra { 0 };
        std::atomic<uint64_t> sequence { 0 };
        std::atomic<bool> pending { false };

        void put(MillisecondTime time, double value, int64_t extra, uint64_t sequence);
        // False when nothing was pending; the slot is empty afterwards.
        bool take(MillisecondTime& time, double& value, int64_t& extra, uint64_t& sequence);
    };

    // Shadow values, the pending sets and, per parameter, the sequence of the
    // latest set made through this interface. Sequences are the engine's common
    // order of events, so they compare across interfaces. Replaced only when the parameter
    // count changes (a patcher replacement); earlier arrays stay alive with the
    // interface, since other threads may still hold them.
    struct ShadowArray
    {
        explicit ShadowArray(size_t size);
        size_t size;
        std::unique_ptr<std::atomic<double>[]> values;
        std::unique_ptr<std::atomic<uint64_t>[]> latestSet;
        // Events passed to the receiver's queue when this interface last set the parameter: a
        // change from elsewhere passed before that is older than the set, which replaces it.
        std::unique_ptr<std::atomic<uint64_t>[]> passedBeforeSet;
        std::unique_ptr<PendingSlot[]> pendingSets;
    };

    // The host's transport, one slot per kind of event.
    enum TransportSlot : size_t
    {
        tempoSlot,
        playStateSlot,
        beatTimeSlot,
        timeSignatureSlot,
        numTransportKinds
    };

    ShadowArray* shadows() const { return currentShadows.load(std::memory_order_acquire); }
    // Sizes every per-parameter array to the engine's count (outside blocks).
    void sizeForParameters();
    void fillShadowsFromPatcher();
    // Stamps a set made through this interface and writes its shadow value.
    void noteOwnSet(ParameterEvent& event);
    uint64_t takeSequence();
    void queueEvent(EventVariant event, uint64_t sequence);
    // Queues the parameter sets still waiting in their slots, so that an event
    // queued next stays behind them.
    void queuePendingSets();
    // Engine side: what waits in the slots, in the order it was given.
    void takePendingSlots(size_t room);
    void insertPulled(EventList& events, IncomingEvent& pulled, MillisecondTime now);
    // Hands an event to the receiver (or, without one, to the shadow values);
    // false when the outgoing queue had no room for it.
    bool passOn(const EventVariant& event);
    // position: how many events were passed to the receiver's queue before this one.
    void dispatch(EventHandler& target, const EventVariant& event, uint64_t position);
    void drainParameterEvent(EventHandler& target, const ParameterEvent& event, uint64_t position);

    Engine& engine;
    std::unique_ptr<EventQueueBase<IncomingEvent>> toAudio;
    SingleProducerEventQueue<EventVariant> fromAudio;
    std::atomic<EventHandler*> handler;
    std::atomic<bool> registered { true };
    std::atomic<bool> eventsPending { false };
    // Set while the audio thread may be inside the handler's eventsAvailable.
    std::atomic<bool> notifying { false };
    std::atomic<bool> needsFill { false };
    std::atomic<uint64_t> droppedEvents { 0 };
    // Events passed to the receiver's queue so far (processing side), and taken from it (under
    // the drain's lock).
    std::atomic<uint64_t> eventsPassed { 0 };
    uint64_t eventsDrained = 0;

    std::atomic<ShadowArray*> currentShadows { nullptr };
    std::vector<std::unique_ptr<ShadowArray>> shadowArrays;
    PendingSlot transportSlots[numTransportKinds];

    // Processing side only.
    std::vector<ParameterEvent> pendingSlots;
    std::vector<uint64_t> latestPulled;
    std::vector<IncomingEvent> takenFromSlots;
    double flushInterval = 15.0;
    MillisecondTime lastFlushTime = -1.0;

    // A processor may drain on the thread that restores state as well as on
    // the message thread; recursive so a handler may destroy its interface
    // from inside a drain.
    std::recursive_mutex drainMutex;
};

// The interface its creator owns (the core object, or the editor). Passes
// everything to its implementation, which the engine shares while it may
// still call it.
class ParameterInterfaceAsync final : public ParameterEventInterface
{
public:
    ParameterInterfaceAsync(Engine& engine, EventHandler* handler, ParameterInterfaceType type);
    // Detaches the handler (waiting for a call in progress), then unregisters.
    ~ParameterInterfaceAsync() override;

    ParameterIndex getNumParameters() const override { return impl->getNumParameters(); }
    const char* getParameterName(ParameterIndex index) const override { return impl->getParameterName(index); }
    const char* getParameterId(ParameterIndex index) const override { return impl->getParameterId(index); }
    void getParameterInfo(ParameterIndex index, ParameterInfo* info) const override
    {
        impl->getParameterInfo(index, info);
    }
    double getParameterValue(ParameterIndex index) override { return impl->getParameterValue(index); }
    void setParameterValue(ParameterIndex index, double value, MillisecondTime time) override
    {
        impl->setParameterValue(index, value, time);
    }
    double convertToNormalizedParameterValue(ParameterIndex index, double value) const override
    {
        return impl->convertToNormalizedParameterValue(index, value);
    }
    double convertFromNormalizedParameterValue(ParameterIndex index, double normalizedValue) const override
    {
        return impl->convertFromNormalizedParameterValue(index, normalizedValue);
    }
    double constrainParameterValue(ParameterIndex index, double value) const override
    {
        return impl->constrainParameterValue(index, value);
    }

    void scheduleEvent(EventVariant event) override { impl->scheduleEvent(std::move(event)); }
    void setScheduleCallback(ScheduleCallback) override {}
    void drainEvents() override { impl->drainEvents(); }

    const std::shared_ptr<ParameterInterfaceAsyncImpl>& getImplementation() const { return impl; }

private:
    std::shared_ptr<ParameterInterfaceAsyncImpl> impl;
};

} // namespace Runtime
