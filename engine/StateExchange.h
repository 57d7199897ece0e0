#pragma once

#include "engine/LockOrder.h"
#include "engine/PatcherInterface.h"
#include "engine/PatcherState.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Runtime
{

// The parameter values a state carries, one entry per parameter of the patcher.
struct ParameterValueSet
{
    std::vector<double> values;
    // Non-zero where the state carries the parameter.
    std::vector<uint8_t> carried;
    // Which restore this is (restores count from 1); in a published set, the
    // last restore the audio thread had applied.
    uint64_t serial = 0;

    void resize(size_t count)
    {
        values.assign(count, 0.0);
        carried.assign(count, 0);
    }
};

// Hands the latest value from one writing thread to one reading thread through
// three buffers made up front; neither side ever waits or allocates.
// Threads: writeBuffer and publish on the writing side, take and readBuffer on
// the reading side; reset while neither side runs.
template <typename Value>
class LatestValueSlot
{
public:
    void reset(const Value& initial)
    {
        for (auto& buffer : buffers)
            buffer = initial;
        writing = 0;
        reading = 1;
        middle.store(2, std::memory_order_release);
    }

    // The buffer the writer fills next; it may hold an old value, so every field is written.
    Value& writeBuffer() { return buffers[writing]; }
    void publish() { writing = middle.exchange(static_cast<uint8_t>(writing | freshBit)) & indexMask; }

    // True when a value was published since the last take; readBuffer then holds it.
    bool take()
    {
        if ((middle.load(std::memory_order_relaxed) & freshBit) == 0)
            return false;
        reading = middle.exchange(reading) & indexMask;
        return true;
    }
    const Value& readBuffer() const { return buffers[reading]; }

private:
    static constexpr uint8_t indexMask = 3;
    static constexpr uint8_t freshBit = 4;

    std::array<Value, 3> buffers;
    uint8_t writing = 0;
    uint8_t reading = 1;
    std::atomic<uint8_t> middle { 2 };
};

// Parameter values as the audio thread last applied them, with, per parameter,
// the order of the latest parameter interface set applied (0: none).
struct AppliedValues
{
    ParameterValueSet values;
    std::vector<uint64_t> orders;
};

// State traffic between the threads that save and restore a patcher's state and
// the audio thread, with neither waiting for the other. The audio thread
// publishes the parameter values it applied, once per block, and takes the
// restored value sets at the start of a block; the saving and restoring
// threads build and read states from those values and from the form the
// patcher gave its state when it was installed or last prepared.
// A save holds, for each parameter, the value the next block would apply: a parameter
// interface's set that no block has taken yet wins over every value a block reached without
// taking it (a MIDI controller, start-up, a restore already taken); among sets the later one in
// the engine-wide order wins, through whichever interface it came (the next block applies them in
// that order); a restore no block has taken yet lies under the sets, as the next block applies it
// before them. So a capture lays over the applied values the last restore not yet taken, and over
// those every interface's latest set that is later than the latest set the values follow from.
// Threads: capture, readValues and offerRestore on any thread but the audio thread (a mutex
// the audio thread never takes keeps them apart); takeRestores and publishApplied on the
// processing side; reset and refreshForm by a thread that holds the engine while no block runs.
class StateExchange
{
public:
    // Keeps captures and restores out while the patcher is replaced.
    std::unique_lock<RankedMutex> holdTraffic() { return std::unique_lock<RankedMutex>(mutex); }
    // With the traffic held: the patcher's state as it gives it now is the form
    // of every capture; its parameter values are the applied ones, following from the sets of
    // deliveredOrders (those applied to the patcher before it stay under them; a later one, no
    // block has taken yet, lies over them). A restore not yet taken is dropped.
    void reset(PatcherInterface& patcher, const std::unique_lock<RankedMutex>& held,
               const std::vector<uint64_t>& deliveredOrders);
    // The form again (a program change may have changed what is not a parameter).
    void refreshForm(PatcherInterface& patcher);

    // Lays the sets no block has applied over the values: for each parameter
    // whose latest set is later (in the engine-wide order) than the one in
    // orders, the value of that set, its order then in orders.
    using SetOverlay = std::function<void(std::vector<double>& values, std::vector<uint64_t>& orders)>;

    // A complete state: the form with the values the next block would apply (see above). The
    // overlay runs with the traffic held: it may take only locks ranked after it.
    std::shared_ptr<PatcherState> capture(const SetOverlay& unappliedSets = {});
    // The parameter values the state carries, as the patcher reads them and
    // constrained as it constrains them.
    ParameterValueSet readValues(PatcherStateInterface& state);
    // Leaves the values for the next block; a capture holds them from now on.
    void offerRestore(const ParameterValueSet& values);

    // Processing side, at the start of a block: hands what the restores offered
    // since the last block set to apply, as one set (where several set a
    // parameter, the last one wins, as it does for host parameters).
    template <typename Apply>
    void takeRestores(Apply&& apply)
    {
        if (!restores.take())
            return;
        const RestoreBatch& batch = restores.readBuffer();
        bool any = false;
        std::fill(merged.carried.begin(), merged.carried.end(), uint8_t { 0 });
        for (size_t i = 0; i < batch.count; ++i)
        {
            const ParameterValueSet& restore = batch.sets[i];
            if (restore.serial <= takenSerial)
                continue;
            takenSerial = restore.serial;
            any = true;
            for (size_t p = 0; p < merged.values.size() && p < restore.values.size(); ++p)
                if (restore.carried[p] != 0)
                {
                    merged.values[p] = restore.values[p];
                    merged.carried[p] = 1;
                }
        }
        if (any)
            apply(static_cast<const ParameterValueSet&>(merged));
    }
    // Processing side, at the end of a block: the patcher's values and the orders of the latest
    // sets applied to them.
    void publishApplied(PatcherInterface& patcher, const std::vector<uint64_t>& deliveredOrders);

    // Restores that wait for a block at most; when more arrive, the oldest are
    // dropped (the later ones set the same parameters again).
    static constexpr size_t maxWaitingRestores = 8;

private:
    // How the patcher writes a parameter into its state.
    enum class Layout : uint8_t
    {
        Absent,
        Number,     // "id": value
        ValueEntry, // "id": { "value": value }
    };

    // The restores no block has taken yet, each a whole set, so the audio side
    // needs nothing but the latest batch.
    struct RestoreBatch
    {
        std::vector<ParameterValueSet> sets;
        size_t count = 0;
    };

    AppliedValues currentValuesLocked();
    void readForm(PatcherInterface& patcher);

    // Taken before the engine's interface list (the capture's overlay), never after it.
    RankedMutex mutex { LockRank::stateTraffic };
    PatcherInterface* patcher = nullptr;
    // Replaced whole, never changed: a capture copies it outside the lock.
    std::shared_ptr<const PatcherState> form;
    std::vector<std::string> ids;
    std::vector<Layout> layouts;
    uint64_t offeredSerial = 0;
    ParameterValueSet lastOffered;
    std::deque<ParameterValueSet> waiting;

    LatestValueSlot<RestoreBatch> restores;
    LatestValueSlot<AppliedValues> applied;
    // Processing side.
    uint64_t takenSerial = 0;
    ParameterValueSet merged;
};

} // namespace Runtime
