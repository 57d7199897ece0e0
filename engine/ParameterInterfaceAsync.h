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

// An event on its way to the audio thread, with its place in the engine-wide order.
struct IncomingEvent
{
    EventVariant event;
    uint64_t order = 0;
};

// The engine-side half of a thread-safe parameter interface: for each parameter the engine's
// value as this interface has been told it (the shadow) and the latest set made through this
// interface, a queue toward the audio thread, a queue from it toward the handler, and one
// coalescing slot per parameter.
// A set without a time of its own (the host's automation) does not go through the queue: it is
// written into a record of its own and published as its parameter's latest set by one 64-bit
// compare-and-swap that raises the parameter's latest order, so that of two sets made at once on
// two threads the later one in the engine's order wins, whichever finishes last; the record stays
// readable for as long as it is the latest. A block takes each parameter's latest set when no
// block has taken it yet. The host's tempo, transport, beat-time and time-signature changes land
// in a slot of their own per kind (the latest wins). So a set from any thread, the audio thread and
// threads never seen before included, never allocates or blocks, and no setter waits for another
// (one would only if more setters than recordSpare were inside a set of this interface at once).
// getParameterValue reads what the next block will apply as far as this interface knows it: its
// own latest set while the engine has not yet reported applying it, else the shadow.
// Threads: the ParameterInterface operations and scheduleEvent on the owner's threads (one at a
// time for a single-producer interface, any number for a multi-producer one); drainEvents on the
// handler's threads, serialised here; the ParameterEventInterfaceImpl operations where the engine
// runs (a block, or a state access or replacement that excludes blocks), overlayUnappliedSets
// on any thread. Nothing the engine calls here allocates or blocks.
class ParameterInterfaceAsyncImpl final : public ParameterEventInterfaceImpl
{
public:
    // Room kept free in the outgoing queue for notices that must not be lost
    // (preset and startup brackets, MIDI) when parameter changes and messages
    // are dropped.
    static constexpr size_t reservedNoticeSlots = 16;
    // Set records beyond one per parameter: as many setters may be inside a set at once.
    static constexpr size_t recordSpare = 32;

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
    // This interface's latest set of the parameter until the engine reports having applied it (or
    // a later one), then the engine's value as drained. 0 for an index outside the parameters.
    double getParameterValue(ParameterIndex index) override;
    // A set without a time of its own (0, as the host's automation comes)
    // never allocates or blocks, from any thread: it takes effect at the start
    // of the next block, and sets of one parameter made before that block
    // coalesce, the latest one wins. A set for a later time (and one for an index
    // outside the parameters) is queued as an event of its own.
    void setParameterValue(ParameterIndex index, double value, MillisecondTime time) override;
    double convertToNormalizedParameterValue(ParameterIndex index, double value) const override;
    double convertFromNormalizedParameterValue(ParameterIndex index, double normalizedValue) const override;
    double constrainParameterValue(ParameterIndex index, double value) const override;

    // Tempo, transport, beat-time and time-signature events never allocate
    // either (the latest of each kind wins); other events are queued, which
    // may allocate. A parameter event is a set for its time.
    void scheduleEvent(EventVariant event) override;
    void setScheduleCallback(ScheduleCallback) override {}
    void drainEvents() override;

    // Engine side.
    void refreshParameters() override;
    void coalesceParameterEvent(const ParameterEvent& change) override;
    size_t beginPull(size_t room) override;
    bool nextPulled(bool includeQueued, uint64_t& order, bool& queued) override;
    void takePulled(EventList& events, MillisecondTime now) override;
    void flushCoalescedEvents(MillisecondTime now) override;
    void pushOutgoingEvent(const EventVariant& event) override;
    void notifyEventsAvailable() override;
    void overlayUnappliedSets(std::vector<double>& values, std::vector<uint64_t>& orders) const override;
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
    // The latest value given for one transport kind, waiting for the next block.
    // Written by any thread, taken by the engine.
    struct PendingSlot
    {
        std::atomic<MillisecondTime> time { 0.0 };
        std::atomic<double> value { 0.0 };
        std::atomic<int64_t> extra { 0 };
        std::atomic<uint64_t> order { 0 };
        std::atomic<bool> pending { false };

        void put(MillisecondTime time, double value, int64_t extra, uint64_t order);
        // False when nothing was pending; the slot is empty afterwards.
        bool take(MillisecondTime& time, double& value, int64_t& extra, uint64_t& order);
    };

    // One set: written by the setter that claimed it, read by anyone who found it as the latest
    // set of its parameter.
    struct SetRecord
    {
        std::atomic<double> value { 0.0 };
        std::atomic<MillisecondTime> time { 0.0 };
        // Queued as an event of its own (a set for a later time): the queue delivers it.
        std::atomic<bool> queued { false };
        std::atomic<bool> claimed { false };
    };

    // A parameter's latest set as read from its record.
    struct LatestSet
    {
        uint64_t order = 0;
        double value = 0.0;
        MillisecondTime time = 0.0;
        bool queued = false;
    };

    // Per parameter: the shadow value, the order of the latest set the engine had applied when it
    // reported that value, and the latest set (its order and record packed into one word; 0: none
    // yet). Orders are the engine's, so they compare across interfaces. Replaced only when the
    // parameter count changes (a patcher replacement); earlier arrays stay alive with the
    // interface, since other threads may still hold them.
    struct ShadowArray
    {
        explicit ShadowArray(size_t size);
        size_t size;
        std::unique_ptr<std::atomic<double>[]> values;
        std::unique_ptr<std::atomic<uint64_t>[]> shadowOrders;
        std::unique_ptr<std::atomic<uint64_t>[]> latestSets;
        size_t recordCount;
        std::unique_ptr<SetRecord[]> records;
        std::atomic<size_t> claimCursor { 0 };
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
    // Makes a set of this interface the latest of its parameter (unless a later one already is).
    void publishSet(ShadowArray& array, size_t index, double value, MillisecondTime time, bool queued, uint64_t order);
    size_t claimRecord(ShadowArray& array);
    // False when the parameter has no set yet. With attempts, gives up (false) after that many
    // reads found the latest set replaced while reading it.
    static bool readLatestSet(const ShadowArray& array, size_t index, LatestSet& set, int attempts = 0);
    // The value the interface reports for one parameter.
    static double reportedValue(const ShadowArray& array, size_t index);
    void queueEvent(EventVariant event, uint64_t order);
    // Hands an event to the receiver (or, without one, to the shadow values);
    // false when the outgoing queue had no room for it.
    bool passOn(const EventVariant& event);
    static void followEngine(ShadowArray& array, const ParameterEvent& change);
    void dispatch(EventHandler& target, const EventVariant& event);
    void drainParameterEvent(EventHandler& target, const ParameterEvent& event);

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

    std::atomic<ShadowArray*> currentShadows { nullptr };
    std::vector<std::unique_ptr<ShadowArray>> shadowArrays;
    PendingSlot transportSlots[numTransportKinds];

    // Processing side only.
    std::vector<ParameterEvent> pendingSlots;
    // Per parameter, the order of the latest set a block has taken.
    std::vector<uint64_t> takenOrders;
    // What a block's pull takes from the slots, in order, and the first queued event not yet
    // handed over (it waits for the next block when the list is full).
    std::vector<IncomingEvent> takenFromSlots;
    size_t nextTaken = 0;
    IncomingEvent queuedHead;
    bool hasQueuedHead = false;
    bool nextIsQueued = false;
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
