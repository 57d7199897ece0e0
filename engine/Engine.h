#pragma once

#include "engine/DataRef.h"
#include "engine/EngineCore.h"
#include "engine/EventQueue.h"
#include "engine/LockOrder.h"
#include "engine/RuntimeString.h"
#include "engine/StateExchange.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace Runtime
{

class ParameterInterfaceAsyncImpl;

// A registration or removal of a parameter interface, applied by the side
// that is inside the engine.
struct ServiceNotification
{
    enum Type : int
    {
        None = 0,
        AddParameterInterface = 1,
        RemoveParameterInterface = 2
    };

    Type type = None;
    ParameterEventInterfaceImpl* parameterInterface = nullptr;
};

// Who is inside the engine. Only one at a time: a block, a state access, a
// preparation or a patcher replacement.
enum class EngineAccess : int
{
    Idle = 0,
    Block,
    State,
    Preparing,
    Replacing
};

// The engine the core object owns: the core made safe for several threads,
// plus the external data slots of the current patcher.
// Threads: process on the audio thread; setPatcher, prepareToProcess,
// getPatcherState, setPatcherState and createParameterInterface on any other
// thread. One state word, changed by compare-and-swap, lets exactly one of a
// block, a preparation, a replacement or (before the first preparation) an
// interface's first reading inside at a time. State capture and restore never
// take the engine: they go through the state exchange, which the block feeds
// and reads at its ends, so state traffic never costs a block. The audio
// thread never blocks: it spins for a short bounded time and then writes
// silence. The others wait (yielding) for a bounded time and then report
// failure. setExternalData on the one loading thread.
class Engine : public EngineCore
{
public:
    // How long a replacement, a preparation or a state access waits for a
    // running block (or another state access) before it gives up.
    static constexpr std::chrono::seconds defaultWaitLimit { 10 };
    // Upper bound of the audio thread's spin when it finds the engine taken;
    // it never spins more than a quarter of the block's own duration.
    static constexpr std::chrono::microseconds maxBlockSpin { 1000 };

    Engine();
    ~Engine() override;

    // Silence on every output when the engine stays taken; the clock does not move.
    void process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs, Index numOutputs,
                 Index sampleCount, const MidiEventList* midiInput, MidiEventList* midiOutput) override;
    // False when the engine stayed taken for the wait limit.
    bool prepareToProcess(double sampleRate, Index maxBlockSize, bool force) override;
    // False when the engine stayed taken for the wait limit (the new patcher is
    // destroyed and nothing changes), or when null was given.
    bool setPatcher(UniquePatcher newPatcher) override;
    // Types AsyncSingleProducer and AsyncMultiProducer; null for the others.
    std::unique_ptr<ParameterEventInterface> createParameterInterface(ParameterInterfaceType type,
                                                                      EventHandler* handler) override;
    // Takes the parameter values the state carries (what the patcher's setPreset
    // reads) on the calling thread; the next prepared block applies them at its
    // start, between the preset-setting notices, together with any earlier
    // restore no block has taken yet (the later one wins for a parameter both
    // carry). Parts of the state that are not parameter values are not
    // applied. False only for a null state.
    bool setPatcherState(std::unique_ptr<PatcherStateInterface> state) override;
    // The same; restored, when given, receives the values taken from the state.
    bool restorePatcherState(std::unique_ptr<PatcherStateInterface> state, ParameterValueSet* restored);
    // The two halves of a restore: the values a state carries, read on the
    // calling thread, and their hand-over to the next block.
    ParameterValueSet readPatcherStateValues(PatcherStateInterface& state);
    void restoreParameterValues(const ParameterValueSet& values);
    // Built on the calling thread: the state as the patcher gave it when it was
    // installed or last prepared, with the values the last block applied, over
    // them those of the last restore that no block has taken yet, and over those
    // the parameter interfaces' sets that no block has applied yet: what was
    // set before this call is what it holds. Never null.
    std::shared_ptr<PatcherState> getPatcherState() override;

    // The next place in the engine-wide order of the parameter interfaces' sets and events: one
    // count for all of them, so that sets through different interfaces compare. Any thread.
    uint64_t takeOrder() { return ordersTaken.fetch_add(1) + 1; }

    // Runs body inside the engine as a state access. False (body not run)
    // once the engine is prepared (the audio side may run at any time and no
    // other thread takes the engine then), or when it stayed taken for the
    // wait limit.
    bool runAsStateAccess(const std::function<void()>& body);

    // Used by the parameter interfaces.
    void keepParameterInterface(std::shared_ptr<ParameterEventInterfaceImpl> parameterInterface);
    void pushServiceNotification(const ServiceNotification& notification);

    void setWaitLimit(std::chrono::nanoseconds limit) { waitLimit = limit; }
    // When set, the destructor writes there how many interfaces were still
    // registered once it had applied the queued removals (their owners
    // outlived the engine).
    void reportRegisteredAtDestruction(size_t* count) { registeredAtDestruction = count; }
    EngineAccess getAccess() const { return access.load(); }
    // Blocks that found the engine taken: entered after spinning (late), or
    // written as silence (skipped).
    uint64_t getNumLateBlocks() const { return lateBlocks.load(std::memory_order_relaxed); }
    uint64_t getNumSkippedBlocks() const { return skippedBlocks.load(std::memory_order_relaxed); }

    // Queues a block for the slot of that id when the slot takes data of that
    // kind and returns true; otherwise returns false: the block stays with the
    // caller and the callback is not called.
    bool setExternalData(const char* id, char* data, uint64_t sizeInBytes, DataType type,
                         DataReleaseCallback releaseCallback);
    // "" for an index outside the slots.
    const char* getExternalDataId(int32_t index) const;
    Index getNumExternalDataRefs() const { return static_cast<Index>(externalSlots.size()); }

    // None is installed in this system; the engine does not own it.
    void setExternalDataHandler(ExternalDataHandler* handler) { externalDataHandler = handler; }

    void beginProcessDataRefs() override;
    void endProcessDataRefs() override;

protected:
    void setupDataRefs() override;

private:
    class Entry;

    bool tryEnter(EngineAccess who);
    // Yields until the engine is idle and taken by who, or the wait limit passes.
    bool enterWaiting(EngineAccess who);
    bool enterBlock(Index sampleCount);
    void leave();
    void drainServiceNotifications();
    void scheduleDataRefUpdate(Index index);

    std::atomic<EngineAccess> access { EngineAccess::Idle };
    // Set by a preparation that left the engine prepared.
    std::atomic<bool> prepared { false };
    StateExchange stateExchange;
    std::atomic<uint64_t> lateBlocks { 0 };
    std::atomic<uint64_t> skippedBlocks { 0 };
    std::atomic<uint64_t> ordersTaken { 0 };
    std::chrono::nanoseconds waitLimit { defaultWaitLimit };
    size_t* registeredAtDestruction = nullptr;

    // Taken after the state traffic (a capture lays the kept interfaces' sets over its values
    // while holding it), never before it.
    RankedMutex interfaceMutex { LockRank::interfaces };
    std::vector<std::shared_ptr<ParameterEventInterfaceImpl>> keptInterfaces;
    std::mutex serviceMutex;
    SingleProducerEventQueue<ServiceNotification> serviceQueue;

    std::unordered_map<String, std::shared_ptr<ExternalDataRef>, StringHash, StringEqual> externalDataRefs;
    std::vector<ExternalDataRef*> externalSlots;
    SingleProducerEventQueue<ExternalDataEvent> externalDataQueue;
    SingleProducerEventQueue<ExternalDataEvent> unusedExternalDataQueue;
    ExternalDataHandler* externalDataHandler = nullptr;
    DataRefUpdateFunction updateSlot;
    DataRefReleaseFunction releaseSlot;
};

} // namespace Runtime
