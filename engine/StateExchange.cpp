/*
 * Carries parameter values between the threads that save or restore state and the audio thread,
 * through two three-buffer slots. A restore is read from a state into a value set, then published
 * together with the other waiting sets as one batch; the audio side answers with its current
 * values and the serial of the last restore it took. A capture combines those values, the last
 * restore not yet reported taken and the caller's overlay, then fills in the rest from the form. A
 * reset comes first, since it sizes the buffers that publishApplied fills in place.
 */
#include "engine/StateExchange.h"

#include "engine/PatcherStateJson.h"
#include "engine/SharedPatcherState.h"

#include <algorithm>

namespace Runtime
{

void StateExchange::reset(PatcherInterface& newPatcher, const std::unique_lock<RankedMutex>&,
                          const std::vector<uint64_t>& deliveredOrders)
{
    patcher = &newPatcher;
    readForm(newPatcher);

    const size_t count = ids.size();
    ParameterValueSet current;
    current.resize(count);
    for (size_t i = 0; i < count; ++i)
    {
        current.values[i] = newPatcher.getParameterValue(static_cast<ParameterIndex>(i));
        current.carried[i] = 1;
    }
    // Marking the initial values with the latest serial makes earlier restores count as taken:
    // with offeredSerial at 5, currentValuesLocked finds 5 < 5 false and lays nothing over them.
    // The count itself runs on across patchers.
    current.serial = offeredSerial;
    AppliedValues initial;
    initial.values = current;
    initial.orders.assign(count, 0);
    std::copy_n(deliveredOrders.begin(), std::min(count, deliveredOrders.size()), initial.orders.begin());
    applied.reset(initial);

    ParameterValueSet none;
    none.resize(count);
    none.serial = offeredSerial;
    RestoreBatch batch;
    batch.sets.assign(maxWaitingRestores, none);
    restores.reset(batch);
    lastOffered = none;
    waiting.clear();
    takenSerial = offeredSerial;
    merged = none;
}

// Takes the mutex itself because capture and readValues use form, ids and layouts under it; reset
// relies on the lock its caller passes in.
void StateExchange::refreshForm(PatcherInterface& samePatcher)
{
    std::lock_guard<RankedMutex> lock(mutex);
    readForm(samePatcher);
}

void StateExchange::readForm(PatcherInterface& source)
{
    auto state = std::make_shared<PatcherState>();
    try
    {
        source.getPreset(*state);
        // Every instance's patch gives the same form until its settings part: held once.
        form = shareAmongInstances(std::move(state));
    }
    catch (const std::exception&)
    {
        // A form that cannot be read keeps the last one; captures still carry the values.
    }

    const auto count = static_cast<size_t>(std::max<ParameterIndex>(0, source.getNumParameters()));
    ids.assign(count, std::string());
    layouts.assign(count, Layout::Absent);
    for (size_t i = 0; i < count; ++i)
    {
        const char* id = source.getParameterId(static_cast<ParameterIndex>(i));
        ids[i] = id != nullptr ? id : "";
        if (form == nullptr)
            continue;
        const auto& entries = form->getEntries();
        // The view spares a copy of the id for this lookup, while ids[i] keeps the characters
        // alive.
        const auto entry = entries.find(String::view(ids[i].c_str()));
        if (entry == entries.end())
            continue;
        // The layout follows from what the form holds under the id. A sub-state without "value",
        // like an id the form lacks, stays Absent, and both capture and readValues then pass over
        // that parameter.
        const ValueHolderKind kind = entry->second.getType();
        if (kind == ValueHolderKind::Double || kind == ValueHolderKind::Float)
            layouts[i] = Layout::Number;
        else if (kind == ValueHolderKind::SubState && entry->second.getSubState()->containsValue("value"))
            layouts[i] = Layout::ValueEntry;
    }
}

// The caller holds the mutex: capture and offerRestore both read the applied slot, which allows
// one reader at a time.
AppliedValues StateExchange::currentValuesLocked()
{
    applied.take();
    AppliedValues current = applied.readBuffer();
    ParameterValueSet& values = current.values;
    // If the applied values carry serial 3 and the last restore is 4, no block has reported it
    // yet, so its carried values win. Once serial 4 is reported, the applied values stand alone,
    // as they may have moved on since that restore.
    if (values.serial < offeredSerial)
        for (size_t i = 0; i < values.values.size() && i < lastOffered.values.size(); ++i)
            if (lastOffered.carried[i] != 0)
                values.values[i] = lastOffered.values[i];
    return current;
}

std::shared_ptr<PatcherState> StateExchange::capture(const SetOverlay& unappliedSets)
{
    auto state = std::make_shared<PatcherState>();
    std::shared_ptr<const PatcherState> shape;
    {
        std::lock_guard<RankedMutex> lock(mutex);
        AppliedValues latest = currentValuesLocked();
        // Read after the applied values: a set made before this capture is either among them
        // or still the latest set of its parameter.
        if (unappliedSets)
            unappliedSets(latest.values.values, latest.orders);
        const std::vector<double>& current = latest.values.values;
        for (size_t i = 0; i < ids.size() && i < current.size(); ++i)
        {
            if (layouts[i] == Layout::Number)
                state->addDouble(ids[i].c_str(), current[i]);
            else if (layouts[i] == Layout::ValueEntry)
                state->getSubState(ids[i].c_str()).addDouble("value", current[i]);
        }
        shape = form;
    }
    // The values are in already, so the form's own stay out.
    if (shape != nullptr)
        copyWholeStateInto(*shape, *state);
    return state;
}

ParameterValueSet StateExchange::readValues(PatcherStateInterface& state)
{
    std::lock_guard<RankedMutex> lock(mutex);
    ParameterValueSet offered;
    offered.resize(ids.size());
    for (size_t i = 0; i < ids.size(); ++i)
    {
        const char* id = ids[i].c_str();
        try
        {
            // A value of another kind is skipped like a missing one.
            if (layouts[i] == Layout::Number && state.containsValue(id))
                offered.values[i] = state.getDouble(id);
            else if (layouts[i] == Layout::ValueEntry && state.containsValue(id))
            {
                PatcherStateInterface& entry = state.getSubState(id);
                if (entry.isEmpty() || !entry.containsValue("value"))
                    continue;
                offered.values[i] = entry.getDouble("value");
            }
            else
                continue;
        }
        catch (...)
        {
            continue;
        }
        // Reached only after a successful read. A skipped or throwing one leaves carried at the 0
        // that resize gave it, so the restore does not touch that parameter.
        offered.values[i] = patcher->constrainParameterValue(static_cast<ParameterIndex>(i), offered.values[i]);
        offered.carried[i] = 1;
    }
    return offered;
}

void StateExchange::offerRestore(const ParameterValueSet& values)
{
    std::lock_guard<RankedMutex> lock(mutex);
    // Sized for the patcher installed now, whatever the values were read for.
    ParameterValueSet offered;
    offered.resize(ids.size());
    for (size_t i = 0; i < ids.size() && i < values.values.size() && i < values.carried.size(); ++i)
    {
        offered.values[i] = values.values[i];
        offered.carried[i] = values.carried[i];
    }
    offered.serial = ++offeredSerial;
    lastOffered = offered;

    // What the last block reports taken need not be handed over again.
    applied.take();
    const uint64_t taken = applied.readBuffer().values.serial;
    // With serial 6 taken and 5 to 8 waiting, 5 and 6 go while 7 and 8 stay. A full queue also
    // loses its front, so the new set still fits the batch.
    while (!waiting.empty() && (waiting.front().serial <= taken || waiting.size() >= maxWaitingRestores))
        waiting.pop_front();
    waiting.push_back(offered);

    // The whole queue goes into the batch because publishing replaces one the audio side has not
    // picked up. Sets it sees twice do no harm: takeRestores skips serials up to takenSerial.
    RestoreBatch& batch = restores.writeBuffer();
    batch.sets.resize(maxWaitingRestores);
    batch.count = waiting.size();
    for (size_t i = 0; i < waiting.size(); ++i)
        batch.sets[i] = waiting[i];
    restores.publish();
}

void StateExchange::publishApplied(PatcherInterface& source, const std::vector<uint64_t>& deliveredOrders)
{
    AppliedValues& out = applied.writeBuffer();
    for (size_t i = 0; i < out.values.values.size(); ++i)
        out.values.values[i] = source.getParameterValue(static_cast<ParameterIndex>(i));
    // The serial travels in the same buffer as the values, so a reader can tell which restore they
    // already include.
    out.values.serial = takenSerial;
    for (size_t i = 0; i < out.orders.size(); ++i)
        out.orders[i] = i < deliveredOrders.size() ? deliveredOrders[i] : 0;
    applied.publish();
}

} // namespace Runtime
