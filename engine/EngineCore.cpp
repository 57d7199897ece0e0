/*
 * Runs a patcher block by block and moves events between it, the host and the registered parameter
 * interfaces. Everything timed waits in scheduledList; a block adds the host's MIDI and the
 * interfaces' events, moves what is due into currentList, delivers it in time order and then lets
 * the patcher compute its audio. While a pass runs, deliveryContext tells scheduleEvent which
 * event is being handled, so that new events can join the same pass. Outgoing events go straight
 * to the interfaces, or are coalesced until the block ends. currentTime stays at the block's start
 * until the block is finished, and a NullPatcher stands in whenever no real one is given.
 */
#include "engine/EngineCore.h"

#include "engine/PatcherState.h"
#include "engine/StateExchange.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
// Without this macro the scope class below has no members, and floating-point handling stays as
// the caller left it.
#define QMV_HAS_MXCSR 1
#endif

namespace Runtime
{

namespace
{
// Denormal arithmetic can cost a hundred times the normal one; the audio path
// never needs it.
class ScopedFlushDenormalsToZero
{
public:
#if QMV_HAS_MXCSR
    // The caller's control word is kept whole, because the thread belongs to the host and its
    // rounding and exception bits must survive the block.
    ScopedFlushDenormalsToZero() : saved(_mm_getcsr())
    {
        _mm_setcsr(saved | flushToZero | denormalsAreZero);
    }
    ~ScopedFlushDenormalsToZero()
    {
        // Puts back every bit, so a host that had flushing off finds it off again, also when the
        // block is left by an early return.
        _mm_setcsr(saved);
    }

private:
    // Bit 15 makes denormal results zero and bit 6 makes denormal operands zero; both are set
    // because either kind alone would still slow the arithmetic.
    static constexpr unsigned int flushToZero = 0x8000;
    static constexpr unsigned int denormalsAreZero = 0x0040;
    unsigned int saved;
#endif
};

// Silences channels first up to but not including last. Null channels are skipped, and nothing
// happens when last is not above first, so callers need not check for leftover channels.
void zeroChannels(SampleValue* const* outputs, Index first, Index last, Index sampleCount)
{
    for (Index channel = first; channel < last; ++channel)
        if (outputs[channel] != nullptr)
            std::fill(outputs[channel], outputs[channel] + sampleCount, 0.0);
}

// Target and clock index must both match. The value counts only when matchValue is set, and is
// then compared exactly, without a tolerance.
bool isMatchingClock(const EventVariant& event, EventTarget* target, ClockIndex clockIndex, bool matchValue,
                     double value)
{
    const auto* clock = std::get_if<ClockEvent>(&event);
    return clock != nullptr && clock->target == target && clock->clockIndex == clockIndex
           && (!matchValue || clock->value == value);
}
} // namespace

// Ends a delivery pass whichever way it ends: no context is left behind and the
// current list is empty. A pass cut short by an exception also puts the setting
// flag back, since the event that would have cleared it is gone.
class EngineCore::PassGuard
{
public:
    // Create it before the first delivery: the flag is remembered here, before a startup event of
    // the pass can change it.
    explicit PassGuard(EngineCore& engine) : engine(engine), settingFlagAtStart(engine.settingFlag) {}

    ~PassGuard()
    {
        engine.deliveryContext = nullptr;
        engine.currentList.clear();
        if (!completed)
            engine.settingFlag = settingFlagAtStart;
    }

    // Call this on every normal way out. Without it the destructor would undo a startup Begin
    // whose End is delivered in a later pass.
    void complete() { completed = true; }

private:
    EngineCore& engine;
    bool settingFlagAtStart;
    bool completed = false;
};

// Holds settingFlag up for one scope. The earlier value comes back instead of plain false, so a
// setting made inside another, or during startup, does not end the outer one early.
class EngineCore::SettingGuard
{
public:
    explicit SettingGuard(EngineCore& engine) : engine(engine), previous(engine.settingFlag)
    {
        engine.settingFlag = true;
    }

    ~SettingGuard() { engine.settingFlag = previous; }

private:
    EngineCore& engine;
    bool previous;
};

// The null patcher lets the other methods use patcher without a null check. The reserved sizes
// matter beyond speed: pullIncomingEvents takes the capacity of scheduledList as the limit of what
// it may pull in one block.
EngineCore::EngineCore() : patcher(new NullPatcher())
{
    patcherEventTarget = static_cast<NullPatcher*>(patcher.get());
    currentList.reserve(reservedEvents);
    scheduledList.reserve(reservedEvents);
    registeredInterfaces.reserve(reservedInterfaces);
    flushedClocks.reserve(reservedEvents);

    listPool.reserve(pooledLists);
    for (size_t i = 0; i < pooledLists; ++i)
    {
        auto pooled = std::make_shared<MessageList>();
        // Pushing dummy values grows the list's storage to its full capacity now. Setting the
        // length to 0 afterwards keeps that storage, so takePooledList can write elements without
        // allocating.
        for (size_t j = 0; j < pooledListCapacity; ++j)
            pooled->push(0.0);
        pooled->length = 0;
        listPool.push_back(std::move(pooled));
    }
}

EngineCore::~EngineCore()
{
    // Lists are emptied but stay alive: patcher destructors may still flush their clocks.
    scheduleCallback = nullptr;
    // The interfaces go before the patcher does, so anything the patcher broadcasts while it is
    // destroyed reaches nobody.
    registeredInterfaces.clear();
    scheduledList.clear();
    currentList.clear();
    // Destroyed here by hand, while the members its destructor may call back into still exist.
    patcher.reset();
}

// ---------------------------------------------------------------------------
// Scheduling

void EngineCore::scheduleEvent(EventVariant event)
{
    // During a delivery pass an event may still belong to the running pass; outside one it goes
    // straight to scheduledList.
    if (deliveryContext != nullptr)
    {
        const size_t position = deliveryContext->position;
        const MillisecondTime deliveringTime = getEventTime(currentList[position]);
        auto* clock = std::get_if<ClockEvent>(&event);

        // A clock set again for (almost) the instant it just fired at fires one
        // sample later instead, so a self-rescheduling clock moves on in time.
        if (clock != nullptr && deliveringTime + samplePeriod > clock->time)
        {
            // Walks back from the event being delivered to find the latest firing of the same
            // clock. With a sample period of 1 ms, a clock that fires at 5 ms and sets itself for
            // 5 ms again is moved to 6 ms, and with a horizon of 10 ms it still fires in this
            // pass.
            for (size_t i = position + 1; i-- > 0;)
            {
                const MillisecondTime visitedTime = getEventTime(currentList[i]);
                // The list is sorted by time, so once one entry is more than a sample away all
                // earlier ones are too.
                if (clock->time - visitedTime > samplePeriod)
                    break;
                if (isMatchingClock(currentList[i], clock->target, clock->clockIndex, false, 0.0))
                {
                    clock->time = visitedTime + samplePeriod;
                    break;
                }
            }
        }

        const MillisecondTime time = getEventTime(event);
        // Clocks and other events have separate limits for each pass. An event over its limit goes
        // to scheduledList and waits for the next pass, so handlers that keep scheduling cannot
        // make one block endless.
        size_t& insertions = clock != nullptr ? inPassClockInsertions : inPassInsertions;
        const size_t cap = clock != nullptr ? maxInPassClockInsertions : maxInPassInsertions;
        if (time <= deliveryContext->horizon && insertions < cap)
        {
            // Never before the event being delivered: what lies there was delivered already.
            if (time < deliveringTime)
                setEventTime(event, deliveringTime);
            ++insertions;
            // The search starts behind the current position; an event put at or before it would be
            // stepped over by the delivery loop and shift the slot that the context points to.
            insertEventSorted(currentList, std::move(event), position + 1);
            return;
        }
    }

    // Reached outside a pass, for events past the horizon, and for those over the insertion limit.
    insertEventSorted(scheduledList, std::move(event));
}

void EngineCore::scheduleClockEvent(EventTarget* target, ClockIndex clockIndex, MillisecondTime time)
{
    scheduleEvent(ClockEvent { clockIndex, time, 0.0, false, target });
    // The callback gets the time that was asked for, not the one scheduleEvent may have moved it
    // to, since the event was passed by value.
    if (scheduleCallback)
        scheduleCallback(time);
}

void EngineCore::scheduleClockEventWithValue(EventTarget* target, ClockIndex clockIndex, MillisecondTime time,
                                             double value)
{
    scheduleEvent(ClockEvent { clockIndex, time, value, true, target });
    if (scheduleCallback)
        scheduleCallback(time);
}

void EngineCore::scheduleParameterChange(ParameterIndex index, double value, MillisecondTime delay)
{
    // The delay counts from the engine's current time. The event names no source and no target, so
    // it is addressed to the patcher itself and credited to no interface.
    scheduleEvent(ParameterEvent { index, getCurrentTime() + delay, value, nullptr, nullptr });
}

void EngineCore::scheduleParameterBang(ParameterIndex index, MillisecondTime delay)
{
    scheduleEvent(ParameterBangEvent { index, getCurrentTime() + delay, nullptr });
}

void EngineCore::flushClockEvents(EventTarget* target, ClockIndex clockIndex, bool execute)
{
    flushClocks(target, clockIndex, false, 0.0, execute);
}

void EngineCore::flushClockEventsWithValue(EventTarget* target, ClockIndex clockIndex, double value, bool execute)
{
    flushClocks(target, clockIndex, true, value, execute);
}

// Takes the matching clocks out of both lists and, when execute is set, sends them at once with
// the current time instead of their own. flushedClocks is shared by nested flushes: each works
// only on the entries from its own firstFlushed on.
void EngineCore::flushClocks(EventTarget* target, ClockIndex clockIndex, bool matchValue, double value, bool execute)
{
    // Matching clocks are taken out of both lists first and delivered after, so
    // a handler that sets its clock again cannot make this flush run forever.
    const size_t firstFlushed = flushedClocks.size();

    // Compacts in place: kept events slide down over the removed ones, so their order stays and no
    // second list is needed.
    auto takeMatching = [&](EventList& events, size_t from) {
        size_t write = from;
        for (size_t read = from; read < events.size(); ++read)
        {
            if (isMatchingClock(events[read], target, clockIndex, matchValue, value))
            {
                flushedClocks.push_back(std::get<ClockEvent>(events[read]));
            }
            else
            {
                if (write != read)
                    events[write] = std::move(events[read]);
                ++write;
            }
        }
        events.erase(events.begin() + static_cast<std::ptrdiff_t>(write), events.end());
    };

    // Only what lies behind the current event is still to come. Earlier entries were delivered,
    // and the current slot must stay where it is for the delivery loop.
    if (deliveryContext != nullptr)
        takeMatching(currentList, deliveryContext->position + 1);
    takeMatching(scheduledList, 0);

    // Cuts the shared vector back to its size at entry, whether the flush returns early, finishes
    // or throws. A nested flush thus leaves the outer one's entries alone, and the capacity stays
    // for the next flush.
    struct Truncate
    {
        std::vector<ClockEvent>& clocks;
        size_t size;
        ~Truncate() { clocks.resize(size); }
    } truncate { flushedClocks, firstFlushed };

    // The clocks are out of the lists by now, so returning here simply drops them.
    if (!execute)
        return;

    PatcherEventSender sender(patcherEventTarget, getCurrentTime());
    // Indexed, and each clock copied out: a nested flush may grow the vector.
    for (size_t i = firstFlushed; i < flushedClocks.size(); ++i)
    {
        const EventVariant clock { flushedClocks[i] };
        sender.sendEvent(clock);
    }
}

// For use while installPatcher initialises the new patcher: currentList then holds the events set
// aside from the old one. Those of this target are copied back into scheduledList; what nobody
// asks for is dropped when installPatcher clears the list.
void EngineCore::restoreEventsForTarget(PatcherEventTarget* target)
{
    // Converted to the base type once, so the comparison is between pointers of the type the
    // events store.
    EventTarget* asEventTarget = target;
    for (const auto& event : currentList)
        if (getEventTarget(event) == asEventTarget)
            insertEventSorted(scheduledList, EventVariant(event));
}

// The same for an object that takes over from another: the copies get the new target and keep
// their times. Old targets are only compared, never called, so oldTarget may belong to an object
// that is gone.
void EngineCore::restoreEventsRetargeted(PatcherEventTarget* oldTarget, PatcherEventTarget* newTarget)
{
    EventTarget* asEventTarget = oldTarget;
    for (const auto& event : currentList)
    {
        if (getEventTarget(event) == asEventTarget)
        {
            EventVariant copy(event);
            setEventTarget(copy, newTarget);
            insertEventSorted(scheduledList, std::move(copy));
        }
    }
}

// ---------------------------------------------------------------------------
// Outgoing events

void EngineCore::broadcastEvent(const EventVariant& event)
{
    // Reaches the interfaces in the order they were registered; the patcher itself is not told.
    for (auto* parameterInterface : registeredInterfaces)
        parameterInterface->pushOutgoingEvent(event);
}

void EngineCore::insertMidiOutput(const MidiEvent& event)
{
    if (midiOutputList == nullptr)
        return;
    // upper_bound puts an event behind those of the same time, so messages sent together leave in
    // the order they were sent. The host's list stays sorted as long as it came in sorted.
    auto position = std::upper_bound(midiOutputList->begin(), midiOutputList->end(), event.time,
                                     [](MillisecondTime time, const MidiEvent& e) { return time < e.time; });
    midiOutputList->insert(position, event);
}

void EngineCore::sendMidiEvent(int port, int byte1, int byte2, int byte3, MillisecondTime time)
{
    MidiEvent event;
    // A time in the past is raised to the current time, so output does not land before the block
    // being computed.
    event.time = std::max(getCurrentTime(), time);
    event.port = port;
    event.data[0] = static_cast<uint8_t>(byte1);
    event.data[1] = static_cast<uint8_t>(byte2);
    event.data[2] = static_cast<uint8_t>(byte3);
    // The length follows from the status byte, so shorter messages still store all three bytes but
    // count only the first ones.
    event.length = getMidiMessageLength(event.data[0]);
    insertMidiOutput(event);
    broadcastEvent(event);
}

void EngineCore::sendMidiEventList(int port, const listbase<double>& bytes, MillisecondTime time)
{
    const uint64_t count = bytes.length;
    // Cuts the list into events of up to three bytes, all with the same time. Seven bytes give
    // events of 3, 3 and 1; insertMidiOutput keeps them in that order. An empty list sends
    // nothing.
    for (uint64_t first = 0; first < count; first += 3)
    {
        MidiEvent event;
        event.time = std::max(getCurrentTime(), time);
        event.port = port;
        event.length = static_cast<Index>(std::min<uint64_t>(3, count - first));
        for (Index i = 0; i < event.length; ++i)
            event.data[i] = static_cast<uint8_t>(static_cast<int64_t>(bytes.data[first + static_cast<uint64_t>(i)]));
        insertMidiOutput(event);
        broadcastEvent(event);
    }
}

// inProcess is set only while the patcher computes audio. Outside that, as in an event handler,
// the value reaches the parent at once; during audio it is scheduled, because the events of this
// block were delivered already.
void EngineCore::sendOutlet(EngineLink* sender, Index outletIndex, double value, SampleIndex sampleOffset)
{
    PatcherEventTarget* parent = sender != nullptr ? sender->getParentEventTarget() : nullptr;
    if (!inProcess)
    {
        if (parent != nullptr)
            parent->processOutletAtCurrentTime(sender, outletIndex, value);
        return;
    }

    // The time lies one full patcher block after the block's start, plus the sample offset. With a
    // maximum block of 64, an offset of 16 and 48 kHz that is 80 * 1000 / 48000, about 1.67 ms
    // after currentTime. Without a prepared rate the last sample period gives the rate.
    const double rate = preparedSampleRate > 0.0 ? preparedSampleRate : 1000.0 / samplePeriod;
    const MillisecondTime time =
        currentTime + static_cast<double>(patcher->getMaxBlockSize() + sampleOffset) * 1000.0 / rate;
    scheduleEvent(OutletEvent { time, sender, outletIndex, value, parent });
}

void EngineCore::sendDataRefUpdated(Index dataRefIndex)
{
    // Inside a pass the patcher hears of the change at once, with the time of the event being
    // delivered, so later events of the pass already find it informed.
    if (deliveryContext != nullptr)
    {
        patcherEventTarget->processDataViewUpdate(dataRefIndex, getEventTime(currentList[deliveryContext->position]));
        return;
    }
    // Outside a pass the notice is scheduled for the patcher's parent; a patcher without an engine
    // link leaves the target null.
    auto* link = dynamic_cast<EngineLink*>(patcher.get());
    scheduleEvent(DataRefEvent { dataRefIndex, currentTime, DataRefEvent::updated,
                                 link != nullptr ? link->getParentEventTarget() : nullptr });
}

void EngineCore::sendTempoEvent(double tempo)
{
    broadcastEvent(TempoEvent { currentTime, tempo });
}

void EngineCore::sendTransportEvent(int state)
{
    broadcastEvent(TransportEvent { currentTime, state });
}

void EngineCore::sendBeatTimeEvent(double beatTime)
{
    broadcastEvent(BeatTimeEvent { currentTime, beatTime });
}

void EngineCore::sendTimeSignatureEvent(int numerator, int denominator)
{
    broadcastEvent(TimeSignatureEvent { currentTime, numerator, denominator });
}

void EngineCore::sendNumMessage(MessageTag tag, MessageTag objectId, double number, MillisecondTime time)
{
    MessageEvent event;
    event.tag = tag;
    event.objectId = objectId;
    event.time = time;
    event.type = MessageEventType::Number;
    event.number = number;
    broadcastEvent(event);
}

void EngineCore::sendListMessage(MessageTag tag, MessageTag objectId, const listbase<double>& list,
                                 MillisecondTime time)
{
    // Every receiver gets a list of its own, taken from the pool: the audio
    // thread must not allocate one.
    for (auto* parameterInterface : registeredInterfaces)
    {
        MessageEvent event;
        event.tag = tag;
        event.objectId = objectId;
        event.time = time;
        event.type = MessageEventType::List;
        if (!takePooledList(list, event.list))
        {
            // Only this receiver loses the message when no list is free; the loop goes on because
            // another may be released in the meantime. A list longer than the pooled capacity is
            // dropped, and counted, once for each receiver.
            ++droppedListMessages;
            continue;
        }
        parameterInterface->pushOutgoingEvent(event);
    }
}

// Returns false, leaving out as it was, when the source is too long or every pooled list is still
// held by a receiver. Each list is tried at most once, so the search is bounded.
bool EngineCore::takePooledList(const listbase<double>& source, std::shared_ptr<MessageList>& out)
{
    if (source.length > pooledListCapacity)
        return false;
    const size_t count = listPool.size();
    for (size_t tried = 0; tried < count; ++tried)
    {
        auto& candidate = listPool[listPoolCursor];
        // The cursor moves on before the list is checked, so the next search starts behind this
        // one and the list handed out last is tried last, which gives its receivers the most time
        // to let go.
        listPoolCursor = listPoolCursor + 1 < count ? listPoolCursor + 1 : 0;
        // Only the pool holds it: every receiver has let go. The copy below
        // raises the count with acquire-release ordering, so the receivers'
        // last reads happen before this thread writes the list again.
        if (candidate.use_count() != 1)
            continue;
        out = candidate;
        MessageList& target = *out;
        for (uint64_t i = 0; i < source.length; ++i)
            target.data[i] = source.data[i];
        target.length = source.length;
        return true;
    }
    return false;
}

void EngineCore::sendBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time)
{
    MessageEvent event;
    event.tag = tag;
    event.objectId = objectId;
    event.time = time;
    event.type = MessageEventType::Bang;
    broadcastEvent(event);
}

// Reports a change to every interface in one of two ways. While a preset or startup is being
// applied each change is pushed at once, so it falls between the begin and end notices; otherwise
// it is coalesced and leaves with flushCoalescedEvents at the end of the block.
void EngineCore::notifyParameterValueChanged(ParameterIndex index, double value, bool ignoreValue)
{
    // When the change happens while a parameter event is being delivered, its time and source are
    // passed on, so an interface can tell whose set led to the change. With ignoreValue, or for
    // another kind of event, the defaults stay.
    ParameterEvent cause;
    if (deliveryContext != nullptr && !ignoreValue)
        if (const auto* delivering = std::get_if<ParameterEvent>(&currentList[deliveryContext->position]))
            cause = *delivering;
    // The change follows from every set applied to the parameter so far.
    const ParameterEvent change { index, cause.time, value, cause.source, nullptr, getDeliveredOrder(index) };

    for (auto* parameterInterface : registeredInterfaces)
    {
        if (settingFlag)
            parameterInterface->pushOutgoingEvent(
                ParameterEvent { index, currentTime, value, change.source, nullptr, change.order });
        else
            parameterInterface->coalesceParameterEvent(change);
    }
}

// Gives 0 for an index outside the patcher's parameters; deliverEvent reads 0 as an event without
// an order.
uint64_t EngineCore::getDeliveredOrder(ParameterIndex index) const
{
    return index >= 0 && static_cast<size_t>(index) < deliveredOrders.size()
               ? deliveredOrders[static_cast<size_t>(index)]
               : 0;
}

// Decides whether a set is still news and records it if so. After order 7 was delivered for a
// parameter, a set with order 5 is refused, while one with order 9 passes and becomes the new
// mark. Equal orders pass. An index without a mark passes unrecorded.
bool EngineCore::takeSetForDelivery(ParameterIndex index, uint64_t order)
{
    if (index < 0 || static_cast<size_t>(index) >= deliveredOrders.size())
        return true;
    uint64_t& delivered = deliveredOrders[static_cast<size_t>(index)];
    if (order < delivered)
        return false;
    delivered = order;
    return true;
}

void EngineCore::presetTouched()
{
    // A preset being applied touches parameters by itself; only changes made outside one are
    // announced.
    if (!settingFlag)
        broadcastEvent(PresetEvent { currentTime, PresetEventType::Touched, nullptr, nullptr });
}

void* EngineCore::probe()
{
    auto* probing = dynamic_cast<ProbingInterface*>(patcher.get());
    // Null also stands for a patcher that does not offer probing at all.
    return probing != nullptr ? probing->probe() : nullptr;
}

// ---------------------------------------------------------------------------
// Parameter face

ParameterIndex EngineCore::getNumParameters() const
{
    // This and the following parameter calls go to the patcher unchecked; range checks on the
    // index are left to it.
    return patcher->getNumParameters();
}

const char* EngineCore::getParameterName(ParameterIndex index) const
{
    return patcher->getParameterName(index);
}

const char* EngineCore::getParameterId(ParameterIndex index) const
{
    return patcher->getParameterId(index);
}

void EngineCore::getParameterInfo(ParameterIndex index, ParameterInfo* info) const
{
    patcher->getParameterInfo(index, info);
}

double EngineCore::getParameterValue(ParameterIndex index)
{
    return patcher->getParameterValue(index);
}

double EngineCore::convertToNormalizedParameterValue(ParameterIndex index, double value) const
{
    return patcher->convertToNormalizedParameterValue(index, value);
}

double EngineCore::convertFromNormalizedParameterValue(ParameterIndex index, double normalizedValue) const
{
    return patcher->convertFromNormalizedParameterValue(index, normalizedValue);
}

double EngineCore::constrainParameterValue(ParameterIndex index, double value) const
{
    return patcher->constrainParameterValue(index, value);
}

// ---------------------------------------------------------------------------
// Registration, preparation, replacement, state

void EngineCore::addRegisteredInterface(ParameterEventInterfaceImpl* parameterInterface)
{
    // Duplicates are not filtered: an interface added twice gets each event twice, and one removal
    // takes out both entries.
    registeredInterfaces.push_back(parameterInterface);
}

bool EngineCore::removeRegisteredInterface(ParameterEventInterfaceImpl* parameterInterface)
{
    const auto before = registeredInterfaces.size();
    registeredInterfaces.erase(
        std::remove(registeredInterfaces.begin(), registeredInterfaces.end(), parameterInterface),
        registeredInterfaces.end());
    // Tells the caller whether the interface was registered at all; removing an unknown one
    // changes nothing.
    return registeredInterfaces.size() != before;
}

// A rate that is not positive and finite leaves preparedSampleRate at 0, while samplePeriod keeps
// its last good value, because scheduleEvent and sendOutlet still need one. The patcher gets the
// caller's values unchanged.
bool EngineCore::prepareToProcess(double sampleRate, Index maxBlockSize, bool force)
{
    if (sampleRate > 0.0 && std::isfinite(sampleRate))
    {
        samplePeriod = 1000.0 / sampleRate;
        preparedSampleRate = sampleRate;
    }
    else
    {
        preparedSampleRate = 0.0;
    }
    preparedMaxBlockSize = std::max<Index>(0, maxBlockSize);
    patcher->prepareToProcess(sampleRate, maxBlockSize, force);
    // Comes after the patcher's own preparation, so the channel counts are read from a prepared
    // patcher.
    sizeChannelScratch();
    return true;
}

// Gives the pointer arrays for sub-blocks their size outside the block, so process only has to
// fill them. Signal parameters count as extra channels behind the ordinary ones.
void EngineCore::sizeChannelScratch()
{
    const auto inputs =
        static_cast<size_t>(std::max<Index>(0, patcher->getNumInputChannels() + patcher->getNumSignalInParameters()));
    const auto outputs =
        static_cast<size_t>(std::max<Index>(0, patcher->getNumOutputChannels() + patcher->getNumSignalOutParameters()));
    subBlockInputs.assign(inputs, nullptr);
    subBlockOutputs.assign(outputs, nullptr);
}

bool EngineCore::setPatcher(UniquePatcher newPatcher)
{
    // Noted before the move below empties the pointer. A null patcher still replaces the current
    // one, by a NullPatcher, and returns false.
    const bool given = newPatcher != nullptr;
    if (!given)
        newPatcher.reset(new NullPatcher());
    installPatcher(std::move(newPatcher));
    return given;
}

// Swaps the patcher in a fixed order: save the old one's state and settings, set its events aside,
// replace it, initialise the new one from the state, drop the events nobody restored, then bring
// orders, interfaces and preparation up to date. It uses currentList as storage, so it must not
// run during a delivery pass.
void EngineCore::installPatcher(UniquePatcher newPatcher)
{
    auto state = std::make_unique<PatcherState>();
    patcher->extractState(*state);
    // Must be read before the old patcher is replaced. Both values are used further down only if
    // the engine itself is not prepared; the call there is qualified, so it does not go to a
    // derived class's override.
    const double outgoingSampleRate = patcher->getSampleRate();
    const Index outgoingMaxBlockSize = patcher->getMaxBlockSize();

    // Events aimed at objects of the outgoing patcher are set aside (in the
    // current list, empty between passes); untargeted ones stay for the new one.
    currentList.clear();
    // Counts the untargeted events kept so far. They slide to the front of scheduledList in their
    // old order, and the tail is erased afterwards.
    size_t kept = 0;
    for (size_t i = 0; i < scheduledList.size(); ++i)
    {
        if (getEventTarget(scheduledList[i]) != nullptr)
            insertEventSorted(currentList, std::move(scheduledList[i]));
        else
        {
            if (kept != i)
                scheduledList[kept] = std::move(scheduledList[i]);
            ++kept;
        }
    }
    scheduledList.erase(scheduledList.begin() + static_cast<std::ptrdiff_t>(kept), scheduledList.end());

    // The old patcher is destroyed by this assignment; from here on only the extracted state and
    // the events set aside remain of it.
    patcher = std::move(newPatcher);
    patcherEventTarget = dynamic_cast<PatcherEventTarget*>(patcher.get());
    // Connected before initializeWithState, so the new patcher can already schedule or restore
    // events through the engine while it sets itself up.
    if (auto* link = dynamic_cast<EngineLink*>(patcher.get()))
        link->setEngineAndPatcher(this, nullptr);

    // Begin and End are only queued here. When a later pass delivers them, deliverEvent raises
    // settingFlag at the first and lowers it at the second, so parameter changes delivered in
    // between are pushed one by one.
    scheduleEvent(StartupEvent { currentTime, StartupEventType::Begin });
    patcher->initializeWithState(*state);
    scheduleEvent(StartupEvent { currentTime, StartupEventType::End });

    setupDataRefs();
    // Events still set aside belong to objects that no longer exist; delivering them would call
    // into freed memory.
    currentList.clear();

    // The sets applied so far stay applied: one of them is not applied to the new patcher again,
    // while one no block has taken yet is.
    deliveredOrders.resize(static_cast<size_t>(std::max<ParameterIndex>(0, patcher->getNumParameters())), 0);

    // Waits until the new patcher is initialised, so the interfaces do not pick up values from
    // before its state was applied.
    for (auto* parameterInterface : registeredInterfaces)
        parameterInterface->refreshParameters();

    // The engine's own preparation is the one that counts; a patcher that was
    // prepared behind its back passes its values on.
    if (isPrepared())
        patcher->prepareToProcess(preparedSampleRate, preparedMaxBlockSize, false);
    else if (outgoingSampleRate != 0.0 || outgoingMaxBlockSize != 0)
        EngineCore::prepareToProcess(outgoingSampleRate, outgoingMaxBlockSize, false);
    // Needed even after the branches above: one of them prepares only the patcher, and with
    // neither taken nothing was sized for the new channel counts.
    sizeChannelScratch();
}

std::unique_ptr<ParameterEventInterface> EngineCore::createParameterInterface(ParameterInterfaceType, EventHandler*)
{
    // The core alone offers no interfaces; Engine overrides this.
    return nullptr;
}

// Applies the state directly on the calling thread at the current time, bypassing the event lists.
// A null state changes nothing and sends no notices.
bool EngineCore::setPatcherState(std::unique_ptr<PatcherStateInterface> state)
{
    if (state == nullptr)
        return false;
    SettingGuard setting(*this);
    broadcastEvent(PresetEvent { currentTime, PresetEventType::SettingBegin, nullptr, nullptr });
    // Receivers that saw the begin always see the end, even when the patcher throws.
    try
    {
        patcher->setPreset(currentTime, *state);
    }
    catch (...)
    {
        broadcastEvent(PresetEvent { currentTime, PresetEventType::SettingEnd, nullptr, nullptr });
        // The caller still learns of the failure, and the guard puts the setting flag back on the
        // way out.
        throw;
    }
    broadcastEvent(PresetEvent { currentTime, PresetEventType::SettingEnd, nullptr, nullptr });
    return true;
}

// Applies a set of values between the same two notices as a preset, but keeps an exception to
// itself, so a failing parameter ends the set early without costing the block that applies it.
void EngineCore::applyParameterValues(const ParameterValueSet& set)
{
    SettingGuard setting(*this);
    broadcastEvent(PresetEvent { currentTime, PresetEventType::SettingBegin, nullptr, nullptr });
    try
    {
        // The position in the vectors is the parameter index, and a zero in carried leaves that
        // parameter alone. Values 0.2, 0.5, 0.9 with carried 1, 0, 1 set parameters 0 and 2 only.
        for (size_t i = 0; i < set.values.size() && i < set.carried.size(); ++i)
            if (set.carried[i] != 0)
                patcher->setParameterValue(static_cast<ParameterIndex>(i), set.values[i], currentTime);
    }
    catch (...)
    {
        // The values set so far stay; receivers that saw the begin still see the end.
    }
    broadcastEvent(PresetEvent { currentTime, PresetEventType::SettingEnd, nullptr, nullptr });
}

std::shared_ptr<PatcherState> EngineCore::getPatcherState()
{
    // A new object for each call, so callers never share or overwrite each other's state.
    auto state = std::make_shared<PatcherState>();
    patcher->getPreset(*state);
    return state;
}

// ---------------------------------------------------------------------------
// Blocks

MillisecondTime EngineCore::blockDuration(Index sampleCount) const
{
    // Multiplied first, so that 480 samples at 48 kHz are exactly 10 ms.
    return static_cast<double>(sampleCount) * 1000.0 / preparedSampleRate;
}

void EngineCore::process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs,
                         Index numOutputs, Index sampleCount, const MidiEventList* midiInput, MidiEventList* midiOutput)
{
    if (sampleCount <= 0)
        return;
    // A null channel array counts as no channels, so the code below never indexes it.
    numInputs = inputs != nullptr ? std::max<Index>(0, numInputs) : 0;
    numOutputs = outputs != nullptr ? std::max<Index>(0, numOutputs) : 0;

    if (!isPrepared())
    {
        // Without a sample rate a block has no duration, so the clock stays where it is and queued
        // events wait.
        zeroChannels(outputs, 0, numOutputs, sampleCount);
        return;
    }

    ScopedFlushDenormalsToZero noDenormals;
    // Points into the host's list and is valid only during this call. Both ways out clear it, so
    // MIDI sent between blocks is not written into a list the host has taken back.
    midiOutputList = midiOutput;

    // The smaller of the engine's and the patcher's limits; a patcher that reports 0 sets none.
    Index maxSubBlock = preparedMaxBlockSize;
    if (const Index patcherMax = patcher->getMaxBlockSize(); patcherMax > 0)
        maxSubBlock = std::min(maxSubBlock, patcherMax);

    if (sampleCount <= maxSubBlock)
    {
        // One range for the whole block: it takes early and late records too, so no MIDI input is
        // lost.
        const MidiRange everything { currentTime, 0, sampleCount, true, true };
        processBlockSafely(inputs, numInputs, outputs, numOutputs, sampleCount, midiInput, everything);
        midiOutputList = nullptr;
        return;
    }

    // Too long for the patcher's buffers: consecutive sub-blocks, each a full
    // pass, exactly as if the host had sent the smaller blocks.
    const auto passedInputs = std::min<Index>(numInputs, static_cast<Index>(subBlockInputs.size()));
    // Channels beyond the scratch arrays are not passed on; such outputs are silenced after the
    // loop.
    const auto passedOutputs = std::min<Index>(numOutputs, static_cast<Index>(subBlockOutputs.size()));
    // Kept apart because each sub-block moves currentTime, while MIDI positions are counted from
    // the start of the whole block.
    const MillisecondTime blockStart = currentTime;

    // With 1000 samples and a limit of 256 the lengths are 256, 256, 256 and 232. The channel
    // pointers move along by the offset; null channels stay null.
    for (Index offset = 0; offset < sampleCount; offset += maxSubBlock)
    {
        const Index length = std::min(maxSubBlock, sampleCount - offset);
        for (Index channel = 0; channel < passedInputs; ++channel)
            subBlockInputs[static_cast<size_t>(channel)] =
                inputs[channel] != nullptr ? inputs[channel] + offset : nullptr;
        for (Index channel = 0; channel < passedOutputs; ++channel)
            subBlockOutputs[static_cast<size_t>(channel)] =
                outputs[channel] != nullptr ? outputs[channel] + offset : nullptr;

        // Only the first sub-block takes records from before the block and only the last those
        // from behind it, so each record enters exactly once.
        const MidiRange range { blockStart, offset, offset + length, offset == 0, offset + length >= sampleCount };
        processBlockSafely(subBlockInputs.data(), passedInputs, subBlockOutputs.data(), passedOutputs, length,
                           midiInput, range);
    }
    zeroChannels(outputs, passedOutputs, numOutputs, sampleCount);
    midiOutputList = nullptr;
}

void EngineCore::processBlockSafely(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs,
                                    Index numOutputs, Index sampleCount, const MidiEventList* midiInput,
                                    const MidiRange& midiRange)
{
    // Worked out before anything can throw, so a failed block moves the clock as far as a good
    // one.
    const MillisecondTime endTime = currentTime + blockDuration(sampleCount);
    try
    {
        processBlock(inputs, numInputs, outputs, numOutputs, sampleCount, midiInput, midiRange);
    }
    catch (...)
    {
        // A patcher that throws costs one silent block, never the host.
        ++failedBlocks;
        // The scopes inside reset this state while unwinding; it is set again here so that the
        // next block starts clean whatever was thrown. The rest of the failed pass is lost, while
        // events still in scheduledList wait for their time.
        inProcess = false;
        deliveryContext = nullptr;
        currentList.clear();
        // Overwrites whatever the patcher had written before it threw, so no half-computed audio
        // is heard.
        zeroChannels(outputs, 0, numOutputs, sampleCount);
        currentTime = endTime;
    }
}

// Order matters: MIDI and interface events are queued first, everything due by the end of the
// block is delivered next, and only then does the patcher compute audio. Events raised during
// audio therefore wait for a later block.
void EngineCore::processBlock(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs,
                              Index numOutputs, Index sampleCount, const MidiEventList* midiInput,
                              const MidiRange& midiRange)
{
    const MillisecondTime endTime = currentTime + blockDuration(sampleCount);

    // A patcher with a fixed block size cannot take another length. The block is silent but time
    // goes on; interface events are not pulled and wait for a block that fits.
    if (patcher->hasFixedBlockSize() && sampleCount != patcher->getMaxBlockSize())
    {
        zeroChannels(outputs, 0, numOutputs, sampleCount);
        currentTime = endTime;
        return;
    }

    beginProcessDataRefs();

    if (midiInput != nullptr)
        insertMidiInput(*midiInput, midiRange);

    pullIncomingEvents();

    processEventsUntil(endTime);

    const Index patcherInputs =
        std::min(numInputs, patcher->getNumInputChannels() + patcher->getNumSignalInParameters());
    const Index patcherOutputs = std::max<Index>(
        0, std::min(numOutputs, patcher->getNumOutputChannels() + patcher->getNumSignalOutParameters()));
    {
        // Marks the audio call for sendOutlet. The destructor clears the mark even if the patcher
        // throws.
        struct InProcess
        {
            bool& flag;
            explicit InProcess(bool& f) : flag(f) { flag = true; }
            ~InProcess() { flag = false; }
        } inProcessScope(inProcess);
        patcher->process(inputs, std::max<Index>(0, patcherInputs), outputs, patcherOutputs, sampleCount);
    }
    // The patcher is given no more channels than it declares, so the host's remaining ones would
    // otherwise keep old content.
    zeroChannels(outputs, patcherOutputs, numOutputs, sampleCount);

    for (auto* parameterInterface : registeredInterfaces)
    {
        // Coalesced changes are pushed before the notice, so a receiver woken by it finds them
        // waiting.
        parameterInterface->flushCoalescedEvents(currentTime);
        parameterInterface->notifyEventsAvailable();
    }

    endProcessDataRefs();
    // Moved last: everything above, outgoing events included, saw the time of the block's start.
    currentTime = endTime;
}

// Fills scheduledList only up to its capacity, so pulling never makes the vector grow on the audio
// thread.
void EngineCore::pullIncomingEvents()
{
    // What the interfaces' slots hold is taken whole (within the list's room); queued events
    // fill the room that is left, the rest waits for the next block.
    const size_t room = scheduledList.capacity() - std::min(scheduledList.capacity(), scheduledList.size());
    // Slot events claimed by beginPull but not yet taken. Their places stay reserved until the
    // merge below has moved them.
    size_t slotEvents = 0;
    for (auto* parameterInterface : registeredInterfaces)
        slotEvents += parameterInterface->beginPull(room - slotEvents);
    // Merged in the engine-wide order: sets and events of one instant reach the patcher in the
    // order they were made, through whichever interface.
    for (;;)
    {
        // A queued event may enter only if the reserved slot events still fit after it. With a
        // capacity of 10, 6 entries and 3 slot events it fits; with 7 entries it does not, and the
        // queues wait.
        const bool queuedFit = scheduledList.size() + slotEvents < scheduledList.capacity();
        ParameterEventInterfaceImpl* next = nullptr;
        uint64_t nextOrder = 0;
        bool nextQueued = false;
        for (auto* parameterInterface : registeredInterfaces)
        {
            uint64_t order = 0;
            bool queued = false;
            // Picks the lowest order among the interfaces' next events; on a tie the one
            // registered first wins.
            if (parameterInterface->nextPulled(queuedFit, order, queued) && (next == nullptr || order < nextOrder))
            {
                next = parameterInterface;
                nextOrder = order;
                nextQueued = queued;
            }
        }
        // Either nothing is left, or only queued events are and the list has no room for them.
        if (next == nullptr)
            break;
        next->takePulled(scheduledList, currentTime);
        if (!nextQueued)
            --slotEvents;
    }
}

void EngineCore::insertMidiInput(const MidiEventList& midiInput, const MidiRange& range)
{
    for (const auto& record : midiInput)
    {
        // Turns the record's time into a sample position in the whole block: at 48 kHz, 5 ms after
        // its start is sample 240. Rounding to whole samples keeps small errors in the time from
        // moving a record across a sub-block border.
        const auto position =
            static_cast<SampleIndex>(std::llround((record.time - range.blockStart) * preparedSampleRate * 0.001));
        // The end is exclusive. With sub-blocks of 256, position 256 belongs to the second one and
        // not the first.
        const bool belongs =
            (position >= range.firstSample || range.takesEarlier) && (position < range.endSample || range.takesLater);
        if (belongs)
            insertEventSorted(scheduledList, EventVariant(record));
    }
}

// Delivers everything due up to endTime, including what handlers add on the way. Later events stay
// in scheduledList.
void EngineCore::processEventsUntil(MillisecondTime endTime)
{
    // Never before the current time, even if the given end is.
    const MillisecondTime horizon = std::max(currentTime, endTime);

    // The due run leads the scheduled list.
    const size_t due = findInsertPosition(scheduledList, horizon);
    if (due > 0)
    {
        // Moved to a list of their own, so handlers can schedule into or flush scheduledList
        // during delivery without disturbing the loop.
        for (size_t i = 0; i < due; ++i)
            insertEventSorted(currentList, std::move(scheduledList[i]));
        scheduledList.erase(scheduledList.begin(), scheduledList.begin() + static_cast<std::ptrdiff_t>(due));
    }

    PassGuard guard(*this);
    if (currentList.empty())
    {
        guard.complete();
        return;
    }

    PatcherEventSender sender(patcherEventTarget, getCurrentTime());
    // The insertion limits hold for one pass, so the counts start over here.
    inPassInsertions = 0;
    inPassClockInsertions = 0;
    DeliveryContext context { horizon, 0 };

    // The end is re-read after every event: handlers may insert into this pass.
    for (size_t i = 0; i < currentList.size(); ++i)
    {
        context.position = i;
        deliveryContext = &context;
        // Moved out so the list may grow under the handler; the slot keeps
        // time, target and clock index (plain fields) for the clock rule.
        EventVariant event = std::move(currentList[i]);
        deliverEvent(sender, event);
        // Cleared between events, so scheduleEvent sees a context only while a handler runs.
        deliveryContext = nullptr;
    }
    guard.complete();
}

// Preset events run here, startup events go to the interfaces and switch settingFlag, and all
// others are sent on through the sender, apart from outdated parameter sets.
void EngineCore::deliverEvent(PatcherEventSender& sender, EventVariant& event)
{
    if (auto* preset = std::get_if<PresetEvent>(&event))
    {
        // Whatever happens, the state goes back to be freed off the audio thread.
        struct HandBack
        {
            EngineCore& core;
            std::shared_ptr<PatcherState>& state;
            ~HandBack()
            {
                // Moved in, so the freeing thread always holds the last reference.
                if (state != nullptr && !core.appliedPresetStates.moveInWithoutAllocating(std::move(state)))
                    ++core.presetStatesFreedInBlock;
                // If the queue had no room, this gives up the reference inside the block; the
                // counter above records that.
                state.reset();
            }
        } handBack { *this, preset->state };
        runPresetEvent(*preset);
    }
    else if (const auto* startup = std::get_if<StartupEvent>(&event))
    {
        broadcastEvent(event);
        settingFlag = startup->type == StartupEventType::Begin;
    }
    else
    {
        // A parameter interface's set older than one the parameter was given already would undo
        // that one: it is not delivered.
        if (const auto* parameter = std::get_if<ParameterEvent>(&event);
            parameter != nullptr && parameter->order != 0 && parameter->target == nullptr
            && !takeSetForDelivery(parameter->index, parameter->order))
            return;
        sender.sendEvent(event);
    }
}

// Frees the states the audio side handed back, so call it from any thread but that one. Without it
// the queue fills up and deliverEvent has to let go of states within the block.
void EngineCore::releaseAppliedPresetStates()
{
    // Keeps two releasing threads from popping at once. The audio side does not take this lock, so
    // it never waits here.
    std::lock_guard<std::mutex> consumer(appliedPresetStatesRelease);
    std::shared_ptr<PatcherState> state;
    while (appliedPresetStates.tryPop(state))
        state.reset();
}

// Carries out a request to set or read the patcher's preset at its place among the other events of
// the pass.
void EngineCore::runPresetEvent(const PresetEvent& event)
{
    switch (event.type)
    {
        case PresetEventType::Set:
        {
            if (event.state == nullptr)
                break;
            SettingGuard setting(*this);
            broadcastEvent(PresetEvent { event.time, PresetEventType::SettingBegin, nullptr, nullptr });
            // Receivers that saw the begin always see the end, even when the patcher throws.
            try
            {
                patcher->setPreset(event.time, *event.state);
            }
            catch (...)
            {
                broadcastEvent(PresetEvent { event.time, PresetEventType::SettingEnd, nullptr, nullptr });
                // Goes up to processBlockSafely, which makes the block silent; the pass guard and
                // the hand-back of the state run on the way.
                throw;
            }
            broadcastEvent(PresetEvent { event.time, PresetEventType::SettingEnd, nullptr, nullptr });
            break;
        }
        case PresetEventType::Get:
        {
            // The state reflects every event delivered before this one. The callback runs inside
            // the pass, so the events behind it wait until it returns.
            auto state = std::make_shared<PatcherState>();
            patcher->getPreset(*state);
            if (event.callback)
                event.callback(state);
            break;
        }
        // The other types are notices meant for the interfaces; arriving here they have no effect.
        default:
            break;
    }
}

} // namespace Runtime
