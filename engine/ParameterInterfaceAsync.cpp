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

void raiseToAtLeast(std::atomic<uint64_t>& target, uint64_t value)
{
    uint64_t seen = target.load();
    while (seen < value && !target.compare_exchange_weak(seen, value))
    {
    }
}

bool isIndexIn(ParameterIndex index, size_t size)
{
    return index >= 0 && static_cast<uint64_t>(index) < size;
}
} // namespace

void ParameterInterfaceAsyncImpl::PendingSlot::put(MillisecondTime newTime, double newValue, int64_t newExtra,
                                                   uint64_t newSequence)
{
    time.store(newTime, std::memory_order_relaxed);
    value.store(newValue, std::memory_order_relaxed);
    extra.store(newExtra, std::memory_order_relaxed);
    // The sequence last: a taker that reads it before and after the fields
    // and sees it unchanged has the fields of that one set.
    sequence.store(newSequence, std::memory_order_release);
    pending.store(true, std::memory_order_release);
}

bool ParameterInterfaceAsyncImpl::PendingSlot::take(MillisecondTime& takenTime, double& takenValue, int64_t& takenExtra,
                                                    uint64_t& takenSequence)
{
    if (!pending.load(std::memory_order_relaxed) || !pending.exchange(false, std::memory_order_acquire))
        return false;
    const uint64_t before = sequence.load(std::memory_order_acquire);
    takenTime = time.load(std::memory_order_acquire);
    takenValue = value.load(std::memory_order_acquire);
    takenExtra = extra.load(std::memory_order_acquire);
    takenSequence = sequence.load(std::memory_order_acquire);
    // A set landing meanwhile may have mixed its fields with these: this copy
    // is dropped, and that set, which leaves the slot pending again, is taken
    // whole next time.
    return takenSequence == before;
}

ParameterInterfaceAsyncImpl::ShadowArray::ShadowArray(size_t size)
    : size(size), values(new std::atomic<double>[size]), latestSet(new std::atomic<uint64_t>[size]),
      passedBeforeSet(new std::atomic<uint64_t>[size]), pendingSets(new PendingSlot[size])
{
    for (size_t i = 0; i < size; ++i)
    {
        values[i].store(0.0, std::memory_order_relaxed);
        latestSet[i].store(0, std::memory_order_relaxed);
        passedBeforeSet[i].store(0, std::memory_order_relaxed);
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
    return array->values[static_cast<size_t>(index)].load();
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

void ParameterInterfaceAsyncImpl::noteOwnSet(ParameterEvent& event)
{
    event.sequence = takeSequence();
    ShadowArray* array = shadows();
    if (array == nullptr || !isIndexIn(event.index, array->size))
        return;
    const auto i = static_cast<size_t>(event.index);
    // The sequence first: a drain that still sees the older one may write the
    // shadow only if it wins the exchange against the value written next.
    raiseToAtLeast(array->latestSet[i], event.sequence);
    raiseToAtLeast(array->passedBeforeSet[i], eventsPassed.load(std::memory_order_acquire));
    array->values[i].exchange(event.value);
}

uint64_t ParameterInterfaceAsyncImpl::takeSequence()
{
    return engine.takeEventOrder();
}

void ParameterInterfaceAsyncImpl::overlayUnappliedSets(std::vector<double>& values,
                                                       std::vector<uint64_t>& latestSets) const
{
    const ShadowArray* array = shadows();
    if (array == nullptr)
        return;
    const size_t count = std::min({ array->size, values.size(), latestSets.size() });
    for (size_t i = 0; i < count; ++i)
    {
        // Read before the value: a set racing this capture has raised the sequence before it writes
        // the value, so the capture holds that set's value or the one before it, never an older one.
        const uint64_t latest = array->latestSet[i].load();
        if (latest <= latestSets[i])
            continue;
        // The shadow holds that set's value, or a change the engine passed on after it.
        values[i] = array->values[i].load();
        latestSets[i] = latest;
    }
}

void ParameterInterfaceAsyncImpl::setParameterValue(ParameterIndex index, double value, MillisecondTime time)
{
    ParameterEvent event { index, time, constrainParameterValue(index, value), this, nullptr };
    noteOwnSet(event);
    ShadowArray* array = shadows();
    // A set for a later time keeps its own place in the queue: several of
    // them may fall into one block, each at its own sample.
    if (time > 0.0 || array == nullptr || !isIndexIn(index, array->size))
    {
        queueEvent(event, event.sequence);
        return;
    }
    array->pendingSets[static_cast<size_t>(index)].put(event.time, event.value, 0, event.sequence);
}

void ParameterInterfaceAsyncImpl::scheduleEvent(EventVariant event)
{
    const EventKind kind = getEventKind(event);
    switch (kind)
    {
        case EventKind::Tempo:
        {
            const auto& tempo = std::get<TempoEvent>(event);
            transportSlots[tempoSlot].put(tempo.time, tempo.tempo, 0, takeSequence());
            return;
        }
        case EventKind::Transport:
        {
            const auto& transport = std::get<TransportEvent>(event);
            transportSlots[playStateSlot].put(transport.time, 0.0, transport.state, takeSequence());
            return;
        }
        case EventKind::BeatTime:
        {
            const auto& beatTime = std::get<BeatTimeEvent>(event);
            transportSlots[beatTimeSlot].put(beatTime.time, beatTime.beatTime, 0, takeSequence());
            return;
        }
        case EventKind::TimeSignature:
        {
            const auto& signature = std::get<TimeSignatureEvent>(event);
            transportSlots[timeSignatureSlot].put(signature.time, static_cast<double>(signature.numerator),
                                                  signature.denominator, takeSequence());
            return;
        }
        case EventKind::Parameter:
        {
            auto& parameter = std::get<ParameterEvent>(event);
            if (parameter.source == this)
            {
                noteOwnSet(parameter);
                const uint64_t sequence = parameter.sequence;
                queueEvent(std::move(event), sequence);
                return;
            }
            if (ShadowArray* array = shadows(); array != nullptr && isIndexIn(parameter.index, array->size))
                array->values[static_cast<size_t>(parameter.index)].exchange(parameter.value);
            break;
        }
        case EventKind::Preset:
            // A preset overrides the sets made before it: they go first.
            queuePendingSets();
            break;
        default:
            break;
    }
    queueEvent(std::move(event), takeSequence());
}

void ParameterInterfaceAsyncImpl::queueEvent(EventVariant event, uint64_t sequence)
{
    toAudio->push(IncomingEvent { std::move(event), sequence });
}

void ParameterInterfaceAsyncImpl::queuePendingSets()
{
    ShadowArray* array = shadows();
    if (array == nullptr)
        return;
    for (size_t i = 0; i < array->size; ++i)
    {
        MillisecondTime time = 0.0;
        double value = 0.0;
        int64_t unused = 0;
        uint64_t sequence = 0;
        if (array->pendingSets[i].take(time, value, unused, sequence))
            queueEvent(ParameterEvent { static_cast<ParameterIndex>(i), time, value, this, nullptr, sequence },
                       sequence);
    }
}

// ---------------------------------------------------------------------------
// Registration and lifetime

void ParameterInterfaceAsyncImpl::sizeForParameters()
{
    const ParameterIndex count = std::max<ParameterIndex>(0, engine.getNumParameters());
    const auto n = static_cast<size_t>(count);
    ShadowArray* array = shadows();
    if (array == nullptr || array->size != n)
    {
        shadowArrays.push_back(std::make_unique<ShadowArray>(n));
        array = shadowArrays.back().get();
    }
    pendingSlots.assign(n, ParameterEvent {});
    latestPulled.assign(n, 0);
    takenFromSlots.clear();
    takenFromSlots.reserve(n + numTransportKinds);
    currentShadows.store(array, std::memory_order_release);
    lastFlushTime = -1.0;
}

void ParameterInterfaceAsyncImpl::fillShadowsFromPatcher()
{
    ShadowArray* array = shadows();
    PatcherInterface* patcher = engine.getPatcher();
    for (size_t i = 0; i < array->size; ++i)
        array->values[i].exchange(patcher->getParameterValue(static_cast<ParameterIndex>(i)));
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

void ParameterInterfaceAsyncImpl::coalesceParameterEvent(const ParameterEvent& cause, ParameterIndex index,
                                                         double value)
{
    if (!isIndexIn(index, pendingSlots.size()))
        return;
    pendingSlots[static_cast<size_t>(index)] =
        ParameterEvent { index, cause.time, value, cause.source, nullptr, cause.sequence };
}

void ParameterInterfaceAsyncImpl::takePendingSlots(size_t room)
{
    takenFromSlots.clear();
    const size_t limit = std::min(room, takenFromSlots.capacity());
    MillisecondTime time = 0.0;
    double value = 0.0;
    int64_t extra = 0;
    uint64_t sequence = 0;

    if (ShadowArray* array = shadows())
        for (size_t i = 0; i < array->size && takenFromSlots.size() < limit; ++i)
            if (array->pendingSets[i].take(time, value, extra, sequence))
                takenFromSlots.push_back(
                    { ParameterEvent { static_cast<ParameterIndex>(i), time, value, this, nullptr, sequence },
                      sequence });

    for (size_t kind = 0; kind < numTransportKinds && takenFromSlots.size() < limit; ++kind)
    {
        if (!transportSlots[kind].take(time, value, extra, sequence))
            continue;
        switch (kind)
        {
            case tempoSlot:
                takenFromSlots.push_back({ TempoEvent { time, value }, sequence });
                break;
            case playStateSlot:
                takenFromSlots.push_back({ TransportEvent { time, static_cast<int>(extra) }, sequence });
                break;
            case beatTimeSlot:
                takenFromSlots.push_back({ BeatTimeEvent { time, value }, sequence });
                break;
            default:
                takenFromSlots.push_back(
                    { TimeSignatureEvent { time, static_cast<int>(value), static_cast<int>(extra) }, sequence });
                break;
        }
    }
    std::sort(takenFromSlots.begin(), takenFromSlots.end(),
              [](const IncomingEvent& a, const IncomingEvent& b) { return a.sequence < b.sequence; });
}

void ParameterInterfaceAsyncImpl::insertPulled(EventList& events, IncomingEvent& pulled, MillisecondTime now)
{
    EventVariant& event = pulled.event;
    if (auto* parameter = std::get_if<ParameterEvent>(&event))
    {
        // Sets from several threads may arrive out of order: a set older
        // than one already taken would undo it, so it is dropped.
        if (parameter->source == this && parameter->sequence != 0 && isIndexIn(parameter->index, latestPulled.size()))
        {
            auto& latest = latestPulled[static_cast<size_t>(parameter->index)];
            if (parameter->sequence < latest)
                return;
            latest = parameter->sequence;
        }
    }
    if (now > getEventTime(event))
        setEventTime(event, now);
    insertEventSorted(events, std::move(event));
}

void ParameterInterfaceAsyncImpl::pullEvents(EventList& events, MillisecondTime now)
{
    // Never past the list's reserved room: the rest waits for the next block
    // rather than making the audio thread allocate. The slots are taken first:
    // whatever their writers queued before them is in the queue by now, and
    // the two are merged in the order the interface was given them.
    const size_t room = events.capacity() > events.size() ? events.capacity() - events.size() : 0;
    takePendingSlots(room);
    size_t next = 0;
    IncomingEvent incoming;
    while (events.size() + (takenFromSlots.size() - next) < events.capacity() && toAudio->tryPop(incoming))
    {
        while (next < takenFromSlots.size() && takenFromSlots[next].sequence < incoming.sequence)
            insertPulled(events, takenFromSlots[next++], now);
        insertPulled(events, incoming, now);
    }
    while (next < takenFromSlots.size())
        insertPulled(events, takenFromSlots[next++], now);
    takenFromSlots.clear();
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

bool ParameterInterfaceAsyncImpl::passOn(const EventVariant& event)
{
    if (handler.load() == nullptr)
    {
        if (const auto* parameter = std::get_if<ParameterEvent>(&event))
            if (ShadowArray* array = shadows(); array != nullptr && isIndexIn(parameter->index, array->size))
                array->values[static_cast<size_t>(parameter->index)].exchange(parameter->value);
        return true;
    }
    // Parameter changes and messages give way when the receiver falls far
    // behind; brackets and the rest keep the reserved room.
    const bool givesWay = std::holds_alternative<ParameterEvent>(event) || std::holds_alternative<MessageEvent>(event);
    const bool pushed =
        givesWay ? fromAudio.pushKeepingFree(event, reservedNoticeSlots) : fromAudio.pushWithoutAllocating(event);
    if (pushed)
    {
        eventsPassed.fetch_add(1, std::memory_order_release);
        eventsPending.store(true, std::memory_order_relaxed);
    }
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
        const uint64_t position = eventsDrained++;
        // Read for every event: a handler may detach itself while draining.
        EventHandler* target = handler.load();
        if (target == nullptr)
            continue;
        dispatch(*target, event, position);
    }
}

void ParameterInterfaceAsyncImpl::dispatch(EventHandler& target, const EventVariant& event, uint64_t position)
{
    switch (getEventKind(event))
    {
        case EventKind::Parameter:
            drainParameterEvent(target, std::get<ParameterEvent>(event), position);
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

void ParameterInterfaceAsyncImpl::drainParameterEvent(EventHandler& target, const ParameterEvent& event,
                                                      uint64_t position)
{
    ShadowArray* array = shadows();
    const bool inRange = array != nullptr && isIndexIn(event.index, array->size);

    if (event.source != this)
    {
        // A change the engine made before this interface's latest set of the parameter (a
        // preparation's start-up values, say) would bring back the value that set replaces, until
        // the set lands: dropped.
        if (inRange && position < array->passedBeforeSet[static_cast<size_t>(event.index)].load())
            return;
        if (inRange)
            array->values[static_cast<size_t>(event.index)].exchange(event.value);
        target.handleParameterEvent(event);
        return;
    }

    // The engine reporting what this interface caused. An echo older than the
    // latest set of this parameter carries a value that set is about to
    // replace: dropped. Any later one carries the engine's value: the shadow
    // follows it, and the handler hears of it only when it differs.
    if (!inRange)
        return;
    const auto i = static_cast<size_t>(event.index);
    double shadow = array->values[i].load();
    if (event.sequence < array->latestSet[i].load())
        return;
    if (!differs(event.value, shadow))
        return;
    // Lost to a set made meanwhile on another thread: that set's echo follows.
    if (!array->values[i].compare_exchange_strong(shadow, event.value))
        return;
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
