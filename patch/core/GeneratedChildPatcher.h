#pragma once

#include "engine/EngineInterface.h"
#include "engine/PatcherInterface.h"
#include "engine/PatcherState.h"
#include "patch/core/BlockPieceEngine.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Runtime
{

// Signals the children of one patch share, so that each does not hold its own: a zero input and a
// discard output for the channels a parent leaves unconnected (nothing writes the one, nothing
// reads what goes into the other), and the scratch signals of the classes that use theirs only
// within one block (see GeneratedChildPatcher::ScratchUse); those classes run one at a time.
// Threads: sized while no block runs (prepare; it only grows, and keeps nothing of what the
// scratch held), used on the audio thread. The owner keeps it alive longer than its children.
class SharedSignals
{
public:
    SharedSignals() = default;
    ~SharedSignals();
    SharedSignals(const SharedSignals&) = delete;
    SharedSignals& operator=(const SharedSignals&) = delete;

    // Room for signals of `capacity` samples, `scratchCount` of them scratch.
    void reserve(uint64_t capacity, int scratchCount);

    double* zero() const noexcept { return zeroSignal; }
    double* discard() const noexcept { return discardSignal; }
    double* scratch(int index) const noexcept { return scratchSignals[index]; }
    uint64_t getCapacity() const noexcept { return capacity; }

    // Room for `count` stage signals of the capacity (at most maxStageSignals). A stage of the
    // patch whose own signals hold nothing from one of its blocks to the next takes them from
    // here: the stages run one after the other, so one set serves them all. Their children do not
    // use them (they have the scratch signals above).
    void reserveStageSignals(int count);
    // Read afresh on every block: a later reserve moves them.
    double* const* stageSignals() const noexcept { return stage; }

    static constexpr int maxScratchSignals = 16;
    static constexpr int maxStageSignals = 40;

private:
    uint64_t capacity = 0;
    int scratchCount = 0;
    int stageCount = 0;
    double* zeroSignal = nullptr;
    double* discardSignal = nullptr;
    double* scratchSignals[maxScratchSignals] = {};
    double* stage[maxStageSignals] = {};
};

// The defaults every generated child class shares: time keeping, grow-only
// signal buffers, missing-channel binding, parameter forwarding to the parent,
// nested "__sps" presets and broadcast of messages and data-view updates to
// the children. A class adds only its own behaviour through the hooks below.
//
// Threads: built and initialised on the thread that sets the patch up; prepared
// on the preparing thread while no block runs; processed and fed events on the
// audio thread. Never called from two threads at once, so no locks.
class GeneratedChildPatcher : public PatcherInterfaceImpl
{
public:
    static constexpr int maxChannels = 16;
    static constexpr int maxScratchSignals = SharedSignals::maxScratchSignals;

    // What a class's scratch signals hold. perBlock: each block writes them before it reads them,
    // and no signal child runs while they are in use, so the class may use the scratch signals of
    // its patch's shared set. perStageBlock: each block writes them before it reads them, but its
    // children run meanwhile; a stage of a patch (a child of the top patcher) then uses the
    // patch's stage signals, which the stages take in turn. kept: they carry something from block
    // to block; the class has its own (as have the others where there is no patch around them).
    enum class ScratchUse
    {
        kept,
        perBlock,
        perStageBlock
    };

    GeneratedChildPatcher(Index numInputChannels, Index numOutputChannels, int numScratchSignals = 0,
                          ScratchUse scratchUse = ScratchUse::kept);
    ~GeneratedChildPatcher() override;

    GeneratedChildPatcher(const GeneratedChildPatcher&) = delete;
    GeneratedChildPatcher& operator=(const GeneratedChildPatcher&) = delete;

    // Parameter face: a child has no parameters of its own.
    ParameterIndex getNumParameters() const override { return 0; }
    const char* getParameterName(ParameterIndex) const override { return "bogus"; }
    const char* getParameterId(ParameterIndex) const override { return "bogus"; }
    void getParameterInfo(ParameterIndex, ParameterInfo*) const override {}
    double getParameterValue(ParameterIndex) override { return 0.0; }
    void setParameterValue(ParameterIndex, double, MillisecondTime) override {}
    double convertToNormalizedParameterValue(ParameterIndex, double value) const override { return value; }
    double convertFromNormalizedParameterValue(ParameterIndex, double normalizedValue) const override;

    void initialize(PatcherStateInterface& state) override;
    Index getNumMidiInputPorts() const override { return 0; }
    Index getNumMidiOutputPorts() const override { return 0; }
    Index getNumInputChannels() const override { return numInputs; }
    Index getNumOutputChannels() const override { return numOutputs; }

    void prepareToProcess(double sampleRate, Index maxBlockSize, bool force) override;
    void process(const SampleValue* const* inputs, Index numInputArrays, SampleValue* const* outputs,
                 Index numOutputArrays, Index sampleCount) override;

    // Whether a block of sampleCount samples (at least one) lies within the signals: where it does, a
    // parent may run the block itself (processWired, or work of its own side by side with another's).
    bool fitsBlock(Index sampleCount) const noexcept
    {
        return sampleCount > 0 && signalCapacity > 0 && static_cast<uint64_t>(sampleCount) <= signalCapacity;
    }

    // process() for a parent that wires every channel to a signal of at least sampleCount samples:
    // the same block without looking at each channel first. A block longer than the signals still
    // takes process()'s way.
    void processWired(const double* const* inputs, double* const* outputs, Index sampleCount)
    {
        if (static_cast<uint64_t>(sampleCount) > signalCapacity || signalCapacity == 0)
        {
            process(inputs, numInputs, const_cast<SampleValue* const*>(outputs), numOutputs, sampleCount);
            return;
        }
        beginBlock(sampleCount);
        if (sampleCount > 0)
            processBlock(inputs, outputs, sampleCount);
        endBlock(sampleCount);
    }

    // What process() gives a child that has no signals and no work of its own in a block (the
    // control cells): the block's time and its sample count, without the call.
    void keepTime(Index sampleCount)
    {
        beginBlock(sampleCount);
        endBlock(sampleCount);
    }

    void getPreset(PatcherStateInterface& state) override;
    const char* resolveTag(MessageTag tag) const override;
    Index getMaxBlockSize() const override { return maxBlockSize; }
    double getSampleRate() const override { return sampleRate; }
    void sendParameter(ParameterIndex index, bool ignoreValue) override;

    // Event face.
    void processMidiEvent(MillisecondTime, int, const uint8_t*, Index) override {}
    void processClockEvent(MillisecondTime, ClockIndex, bool, double) override {}
    void processNormalizedParameterEvent(ParameterIndex index, double value, MillisecondTime time) override;
    void processParameterEvent(ParameterIndex index, double value, MillisecondTime time) override;
    void processOutletEvent(EngineLink* sender, Index outletIndex, double value, MillisecondTime time) override;
    void processOutletAtCurrentTime(EngineLink*, Index, double) override {}
    void processDataViewUpdate(Index dataRefIndex, MillisecondTime time) override;
    void processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, double number) override;
    void processListMessage(MessageTag tag, MessageTag objectId, MillisecondTime time,
                            listbase<double>* values) override;
    void processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time) override;
    void processParameterBangEvent(ParameterIndex index, MillisecondTime time) override;

    // The patcher whose event face this child holds as its parent, or null.
    PatcherInterface* getParentPatcher() const;

    // The signals the patch shares (none: the child has its own); set before initialize, handed on
    // to the children it creates.
    void setSharedSignals(SharedSignals* signals) noexcept { shared = signals; }
    // The top patcher's piece engine, where the child's engine may be it (see beginBlock); handed on
    // to the children it creates.
    void setPieceEngine(BlockPieceEngine* engineOfPieces) noexcept { pieceEngine = engineOfPieces; }
    // Set by the top patcher on its own children, the stages of the patch: they run one after
    // another, so they may all use the patch's stage signals.
    void setStageOfPatch(bool isStage) noexcept { stageOfPatch = isStage; }

    // Time of the event or block being handled and the sample offset derived from it.
    void updateTime(MillisecondTime time);
    MillisecondTime getCurrentTime() const noexcept { return currentTime; }
    SampleIndex getSampleOffset() const noexcept { return sampleOffset; }
    Index getBlockSize() const noexcept { return blockSize; }
    double getInverseSampleRate() const noexcept { return inverseSampleRate; }
    int64_t getProcessedSamples() const noexcept { return processedSamples; }
    bool areSignalsAllocated() const noexcept { return signalsAllocated; }
    uint64_t getSignalCapacity() const noexcept { return signalCapacity; }

    int64_t getParameterOffset() const noexcept { return parameterOffset; }
    void setParameterOffset(int64_t offset) noexcept { parameterOffset = offset; }

    // Children in creation order, with their patch names.
    Index getNumChildren() const noexcept { return static_cast<Index>(children.size()); }
    PatcherInterfaceImpl* getChild(Index index) const noexcept;
    const char* getChildName(Index index) const noexcept;

protected:
    // Called by initialize after the bookkeeping is back at its start values.
    // Classes set their own start values and create their children here.
    virtual void initializeObjects(PatcherStateInterface& state) {}

    // Called by prepareToProcess after the signal buffers were sized and before
    // the children are prepared. firstCall: the first prepare since initialize;
    // changed: the rate or the maximum block size changed.
    virtual void prepareObjects(bool firstCall, bool changed, bool force) {}

    // The class's own work for one block. Missing channels are already bound to
    // the zero buffer (inputs) and the dummy buffer (outputs); n never exceeds
    // the signal capacity.
    virtual void processBlock(const double* const* inputs, double* const* outputs, Index n) {}

    // What process does around processBlock, for a class that runs a child's block itself (side
    // by side with another's): the block's time before the work, the sample count after it.
    void beginBlock(Index sampleCount)
    {
        blockSize = sampleCount;
        EngineInterface* const engineNow = engine;
        if (engineNow == nullptr)
        {
            updateTime(currentTime);
            return;
        }
        // A block starts at the engine's time, the time at offset 0: updateTime's result without
        // asking the engine twice (this runs for every child in every block). Under the top
        // patcher the engine is its piece engine, asked without a virtual call.
        currentTime = engineNow == static_cast<EngineInterface*>(pieceEngine) ? pieceEngine->getCurrentTime()
                                                                              : engineNow->getCurrentTime();
        sampleOffset = 0;
    }
    void endBlock(Index sampleCount) noexcept { processedSamples += sampleCount; }

    // Own message handling; the base has already run updateTime and afterwards
    // passes the message on to the children.
    virtual void handleNumMessage(MessageTag tag, MessageTag objectId, double number) {}
    virtual void handleListMessage(MessageTag tag, MessageTag objectId, listbase<double>* values) {}
    virtual void handleBangMessage(MessageTag tag, MessageTag objectId) {}

    // Own data-view handling before the update goes on to the children.
    virtual void handleDataViewUpdate(Index dataRefIndex, MillisecondTime time) {}

    virtual const char* resolveOwnTag(MessageTag tag) const { return nullptr; }

    // Constructs a child, links it to this patcher's engine and event face,
    // initialises it and gives it its parameter offset.
    template <typename Child, typename... Args>
    Child& createChild(const char* patchName, PatcherStateInterface& state, Args&&... args)
    {
        auto* child = new Child(static_cast<Args&&>(args)...);
        children.push_back({ std::unique_ptr<PatcherInterfaceImpl>(child), patchName });
        child->setEngineAndPatcher(getEngine(), this);
        child->setSharedSignals(shared);
        child->setPieceEngine(pieceEngine);
        child->initialize(state);
        child->setParameterOffset(nextChildParameterOffset);
        nextChildParameterOffset += child->getNumParameters();
        return *child;
    }

    // The patch's shared signals for a stage of a patch, whose stage signals it may use (see
    // SharedSignals::reserveStageSignals); null for any other child.
    SharedSignals* getStageSignals() const noexcept { return stageOfPatch ? shared : nullptr; }

    // Read afresh on every call: the shared ones move when another child's prepare grows them.
    double* getZeroBuffer() const noexcept { return shared != nullptr ? shared->zero() : zeroBuffer; }
    double* getDummyBuffer() const noexcept { return shared != nullptr ? shared->discard() : dummyBuffer; }
    double* getScratchSignal(int index) const noexcept
    {
        if (sharesScratch())
            return shared->scratch(index);
        return usesStageSignals() ? shared->stageSignals()[index] : scratchSignals[index];
    }

private:
    struct ChildEntry
    {
        std::unique_ptr<PatcherInterfaceImpl> patcher;
        const char* name;
    };

    bool sharesScratch() const noexcept { return shared != nullptr && scratchUse == ScratchUse::perBlock; }
    bool usesStageSignals() const noexcept
    {
        return stageOfPatch && shared != nullptr && scratchUse == ScratchUse::perStageBlock;
    }
    void resetBookkeeping() noexcept;
    void resizeSignals(uint64_t newCapacity);
    void freeSignals() noexcept;

    const Index numInputs;
    const Index numOutputs;
    const int numScratch;
    const ScratchUse scratchUse;
    SharedSignals* shared = nullptr;
    BlockPieceEngine* pieceEngine = nullptr;
    bool stageOfPatch = false;

    MillisecondTime currentTime = 0.0;
    SampleIndex sampleOffset = 0;
    Index blockSize = 0;
    Index maxBlockSize = 0;
    double sampleRate = 44100.0;
    double inverseSampleRate = 1.0 / 44100.0;
    int64_t processedSamples = 0;
    bool signalsAllocated = false;
    bool preparedSinceInitialize = false;
    int64_t parameterOffset = 0;

    uint64_t signalCapacity = 0;
    double* zeroBuffer = nullptr;
    double* dummyBuffer = nullptr;
    double* scratchSignals[maxScratchSignals] = {};

    std::vector<ChildEntry> children;
    ParameterIndex nextChildParameterOffset = 0;
};

} // namespace Runtime
