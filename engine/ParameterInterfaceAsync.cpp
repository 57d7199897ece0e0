#include "engine/ParameterInterfaceAsync.h"

#include "engine/Engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

namespace Runtime
{

namespace
{
bool differs(double a, double b)
{
    // A NaN on either side counts as a change.
    return !(a == b);
}

bool isIndexIn(ParameterIndex index, size_t size)
{
    return index >= 0 && static_cast<uint64_t>(index) < size;
}

// A latest-set word: the set's order above, its record below. 0: no set.
constexpr int recordBits = 16;
constexpr uint64_t recordMask = (uint64_t { 1 } << recordBits) - 1;

uint64_t orderOf(uint64_t word)
{
    return word >> recordBits;
}

size_t recordOf(uint64_t word)
{
    return static_cast<size_t>(word & recordMask);
}
} // namespace

void ParameterInterfaceAsyncImpl::PendingSlot::put(MillisecondTime newTime, double newValue, int64_t newExtra,
                                                   uint64_t newOrder)
{
    time.store(newTime, std::memory_order_relaxed);
    value.store(newValue, std::memory_order_relaxed);
    extra.store(newExtra, std::memory_order_relaxed);
    // The order last: a taker that reads it before and after the fields
    // and sees it unchanged has the fields of that one event.
    order.store(newOrder, std::memory_order_release);
    pending.store(true, std::memory_order_release);
}

bool ParameterInterfaceAsyncImpl::PendingSlot::take(MillisecondTime& takenTime, double& takenValue, int64_t& takenExtra,
                                                    uint64_t& takenOrder)
{
    if (!pending.load(std::memory_order_relaxed) || !pending.exchange(false, std::memory_order_acquire))
        return false;
    const uint64_t before = order.load(std::memory_order_acquire);
    takenTime = time.load(std::memory_order_acquire);
    takenValue = value.load(std::memory_order_acquire);
    takenExtra = extra.load(std::memory_order_acquire);
    takenOrder = order.load(std::memory_order_acquire);
    // An event landing meanwhile may have mixed its fields with these: this copy
    // is dropped, and that event, which leaves the slot pending again, is taken
    // whole next time.
    return takenOrder == before;
}

ParameterInterfaceAsyncImpl::ShadowArray::ShadowArray(size_t size)
    : size(size), values(new std::atomic<double>[size]), shadowOrders(new std::atomic<uint64_t>[size]),
      latestSets(new std::atomic<uint64_t>[size]), recordCount(std::min<size_t>(size + recordSpare, recordMask + 1)),
      records(new SetRecord[recordCount])
{
    for (size_t i = 0; i < size; ++i)
    {
        values[i].store(0.0, std::memory_order_relaxed);
        shadowOrders[i].store(0, std::memory_order_relaxed);
        latestSets[i].store(0, std::memory_order_relaxed);
    }
}

namespace
{
std::unique_ptr<EventQueueBase<IncomingEvent>> makeIncomingQueue(ParameterInterfaceType type)
{
    if (type == ParameterInterfaceType::AsyncMultiProducer)
        return std::make_unique<MultiProducerEventQueue<IncomingEvent>>();
    return std::make_unique<SingleProducerEventQueue<IncomingEvent>>();
}
} // namespace

ParameterInterfaceAsyncImpl::ParameterInterfaceAsyncImpl(Engine& engine, EventHandler* handler,
                                                         ParameterInterfaceType type)
    : engine(engine), toAudio(makeIncomingQueue(type)), handler(handler)
{
    sizeForParameters();
}

ParameterInterfaceAsyncImpl::~ParameterInterfaceAsyncImpl() = default;

// ---------------------------------------------------------------------------
// Parameter face

ParameterIndex ParameterInterfaceAsyncImpl::getNumParameters() const
{
    return engine.getNumParameters();
}

const char* ParameterInterfaceAsyncImpl::getParameterName(ParameterIndex index) const
{
    return engine.getParameterName(index);
}

const char* ParameterInterfaceAsyncImpl::getParameterId(ParameterIndex index) const
{
    return engine.getParameterId(index);
}

void ParameterInterfaceAsyncImpl::getParameterInfo(ParameterIndex index, ParameterInfo* info) const
{
    engine.getParameterInfo(index, info);
}

double ParameterInterfaceAsyncImpl::getParameterValue(ParameterIndex index)
{
    const ShadowArray* array = shadows();
    if (array == nullptr || !isIndexIn(index, array->size))
        return 0.0;
    return reportedValue(*array, static_cast<size_t>(index));
}

double ParameterInterfaceAsyncImpl::reportedValue(const ShadowArray& array, size_t index)
{
    LatestSet set;
    // The shadow's order before its value: a value read after an order that covers the set is
    // the engine's value after that set.
    const uint64_t applied = array.shadowOrders[index].load(std::memory_order_acquire);
    if (readLatestSet(array, index, set) && set.order > applied)
        return set.value;
    return array.values[index].load(std::memory_order_acquire);
}

double ParameterInterfaceAsyncImpl::convertToNormalizedParameterValue(ParameterIndex index, double value) const
{
    return engine.convertToNormalizedParameterValue(index, value);
}

double ParameterInterfaceAsyncImpl::convertFromNormalizedParameterValue(ParameterIndex index,
                                                                        double normalizedValue) const
{
    return engine.convertFromNormalizedParameterValue(index, normalizedValue);
}

double ParameterInterfaceAsyncImpl::constrainParameterValue(ParameterIndex index, double value) const
{
    return engine.constrainParameterValue(index, value);
}

size_t ParameterInterfaceAsyncImpl::claimRecord(ShadowArray& array)
{
    // Records in use: one per parameter with a set, and one per setter inside a set now.
    for (;;)
    {
        const size_t start = array.claimCursor.fetch_add(1, std::memory_order_relaxed);
        for (size_t i = 0; i < array.recordCount; ++i)
        {
            const size_t candidate = (start + i) % array.recordCount;
            SetRecord& record = array.records[candidate];
            if (!record.claimed.load(std::memory_order_relaxed)
                && !record.claimed.exchange(true, std::memory_order_acquire))
                return candidate;
        }
        // More setters inside a set at once than the spare records.
        std::this_thread::yield();
    }
}

void ParameterInterfaceAsyncImpl::publishSet(ShadowArray& array, size_t index, double value, MillisecondTime time,
                                             bool queued, uint64_t order)
{
    const size_t claimed = claimRecord(array);
    SetRecord& record = array.records[claimed];
    // A reader that still reads this record as an earlier set's sees, after these writes, that
    // the set it read was replaced meanwhile (see readLatestSet).
    std::atomic_thread_fence(std::memory_order_release);
    record.value.store(value, std::memory_order_relaxed);
    record.time.store(time, std::memory_order_relaxed);
    record.queued.store(queued, std::memory_order_relaxed);

    const uint64_t word = (order << recordBits) | claimed;
    std::atomic<uint64_t>& latest = array.latestSets[index];
    uint64_t seen = latest.load(std::memory_order_relaxed);
    while (orderOf(seen) < order)
    {
        if (latest.compare_exchange_weak(seen, word, std::memory_order_release, std::memory_order_relaxed))
        {
            // The set it replaces is no one's latest any more: its record is free again.
            if (seen != 0)
                array.records[recordOf(seen)].claimed.store(false, std::memory_order_release);
            return;
        }
    }
    // A later set is the latest already.
    record.claimed.store(false, std::memory_order_release);
}

bool ParameterInterfaceAsyncImpl::readLatestSet(const ShadowArray& array, size_t index, LatestSet& set, int attempts)
{
    const std::atomic<uint64_t>& latest = array.latestSets[index];
    for (int attempt = 0; attempts == 0 || attempt < attempts; ++attempt)
    {
        const uint64_t word = latest.load(std::memory_order_acquire);
        if (word == 0)
            return false;
        const SetRecord& record = array.records[recordOf(word)];
        set.value = record.value.load(std::memory_order_relaxed);
        set.time = record.time.load(std::memory_order_relaxed);
        set.queued = record.queued.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        // Still the latest: the record was not freed (and written again) while it was read. The
        // word only ever grows, so it cannot have left and come back.
        if (latest.load(std::memory_order_relaxed) == word)
        {
            set.order = orderOf(word);
            return true;
        }
    }
    return false;
}

void ParameterInterfaceAsyncImpl::overlayUnappliedSets(std::vector<double>& values, std::vector<uint64_t>& orders) const
{
    const ShadowArray* array = shadows();
    if (array == nullptr)
        return;
    const size_t count = std::min({ array->size, values.size(), orders.size() });
    for (size_t i = 0; i < count; ++i)
    {
        LatestSet set;
        if (readLatestSet(*array, i, set) && set.order > orders[i])
        {
            values[i] = set.value;
            orders[i] = set.order;
        }
    }
}

void ParameterInterfaceAsyncImpl::setParameterValue(ParameterIndex index, double value, MillisecondTime time)
{
    ParameterEvent event { index, time, constrainParameterValue(index, value), this, nullptr, engine.takeOrder() };
    ShadowArray* array = shadows();
    const bool inRange = array != nullptr && isIndexIn(index, array->size);
    // A set for a later time keeps its own place in the queue: several of
    // them may fall into one block, each at its own sample.
    const bool queued = time > 0.0 || !inRange;
    if (inRange)
        publishSet(*array, static_cast<size_t>(index), event.value, time, queued, event.order);
    if (queued)
        queueEvent(event, event.order);
}

void ParameterInterfaceAsyncImpl::scheduleEvent(EventVariant event)
{
    const EventKind kind = getEventKind(event);
    switch (kind)
    {
        case EventKind::Tempo:
        {
            const auto& tempo = std::get<TempoEvent>(event);
            transportSlots[tempoSlot].put(tempo.time, tempo.tempo, 0, engine.takeOrder());
            return;
        }
        case EventKind::Transport:
        {
            const auto& transport = std::get<TransportEvent>(event);
            transportSlots[playStateSlot].put(transport.time, 0.0, transport.state, engine.takeOrder());
            return;
        }
        case EventKind::BeatTime:
        {
            const auto& beatTime = std::get<BeatTimeEvent>(event);
            transportSlots[beatTimeSlot].put(beatTime.time, beatTime.beatTime, 0, engine.takeOrder());
            return;
        }
        case EventKind::TimeSignature:
        {
            const auto& signature = std::get<TimeSignatureEvent>(event);
            transportSlots[timeSignatureSlot].put(signature.time, static_cast<double>(signature.numerator),
                                                  signature.denominator, engine.takeOrder());
            return;
        }
        case EventKind::Parameter:
        {
            // A set for its own time, through the queue.
            auto& parameter = std::get<ParameterEvent>(event);
            parameter.order = engine.takeOrder();
            if (ShadowArray* array = shadows(); array != nullptr && isIndexIn(parameter.index, array->size))
                publishSet(*array, static_cast<size_t>(parameter.index), parameter.value, parameter.time, true,
                           parameter.order);
            const uint64_t order = parameter.order;
            queueEvent(std::move(event), order);
            return;
        }
        default:
            break;
    }
    const uint64_t order = engine.takeOrder();
    queueEvent(std::move(event), order);
}

void ParameterInterfaceAsyncImpl::queueEvent(EventVariant event, uint64_t order)
{
    toAudio->push(IncomingEvent { std::move(event), order });
}

// ---------------------------------------------------------------------------
// Registration and lifetime

void ParameterInterfaceAsyncImpl::sizeForParameters()
{
    const ParameterIndex count = std::max<ParameterIndex>(0, engine.getNumParameters());
    const auto n = static_cast<size_t>(count);
    ShadowArray* array = shadows();
    // The same count keeps the sets: one no block has taken yet is taken by the next block,
    // whichever patcher it finds.
    if (array == nullptr || array->size != n)
    {
        shadowArrays.push_back(std::make_unique<ShadowArray>(n));
        array = shadowArrays.back().get();
        takenOrders.assign(n, 0);
    }
    pendingSlots.assign(n, ParameterEvent {});
    takenFromSlots.clear();
    takenFromSlots.reserve(n + numTransportKinds);
    nextTaken = 0;
    currentShadows.store(array, std::memory_order_release);
    lastFlushTime = -1.0;
}

void ParameterInterfaceAsyncImpl::fillShadowsFromPatcher()
{
    ShadowArray* array = shadows();
    PatcherInterface* patcher = engine.getPatcher();
    for (size_t i = 0; i < array->size; ++i)
    {
        const auto index = static_cast<ParameterIndex>(i);
        array->values[i].store(patcher->getParameterValue(index), std::memory_order_relaxed);
        array->shadowOrders[i].store(engine.getDeliveredOrder(index), std::memory_order_release);
    }
}

void ParameterInterfaceAsyncImpl::registerWithEngine()
{
    // Reading the patcher's values is a state access: it never overlaps a block.
    const bool filled = engine.runAsStateAccess([this] {
        sizeForParameters();
        fillShadowsFromPatcher();
    });
    needsFill.store(!filled);
    engine.pushServiceNotification({ ServiceNotification::AddParameterInterface, this });
}

void ParameterInterfaceAsyncImpl::completeRegistration()
{
    if (needsFill.exchange(false))
        fillShadowsFromPatcher();
}

void ParameterInterfaceAsyncImpl::refreshParameters()
{
    sizeForParameters();
    fillShadowsFromPatcher();
    needsFill.store(false);
}

void ParameterInterfaceAsyncImpl::unregister()
{
    engine.pushServiceNotification({ ServiceNotification::RemoveParameterInterface, this });
}

void ParameterInterfaceAsyncImpl::detachHandler()
{
    handler.store(nullptr);
    // A block that loaded the handler before the store above has set
    // notifying before loading it, so this sees it until the call is over.
    while (notifying.load())
        std::this_thread::yield();
    // A drain running on another thread ends before the owner goes.
    std::lock_guard<std::recursive_mutex> lock(drainMutex);
}

// ---------------------------------------------------------------------------
// Engine side

void ParameterInterfaceAsyncImpl::coalesceParameterEvent(const ParameterEvent& change)
{
    if (!isIndexIn(change.index, pendingSlots.size()))
        return;
    pendingSlots[static_cast<size_t>(change.index)] = change;
}

size_t ParameterInterfaceAsyncImpl::beginPull(size_t room)
{
    takenFromSlots.clear();
    nextTaken = 0;
    const size_t limit = std::min(room, takenFromSlots.capacity());

    if (ShadowArray* array = shadows(); array != nullptr && takenOrders.size() == array->size)
        for (size_t i = 0; i < array->size && takenFromSlots.size() < limit; ++i)
        {
            LatestSet set;
            // A set replaced again and again while it is read waits for the next block.
            if (!readLatestSet(*array, i, set, 4) || set.order <= takenOrders[i])
                continue;
            takenOrders[i] = set.order;
            // A set for a later time comes through the queue.
            if (!set.queued)
                takenFromSlots.push_back(
                    { ParameterEvent { static_cast<ParameterIndex>(i), set.time, set.value, this, nullptr, set.order },
                      set.order });
        }

    MillisecondTime time = 0.0;
    double value = 0.0;
    int64_t extra = 0;
    uint64_t order = 0;
    for (size_t kind = 0; kind < numTransportKinds && takenFromSlots.size() < limit; ++kind)
    {
        if (!transportSlots[kind].take(time, value, extra, order))
            continue;
        switch (kind)
        {
            case tempoSlot:
                takenFromSlots.push_back({ TempoEvent { time, value }, order });
                break;
            case playStateSlot:
                takenFromSlots.push_back({ TransportEvent { time, static_cast<int>(extra) }, order });
                break;
            case beatTimeSlot:
                takenFromSlots.push_back({ BeatTimeEvent { time, value }, order });
                break;
            default:
                takenFromSlots.push_back(
                    { TimeSignatureEvent { time, static_cast<int>(value), static_cast<int>(extra) }, order });
                break;
        }
    }
    std::sort(takenFromSlots.begin(), takenFromSlots.end(),
              [](const IncomingEvent& a, const IncomingEvent& b) { return a.order < b.order; });
    return takenFromSlots.size();
}

bool ParameterInterfaceAsyncImpl::nextPulled(bool includeQueued, uint64_t& order, bool& queued)
{
    const bool fromSlots = nextTaken < takenFromSlots.size();
    if (includeQueued && !hasQueuedHead)
        hasQueuedHead = toAudio->tryPop(queuedHead);
    const bool fromQueue = includeQueued && hasQueuedHead;
    if (!fromSlots && !fromQueue)
        return false;
    // Whatever a writer queued before it wrote a slot is in the queue by now: the two merge in
    // their order.
    nextIsQueued = fromQueue && (!fromSlots || queuedHead.order < takenFromSlots[nextTaken].order);
    order = nextIsQueued ? queuedHead.order : takenFromSlots[nextTaken].order;
    queued = nextIsQueued;
    return true;
}

void ParameterInterfaceAsyncImpl::takePulled(EventList& events, MillisecondTime now)
{
    EventVariant& event = nextIsQueued ? queuedHead.event : takenFromSlots[nextTaken].event;
    if (now > getEventTime(event))
        setEventTime(event, now);
    insertEventSorted(events, std::move(event));
    if (nextIsQueued)
        hasQueuedHead = false;
    else
        ++nextTaken;
}

void ParameterInterfaceAsyncImpl::flushCoalescedEvents(MillisecondTime now)
{
    if (lastFlushTime >= 0.0 && now < lastFlushTime + flushInterval)
        return;
    for (auto& slot : pendingSlots)
    {
        if (slot.index == -1)
            continue;
        // A receiver too far behind to take it now gets the latest value with
        // a later flush: the last change of a parameter is never lost.
        if (passOn(slot))
            slot.index = -1;
    }
    lastFlushTime = now;
}

void ParameterInterfaceAsyncImpl::pushOutgoingEvent(const EventVariant& event)
{
    const auto* parameter = std::get_if<ParameterEvent>(&event);
    const bool hasSlot = parameter != nullptr && isIndexIn(parameter->index, pendingSlots.size());
    // A change passed on at once (a preset being set) is newer than one of the
    // same parameter still waiting to be flushed: that one would arrive after
    // it and undo it.
    if (hasSlot)
        pendingSlots[static_cast<size_t>(parameter->index)].index = -1;
    if (passOn(event))
        return;
    if (hasSlot)
        pendingSlots[static_cast<size_t>(parameter->index)] = *parameter; // waits for the next flush
    else
        droppedEvents.fetch_add(1, std::memory_order_relaxed);
}

void ParameterInterfaceAsyncImpl::followEngine(ShadowArray& array, const ParameterEvent& change)
{
    const auto i = static_cast<size_t>(change.index);
    // The value before its order (see reportedValue).
    array.values[i].store(change.value, std::memory_order_relaxed);
    array.shadowOrders[i].store(std::max(change.order, array.shadowOrders[i].load(std::memory_order_relaxed)),
                                std::memory_order_release);
}

bool ParameterInterfaceAsyncImpl::passOn(const EventVariant& event)
{
    if (handler.load() == nullptr)
    {
        if (const auto* parameter = std::get_if<ParameterEvent>(&event))
            if (ShadowArray* array = shadows(); array != nullptr && isIndexIn(parameter->index, array->size))
                followEngine(*array, *parameter);
        return true;
    }
    // Parameter changes and messages give way when the receiver falls far
    // behind; brackets and the rest keep the reserved room.
    const bool givesWay = std::holds_alternative<ParameterEvent>(event) || std::holds_alternative<MessageEvent>(event);
    const bool pushed =
        givesWay ? fromAudio.pushKeepingFree(event, reservedNoticeSlots) : fromAudio.pushWithoutAllocating(event);
    if (pushed)
        eventsPending.store(true, std::memory_order_relaxed);
    return pushed;
}

void ParameterInterfaceAsyncImpl::notifyEventsAvailable()
{
    if (!eventsPending.exchange(false, std::memory_order_relaxed))
        return;
    notifying.store(true);
    if (EventHandler* target = handler.load())
        target->eventsAvailable();
    notifying.store(false);
}

// ---------------------------------------------------------------------------
// Handler side

void ParameterInterfaceAsyncImpl::drainEvents()
{
    // Draining is the owner's regular housekeeping off the audio thread: the
    // states of presets applied since are freed here too.
    engine.releaseAppliedPresetStates();
    std::lock_guard<std::recursive_mutex> lock(drainMutex);
    EventVariant event;
    while (fromAudio.tryPop(event))
    {
        // Read for every event: a handler may detach itself while draining.
        EventHandler* target = handler.load();
        if (target == nullptr)
            continue;
        dispatch(*target, event);
    }
}

void ParameterInterfaceAsyncImpl::dispatch(EventHandler& target, const EventVariant& event)
{
    switch (getEventKind(event))
    {
        case EventKind::Parameter:
            drainParameterEvent(target, std::get<ParameterEvent>(event));
            break;
        case EventKind::Midi:
            target.handleMidiEvent(std::get<MidiEvent>(event));
            break;
        case EventKind::Message:
            target.handleMessageEvent(std::get<MessageEvent>(event));
            break;
        case EventKind::Preset:
            target.handlePresetEvent(std::get<PresetEvent>(event));
            break;
        case EventKind::Tempo:
            target.handleTempoEvent(std::get<TempoEvent>(event));
            break;
        case EventKind::Transport:
            target.handleTransportEvent(std::get<TransportEvent>(event));
            break;
        case EventKind::BeatTime:
            target.handleBeatTimeEvent(std::get<BeatTimeEvent>(event));
            break;
        case EventKind::TimeSignature:
            target.handleTimeSignatureEvent(std::get<TimeSignatureEvent>(event));
            break;
        case EventKind::Startup:
            target.handleStartupEvent(std::get<StartupEvent>(event));
            break;
        case EventKind::Position:
            target.handlePositionEvent(std::get<PositionEvent>(event));
            break;
        default:
            break; // empty, clock, data reference, outlet, reserved, parameter bang
    }
}

void ParameterInterfaceAsyncImpl::drainParameterEvent(EventHandler& target, const ParameterEvent& event)
{
    ShadowArray* array = shadows();
    if (array == nullptr || !isIndexIn(event.index, array->size))
        return;
    // The shadow follows the engine; the handler hears of the change only when it changes what
    // this interface reports: a change the engine made before it applied this interface's
    // latest set (a stale echo, a MIDI controller during the block that took an earlier set)
    // leaves that set reported, and the set's own echo brings nothing new unless the patcher
    // kept another value.
    const auto i = static_cast<size_t>(event.index);
    const double before = reportedValue(*array, i);
    followEngine(*array, event);
    if (differs(reportedValue(*array, i), before))
        target.handleParameterEvent(event);
}

// ---------------------------------------------------------------------------
// Forwarder

ParameterInterfaceAsync::ParameterInterfaceAsync(Engine& engine, EventHandler* handler, ParameterInterfaceType type)
{
    if (handler != nullptr)
        handler->eventInterface = this;
    impl = std::make_shared<ParameterInterfaceAsyncImpl>(engine, handler, type);
    engine.keepParameterInterface(impl);
    impl->registerWithEngine();
}

ParameterInterfaceAsync::~ParameterInterfaceAsync()
{
    impl->detachHandler();
    if (impl->isRegistered())
        impl->unregister();
}

} // namespace Runtime
