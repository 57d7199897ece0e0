/*
 * Runs the patcher behind one atomic access flag, so that a block, a preparation, a patcher
 * replacement and a state access exclude each other; whoever takes the flag gives it back through
 * Entry. The audio thread spins for a bounded time and then writes silence, while the other
 * callers yield up to a time limit and then report failure. Parameter restores, interface
 * registrations and external data do not take the flag when they are submitted: they are left in
 * an exchange or a queue, and a later holder of the flag applies them.
 */
#include "engine/Engine.h"

#include "engine/ParameterInterfaceAsync.h"
#include "engine/PatcherState.h"
#include "engine/Platform.h"

#include <algorithm>
#include <thread>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace Runtime
{

namespace
{
// Eases the spin loop of enterBlock on x86; on other targets it is empty and the loop simply
// spins.
void pauseBriefly()
{
#if defined(__SSE2__) || defined(_M_X64)
    _mm_pause();
#endif
}

void writeSilence(SampleValue* const* outputs, Index numOutputs, Index sampleCount)
{
    if (outputs == nullptr || sampleCount <= 0)
        return;
    for (Index channel = 0; channel < numOutputs; ++channel)
        if (outputs[channel] != nullptr)
            std::fill(outputs[channel], outputs[channel] + sampleCount, 0.0);
}
} // namespace

// Leaves the engine however the scope ends.
class Engine::Entry
{
public:
    // Does not enter by itself: make one only after an enter call has succeeded, or its destructor
    // would give away an access that another thread holds.
    explicit Entry(Engine& engine) : engine(engine) {}
    ~Entry() { engine.leave(); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

private:
    Engine& engine;
};

Engine::Engine()
{
    // Gives the exchange the patcher the core starts with, so it has one to work from before
    // setPatcher is first called.
    stateExchange.reset(*getPatcher(), stateExchange.holdTraffic(), getDeliveredOrders());
    // Made once, so the audio thread never builds them.
    updateSlot = [this](Index slot, char* data, uint64_t sizeInBytes, DataType type) {
        // slot is a position in externalSlots, which leaves out internal and unnamed references.
        // The record's own index is the patcher's, and that is the one the update event carries.
        auto* record = externalSlots[static_cast<size_t>(slot)];
        DataRef* dataRef = record->getDataRef();
        platformInterface->assertTrue(dataRef != nullptr, "_dataRef must be non null");
        // A block is accepted when the reference is typed and of the same kind; otherwise the slot
        // is emptied. An update event is scheduled in both cases.
        if (dataRef->getType().kind != DataTypeKind::Untyped && dataRef->getType().kind == type.kind)
        {
            record->updateDataRef(data, sizeInBytes);
            dataRef->setType(type);
        }
        else
        {
            record->updateDataRef(nullptr, 0);
        }
        scheduleDataRefUpdate(record->getIndex());
    };
    releaseSlot = [this](Index slot) {
        auto* record = externalSlots[static_cast<size_t>(slot)];
        record->updateDataRef(nullptr, 0);
        scheduleDataRefUpdate(record->getIndex());
    };
}

Engine::~Engine()
{
    // No block runs any more: apply what is queued, then make sure no
    // interface that outlives the engine tries to unregister from it.
    drainServiceNotifications();
    // Read after the drain, so removals that were still queued are no longer counted.
    if (registeredAtDestruction != nullptr)
        *registeredAtDestruction = getRegisteredInterfaces().size();
    std::lock_guard<RankedMutex> lock(interfaceMutex);
    for (auto& kept : keptInterfaces)
        kept->clearRegistered();
}

// ---------------------------------------------------------------------------
// Exclusive entry

bool Engine::tryEnter(EngineAccess who)
{
    // Succeeds from Idle alone, so it also fails for a thread that already holds the access:
    // guarded operations cannot be nested.
    EngineAccess expected = EngineAccess::Idle;
    return access.compare_exchange_strong(expected, who);
}

// Gives up the processor between attempts, which suits threads that may be delayed; process uses
// enterBlock instead. The deadline is checked after an attempt, so a busy engine is tried at least
// twice.
bool Engine::enterWaiting(EngineAccess who)
{
    if (tryEnter(who))
        return true;
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    for (;;)
    {
        std::this_thread::yield();
        if (tryEnter(who))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

bool Engine::enterBlock(Index sampleCount)
{
    if (tryEnter(EngineAccess::Block))
        return true;

    // Spin, never sleep: a quarter of the block's own duration at most.
    const double sampleRate = getPreparedSampleRate();
    auto budget = std::chrono::nanoseconds(maxBlockSpin);
    if (sampleRate > 0.0)
    {
        // 512 samples at 48000 Hz last about 10.67 ms, so the quarter is about 2.67 ms, and the
        // smaller of that and maxBlockSpin applies. Without a positive rate maxBlockSpin stands
        // alone.
        const auto quarter = std::chrono::nanoseconds(
            static_cast<int64_t>(static_cast<double>(sampleCount) * 1.0e9 / sampleRate * 0.25));
        budget = std::min(budget, quarter);
    }
    const auto deadline = std::chrono::steady_clock::now() + budget;
    for (unsigned spins = 1;; ++spins)
    {
        pauseBriefly();
        // The plain load spares the flag's cache line a compare-exchange on each turn while
        // another thread holds it. It is only a hint: tryEnter decides.
        if (access.load(std::memory_order_relaxed) == EngineAccess::Idle && tryEnter(EngineAccess::Block))
        {
            lateBlocks.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        // Reads the clock on every 32nd turn, so the wait can overrun the budget by a few pauses.
        if ((spins & 31u) == 0 && std::chrono::steady_clock::now() >= deadline)
            break;
    }
    skippedBlocks.fetch_add(1, std::memory_order_relaxed);
    return false;
}

// Stores Idle without checking who holds the access, so it must be called by the holder alone.
void Engine::leave()
{
    access.store(EngineAccess::Idle);
}

// Runs body only while the engine is unprepared. False means body did not run, either because the
// engine is prepared or because the access was not free in time.
bool Engine::runAsStateAccess(const std::function<void()>& body)
{
    if (prepared.load() || !enterWaiting(EngineAccess::State))
        return false;
    Entry entry(*this);
    // A preparation may have come first.
    if (prepared.load())
        return false;
    body();
    return true;
}

// ---------------------------------------------------------------------------
// Guarded operations

void Engine::process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs, Index numOutputs,
                     Index sampleCount, const MidiEventList* midiInput, MidiEventList* midiOutput)
{
    if (sampleCount <= 0)
        return;
    if (!enterBlock(sampleCount))
    {
        // Queued restores and notifications are not touched by a skipped block; they wait for a
        // later one.
        writeSilence(outputs, std::max<Index>(0, numOutputs), sampleCount);
        return;
    }
    Entry entry(*this);
    drainServiceNotifications();
    // An unprepared engine processes nothing: a restore waits for the first prepared block.
    const bool running = isPrepared();
    // Restores go in before the core runs, so this block already uses them. Publishing after the
    // core lets the exchange take the values as the block left them.
    if (running)
        stateExchange.takeRestores([this](const ParameterValueSet& restore) { applyParameterValues(restore); });
    EngineCore::process(inputs, numInputs, outputs, numOutputs, sampleCount, midiInput, midiOutput);
    if (running)
        stateExchange.publishApplied(*getPatcher(), getDeliveredOrders());
}

bool Engine::prepareToProcess(double sampleRate, Index maxBlockSize, bool force)
{
    if (!enterWaiting(EngineAccess::Preparing))
        return false;
    Entry entry(*this);
    const bool result = EngineCore::prepareToProcess(sampleRate, maxBlockSize, force);
    stateExchange.refreshForm(*getPatcher());
    // Set before Entry leaves, so the second check in runAsStateAccess sees the outcome. It
    // follows isPrepared rather than result, and so reflects the engine's state even when the call
    // reports failure.
    prepared.store(isPrepared());
    return result;
}

bool Engine::setPatcher(UniquePatcher newPatcher)
{
    if (!enterWaiting(EngineAccess::Replacing))
        return false; // the new patcher goes with newPatcher
    Entry entry(*this);
    // Interfaces made before the replacement are registered first, so the
    // replacement refreshes them too.
    drainServiceNotifications();
    // A capture or restore on another thread never meets the outgoing patcher half gone.
    const auto held = stateExchange.holdTraffic();
    const bool installed = EngineCore::setPatcher(std::move(newPatcher));
    // Runs whether or not the installation succeeded, with the patcher now in place. held is
    // destroyed before entry, so state traffic resumes while the access is still taken, with the
    // exchange already matching that patcher.
    stateExchange.reset(*getPatcher(), held, getDeliveredOrders());
    return installed;
}

bool Engine::setPatcherState(std::unique_ptr<PatcherStateInterface> state)
{
    return restorePatcherState(std::move(state), nullptr);
}

// Takes no engine access: the values are read on the calling thread and offered to the exchange.
// True means offered, not yet applied.
bool Engine::restorePatcherState(std::unique_ptr<PatcherStateInterface> state, ParameterValueSet* restored)
{
    if (state == nullptr)
        return false;
    ParameterValueSet values = readPatcherStateValues(*state);
    restoreParameterValues(values);
    // Moved out last, because the offer above still needs the values.
    if (restored != nullptr)
        *restored = std::move(values);
    return true;
}

ParameterValueSet Engine::readPatcherStateValues(PatcherStateInterface& state)
{
    return stateExchange.readValues(state);
}

void Engine::restoreParameterValues(const ParameterValueSet& values)
{
    releaseAppliedPresetStates();
    stateExchange.offerRestore(values);
}

std::shared_ptr<PatcherState> Engine::getPatcherState()
{
    releaseAppliedPresetStates();
    // Sets still waiting in registered interfaces are laid over the captured values, so a change
    // made just before the call is not missed. Code holding interfaceMutex must not ask for the
    // state traffic, or two threads could wait for each other.
    return stateExchange.capture([this](std::vector<double>& values, std::vector<uint64_t>& orders) {
        // With the state traffic held: the interface list's lock ranks after it.
        std::lock_guard<RankedMutex> lock(interfaceMutex);
        for (const auto& kept : keptInterfaces)
            if (kept->isRegistered())
                kept->overlayUnappliedSets(values, orders);
    });
}

// ---------------------------------------------------------------------------
// Parameter interfaces

std::unique_ptr<ParameterEventInterface> Engine::createParameterInterface(ParameterInterfaceType type,
                                                                          EventHandler* handler)
{
    // Both accepted types share one class, which is told the type; other types give null.
    if (type != ParameterInterfaceType::AsyncSingleProducer && type != ParameterInterfaceType::AsyncMultiProducer)
        return nullptr;
    return std::make_unique<ParameterInterfaceAsync>(*this, handler, type);
}

// Entries that have unregistered are erased here and not in the drain, so a block leaves this list
// alone.
void Engine::keepParameterInterface(std::shared_ptr<ParameterEventInterfaceImpl> parameterInterface)
{
    std::lock_guard<RankedMutex> lock(interfaceMutex);
    keptInterfaces.erase(std::remove_if(keptInterfaces.begin(), keptInterfaces.end(),
                                        [](const auto& kept) { return !kept->isRegistered(); }),
                         keptInterfaces.end());
    keptInterfaces.push_back(std::move(parameterInterface));
}

// The mutex keeps producers apart. The drain pops without it, so a block does not wait here for a
// thread that is pushing.
void Engine::pushServiceNotification(const ServiceNotification& notification)
{
    std::lock_guard<std::mutex> lock(serviceMutex);
    serviceQueue.push(notification);
}

// The caller must hold the access, or be the destructor with no block left to run, because this
// changes the list of registered interfaces.
void Engine::drainServiceNotifications()
{
    ServiceNotification notification;
    while (serviceQueue.tryPop(notification))
    {
        auto* parameterInterface = notification.parameterInterface;
        if (parameterInterface == nullptr)
            continue;
        if (notification.type == ServiceNotification::AddParameterInterface)
        {
            addRegisteredInterface(parameterInterface);
            if (auto* async = dynamic_cast<ParameterInterfaceAsyncImpl*>(parameterInterface))
                async->completeRegistration();
        }
        else if (notification.type == ServiceNotification::RemoveParameterInterface)
        {
            removeRegisteredInterface(parameterInterface);
            // Cleared after the removal, so once the interface reads as unregistered the list no
            // longer refers to it.
            parameterInterface->clearRegistered();
        }
    }
}

// index is the patcher's data reference index, not a slot position.
void Engine::scheduleDataRefUpdate(Index index)
{
    scheduleEvent(DataRefEvent { index, getCurrentTime(), DataRefEvent::updated, nullptr });
}

// Carries the external data records over to the current patcher by name: unbind them all, bind
// those whose name turns up again, then drop the ones left unbound. A record that is bound again
// keeps its release callback.
void Engine::setupDataRefs()
{
    PatcherInterface* current = getPatcher();
    const Index count = current->getNumDataRefs();

    for (auto& entry : externalDataRefs)
        entry.second->unbind();
    externalSlots.clear();

    for (Index i = 0; i < count; ++i)
    {
        DataRef* dataRef = current->getDataRef(i);
        // Skipped references take no slot. With reference 0 internal and references 1 and 2 named,
        // slots 0 and 1 stand for patcher indices 1 and 2.
        if (dataRef == nullptr || dataRef->isInternal() || dataRef->getName() == nullptr)
            continue;

        auto found = externalDataRefs.find(String::view(dataRef->getName()));
        if (found != externalDataRefs.end())
        {
            auto& record = found->second;
            platformInterface->assertTrue(record != nullptr, "ref must be non null");
            // The last block handed over goes back through its callback unless the new reference
            // already points to it.
            if (record->getReleaseCallback() && record->getLastData() != nullptr
                && record->getLastData() != dataRef->getData())
                record->getReleaseCallback()(record->getId(), record->getLastData());
            record->bind(i, dataRef);
            externalSlots.push_back(record.get());
        }
        else
        {
            auto record = std::make_shared<ExternalDataRef>(i, dataRef);
            // The raw pointer stays good when the map grows, because the record itself lives
            // outside the map's storage.
            externalSlots.push_back(record.get());
            externalDataRefs.emplace(String(dataRef->getName()), std::move(record));
        }
    }

    for (auto entry = externalDataRefs.begin(); entry != externalDataRefs.end();)
    {
        auto& record = *entry->second;
        // A record still unbound has no counterpart in this patcher. The slots were rebuilt from
        // bound records, so none of them points at what is erased below.
        if (record.getDataRef() != nullptr)
        {
            ++entry;
            continue;
        }
        if (record.getReleaseCallback() && record.getLastData() != nullptr)
            record.getReleaseCallback()(record.getId(), record.getLastData());
        entry = externalDataRefs.erase(entry);
    }
}

// Checks and queues; the block reaches the data reference when beginProcessDataRefs runs. False
// leaves the block with the caller and does not call the callback. An untyped reference accepts
// nothing.
bool Engine::setExternalData(const char* id, char* data, uint64_t sizeInBytes, DataType type,
                             DataReleaseCallback releaseCallback)
{
    auto found = externalDataRefs.find(String::view(id));
    if (found == externalDataRefs.end())
        return false;
    const DataRef* dataRef = found->second->getDataRef();
    if (dataRef == nullptr || dataRef->getType().kind == DataTypeKind::Untyped || dataRef->getType().kind != type.kind)
        return false;
    externalDataQueue.push(ExternalDataEvent(id, data, sizeInBytes, type, std::move(releaseCallback)));
    return true;
}

// index is a slot position, not the patcher's index; outside the slots the result is an empty
// text.
const char* Engine::getExternalDataId(int32_t index) const
{
    if (index < 0 || static_cast<size_t>(index) >= externalSlots.size())
        return "";
    return externalSlots[static_cast<size_t>(index)]->getId();
}

// The handler goes first, so when it and the queue both supply the same slot, the queued block is
// the one that stays.
void Engine::beginProcessDataRefs()
{
    if (externalDataHandler != nullptr && !externalSlots.empty())
        externalDataHandler->processBeginCallback(static_cast<Index>(externalSlots.size()), externalSlots.data(),
                                                  updateSlot, releaseSlot);

    ExternalDataEvent event;
    while (externalDataQueue.tryPop(event))
    {
        auto found = externalDataRefs.find(String::view(event.id != nullptr ? event.id->c_str() : ""));
        if (found == externalDataRefs.end())
            continue;
        auto& record = *found->second;
        if (record.getDataRef() == nullptr)
            continue;
        if (event.type == ExternalDataEvent::SetData)
        {
            // Hands the previous block to the callback it came with, which is why the new callback
            // is stored afterwards. The other way round, the old block would go to the new block's
            // callback.
            record.updateDataRef(event.data, event.sizeInBytes);
            record.getDataRef()->setType(event.dataType);
            record.setReleaseCallback(std::move(event.releaseCallback));
        }
        else if (event.type == ExternalDataEvent::ReleaseData)
        {
            record.updateDataRef(nullptr, 0);
            record.setReleaseCallback(nullptr);
        }
        scheduleDataRefUpdate(record.getIndex());
    }
}

void Engine::endProcessDataRefs()
{
    if (externalDataHandler == nullptr || externalSlots.empty())
        return;
    externalDataHandler->processEndCallback(static_cast<Index>(externalSlots.size()), externalSlots.data());
    // Cleared after the handler's end callback, so the handler can still read which references
    // were touched.
    for (auto* record : externalSlots)
        if (record->getDataRef() != nullptr)
            record->getDataRef()->setTouched(false);
}

} // namespace Runtime
