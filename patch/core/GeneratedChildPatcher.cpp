/*
 * Runs a patcher as a node in a tree of patchers: it manages the signal buffers, binds channels
 * for each block, and hands preparation, messages and preset requests down to its children. The
 * expected order is initialize, then prepareToProcess, then process; initialize drops the children
 * and resets the bookkeeping, and prepareToProcess sizes the buffers that process relies on.
 * Buffers come either from a SharedSignals object or from the patcher itself. Timed events first
 * go through updateTime, which turns a time in milliseconds into a sample position within the
 * current block.
 */
#include "patch/core/GeneratedChildPatcher.h"

#include "patch/core/PatchArithmetic.h"
#include "patch/core/PatchRoutines.h"

namespace Runtime
{

SharedSignals::~SharedSignals()
{
    platformInterface->freeMemory(zeroSignal);
    platformInterface->freeMemory(discardSignal);
    for (double* signal : scratchSignals)
        platformInterface->freeMemory(signal);
    for (double* signal : stage)
        platformInterface->freeMemory(signal);
}

// Both the capacity and the number of scratch signals only grow, so patchers with different needs
// can call this in turn and the largest request wins. From 64 samples and 2 signals, reserve(128,
// 3) resizes the two to 128 and then adds a third of 128.
void SharedSignals::reserve(uint64_t newCapacity, int newScratchCount)
{
    if (newScratchCount > maxScratchSignals)
        newScratchCount = maxScratchSignals;
    if (newCapacity > capacity)
    {
        zeroSignal = resizeSignal(zeroSignal, capacity, newCapacity);
        discardSignal = resizeSignal(discardSignal, capacity, newCapacity);
        for (int i = 0; i < scratchCount; ++i)
            scratchSignals[i] = resizeSignal(scratchSignals[i], capacity, newCapacity);
        for (int i = 0; i < stageCount; ++i)
            stage[i] = resizeSignal(stage[i], capacity, newCapacity);
        // Updated only after the resizing, since each resizeSignal call above needs the old
        // length.
        capacity = newCapacity;
    }
    // Runs after the capacity is settled, so new signals get the same length as the existing ones.
    for (; scratchCount < newScratchCount; ++scratchCount)
        scratchSignals[scratchCount] = resizeSignal(nullptr, 0, capacity);
}

// New stage signals take the current capacity, so reserve has to come first; a later reserve
// lengthens them along with the rest.
void SharedSignals::reserveStageSignals(int count)
{
    if (count > maxStageSignals)
        count = maxStageSignals;
    for (; stageCount < count; ++stageCount)
        stage[stageCount] = resizeSignal(nullptr, 0, capacity);
}

// The channel counts are capped at maxChannels because process binds channels in arrays of that
// fixed size.
GeneratedChildPatcher::GeneratedChildPatcher(Index numInputChannels, Index numOutputChannels, int numScratchSignals,
                                             ScratchUse use)
    : numInputs(numInputChannels < maxChannels ? numInputChannels : maxChannels),
      numOutputs(numOutputChannels < maxChannels ? numOutputChannels : maxChannels),
      numScratch(numScratchSignals < maxScratchSignals ? numScratchSignals : maxScratchSignals), scratchUse(use)
{
}

GeneratedChildPatcher::~GeneratedChildPatcher()
{
    // Children go first: they may still refer to this patcher as their parent.
    children.clear();
    freeSignals();
}

// The index plays no part: for any parameter 0.4 stays 0.4, -0.2 becomes 0 and 1.5 becomes 1.
double GeneratedChildPatcher::convertFromNormalizedParameterValue(ParameterIndex, double normalizedValue) const
{
    if (normalizedValue < 0.0)
        return 0.0;
    if (normalizedValue > 1.0)
        return 1.0;
    return normalizedValue;
}

void GeneratedChildPatcher::resetBookkeeping() noexcept
{
    currentTime = 0.0;
    sampleOffset = 0;
    blockSize = 0;
    maxBlockSize = 0;
    sampleRate = 44100.0;
    inverseSampleRate = 1.0 / 44100.0;
    processedSamples = 0;
    // Makes the next prepareToProcess call resizeSignals again. signalCapacity is left alone,
    // because the patcher's own buffers survive initialize and still have that length.
    signalsAllocated = false;
    preparedSinceInitialize = false;
}

// The old children and their parameter numbering go before initializeObjects runs, so it starts
// from an empty tree and default bookkeeping.
void GeneratedChildPatcher::initialize(PatcherStateInterface& state)
{
    children.clear();
    nextChildParameterOffset = 0;
    resetBookkeeping();
    initializeObjects(state);
}

void GeneratedChildPatcher::resizeSignals(uint64_t newCapacity)
{
    if (shared != nullptr)
    {
        // A patcher that does not share scratch asks for 0 signals, which takes nothing from the
        // others because the shared count never falls.
        shared->reserve(newCapacity, sharesScratch() ? numScratch : 0);
    }
    else
    {
        // Only what binding can use: a class without inputs never reads the zero buffer, one
        // without outputs never writes the dummy buffer.
        if (numInputs > 0)
            zeroBuffer = resizeSignal(zeroBuffer, signalCapacity, newCapacity);
        if (numOutputs > 0)
            dummyBuffer = resizeSignal(dummyBuffer, signalCapacity, newCapacity);
    }
    // Comes after the shared reserve above, so that new stage signals are created at the new
    // capacity.
    if (usesStageSignals())
        shared->reserveStageSignals(numScratch);
    else if (!sharesScratch())
        for (int i = 0; i < numScratch; ++i)
            scratchSignals[i] = resizeSignal(scratchSignals[i], signalCapacity, newCapacity);
    // Set last, because the resizeSignal calls above pass the old capacity as the present length.
    signalCapacity = newCapacity;
}

// Frees only the patcher's own buffers; shared ones belong to SharedSignals. Pointers and capacity
// are reset together, so process would then take its silent branch.
void GeneratedChildPatcher::freeSignals() noexcept
{
    platformInterface->freeMemory(zeroBuffer);
    platformInterface->freeMemory(dummyBuffer);
    for (double*& signal : scratchSignals)
    {
        platformInterface->freeMemory(signal);
        signal = nullptr;
    }
    zeroBuffer = dummyBuffer = nullptr;
    signalCapacity = 0;
}

void GeneratedChildPatcher::prepareToProcess(double newSampleRate, Index newMaxBlockSize, bool force)
{
    // A negative size must not reach the cast, where it would turn into a huge unsigned number.
    const uint64_t requested = newMaxBlockSize > 0 ? static_cast<uint64_t>(newMaxBlockSize) : 0;
    // Buffers only ever grow, so a later larger request never shrinks them either.
    if (!signalsAllocated || requested > signalCapacity)
    {
        // After initialize this runs even if the buffers are already large enough. With a capacity
        // of 512 and a request for 64, the capacity stays 512.
        resizeSignals(requested > signalCapacity ? requested : signalCapacity);
        signalsAllocated = true;
    }

    // Compared with the values of the last call, or with 44100 Hz and block size 0 just after
    // initialize.
    const bool changed = !(newSampleRate == sampleRate) || newMaxBlockSize != maxBlockSize;
    if (changed)
    {
        blockSize = newMaxBlockSize;
        maxBlockSize = newMaxBlockSize;
        sampleRate = newSampleRate;
        inverseSampleRate = 1.0 / newSampleRate;
    }

    // Read before the flag is set, so it is true once per initialize, even when rate and size have
    // not changed.
    const bool firstCall = !preparedSinceInitialize;
    preparedSinceInitialize = true;
    prepareObjects(firstCall, changed, force);

    // Children are prepared after this patcher's own objects, with the same arguments.
    for (ChildEntry& child : children)
        child.patcher->prepareToProcess(newSampleRate, newMaxBlockSize, force);
}

void GeneratedChildPatcher::process(const SampleValue* const* inputs, Index numInputArrays, SampleValue* const* outputs,
                                    Index numOutputArrays, Index sampleCount)
{
    // Each way out of this method below calls endBlock with the full sample count, so the two
    // calls stay paired. A new early return must do the same.
    beginBlock(sampleCount);

    if (sampleCount > 0 && signalCapacity == 0)
    {
        // Never prepared: nothing to bind missing channels to, so only silence is safe.
        for (Index k = 0; k < numOutputs && k < numOutputArrays; ++k)
            if (outputs[k] != nullptr)
                for (Index i = 0; i < sampleCount; ++i)
                    outputs[k][i] = 0.0;
        endBlock(sampleCount);
        return;
    }

    const double* boundInputs[maxChannels];
    double* boundOutputs[maxChannels];

    // The usual call, a block within the buffers: missing channels read the zero buffer and write
    // the discard buffer, the others are taken as they are.
    if (static_cast<uint64_t>(sampleCount) <= signalCapacity)
    {
        double* const zero = getZeroBuffer();
        double* const dummy = getDummyBuffer();
        // A null array counts as no channels, and channels beyond numInputs are ignored. If 2 of 6
        // inputs are given, inputs 2 to 5 read the zero buffer.
        const Index givenInputs = inputs == nullptr ? 0 : (numInputArrays < numInputs ? numInputArrays : numInputs);
        const Index givenOutputs =
            outputs == nullptr ? 0 : (numOutputArrays < numOutputs ? numOutputArrays : numOutputs);
        for (Index k = 0; k < givenInputs; ++k)
            boundInputs[k] = inputs[k] != nullptr ? inputs[k] : zero;
        for (Index k = givenInputs; k < numInputs; ++k)
            boundInputs[k] = zero;
        // Missing outputs all share one discard buffer and overwrite each other there, so
        // processBlock cannot count on reading back what it wrote to an output.
        for (Index k = 0; k < givenOutputs; ++k)
            boundOutputs[k] = outputs[k] != nullptr ? outputs[k] : dummy;
        for (Index k = givenOutputs; k < numOutputs; ++k)
            boundOutputs[k] = dummy;
        // An empty block skips the signal code but still passes through beginBlock and endBlock.
        if (sampleCount > 0)
            processBlock(boundInputs, boundOutputs, sampleCount);
        endBlock(sampleCount);
        return;
    }

    // A block longer than the buffers runs in pieces, so a missing channel never
    // reads or writes past the zero or dummy buffer.
    Index done = 0;
    // With a capacity of 512, a block of 1200 samples runs as 512, 512 and 176. Given channels
    // advance by done, while missing ones start at the front of their buffer in each piece.
    while (done < sampleCount)
    {
        Index n = sampleCount - done;
        if (static_cast<uint64_t>(n) > signalCapacity)
            n = static_cast<Index>(signalCapacity);

        double* const zero = getZeroBuffer();
        double* const dummy = getDummyBuffer();
        for (Index k = 0; k < numInputs; ++k)
            boundInputs[k] =
                (k < numInputArrays && inputs != nullptr && inputs[k] != nullptr) ? inputs[k] + done : zero;
        for (Index k = 0; k < numOutputs; ++k)
            boundOutputs[k] =
                (k < numOutputArrays && outputs != nullptr && outputs[k] != nullptr) ? outputs[k] + done : dummy;

        processBlock(boundInputs, boundOutputs, n);
        done += n;
    }

    endBlock(sampleCount);
}

// Writes nothing of its own here: each child fills a sub-state under its name, and a patcher
// without children leaves the state untouched.
void GeneratedChildPatcher::getPreset(PatcherStateInterface& state)
{
    if (children.empty())
        return;
    PatcherStateInterface& nested = state.getSubState("__sps");
    for (ChildEntry& child : children)
        child.patcher->getPreset(nested.getSubState(child.name));
}

// Searches depth first: own tags win over those of children, and earlier children over later ones.
// Null means that nobody below knows the tag.
const char* GeneratedChildPatcher::resolveTag(MessageTag tag) const
{
    if (const char* own = resolveOwnTag(tag))
        return own;
    for (const ChildEntry& child : children)
        if (const char* text = child.patcher->resolveTag(tag))
            return text;
    return nullptr;
}

// Translates the local index into the parent's numbering: index 2 with an offset of 10 is reported
// as 12. A parent of this same class adds its own offset in turn. Without a parent patcher the
// report is dropped.
void GeneratedChildPatcher::sendParameter(ParameterIndex index, bool ignoreValue)
{
    if (PatcherInterface* parent = getParentPatcher())
        parent->sendParameter(index + parameterOffset, ignoreValue);
}

void GeneratedChildPatcher::processNormalizedParameterEvent(ParameterIndex index, double value, MillisecondTime time)
{
    setParameterNormalized(index, value, time);
}

void GeneratedChildPatcher::processParameterEvent(ParameterIndex index, double value, MillisecondTime time)
{
    setParameterValue(index, value, time);
}

// A bang sets the parameter again to the value it already has, so it takes the same path as a
// value event.
void GeneratedChildPatcher::processParameterBangEvent(ParameterIndex index, MillisecondTime time)
{
    setParameterValue(index, getParameterValue(index), time);
}

void GeneratedChildPatcher::processOutletEvent(EngineLink* sender, Index outletIndex, double value,
                                               MillisecondTime time)
{
    // Has to come first, because processOutletAtCurrentTime is given no time and depends on what
    // is stored here.
    updateTime(time);
    processOutletAtCurrentTime(sender, outletIndex, value);
}

void GeneratedChildPatcher::processDataViewUpdate(Index dataRefIndex, MillisecondTime time)
{
    handleDataViewUpdate(dataRefIndex, time);
    for (ChildEntry& child : children)
        child.patcher->processDataViewUpdate(dataRefIndex, time);
}

// The message goes on to every child even if this patcher has handled it; each child then sets its
// own time from the same time argument.
void GeneratedChildPatcher::processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, double number)
{
    updateTime(time);
    handleNumMessage(tag, objectId, number);
    for (ChildEntry& child : children)
        child.patcher->processNumMessage(tag, objectId, time, number);
}

// The children receive the same list pointer, so a change made to the list by handleListMessage
// would be visible to them.
void GeneratedChildPatcher::processListMessage(MessageTag tag, MessageTag objectId, MillisecondTime time,
                                               listbase<double>* values)
{
    updateTime(time);
    handleListMessage(tag, objectId, values);
    for (ChildEntry& child : children)
        child.patcher->processListMessage(tag, objectId, time, values);
}

void GeneratedChildPatcher::processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time)
{
    updateTime(time);
    handleBangMessage(tag, objectId);
    for (ChildEntry& child : children)
        child.patcher->processBangMessage(tag, objectId, time);
}

// A parent event target need not be a patcher; the cast then gives null, as if there were no
// parent.
PatcherInterface* GeneratedChildPatcher::getParentPatcher() const
{
    PatcherEventTarget* parent = getParentEventTarget();
    return parent != nullptr ? dynamic_cast<PatcherInterface*>(parent) : nullptr;
}

// Converts the distance from the engine's current time into a sample offset inside the block. At
// 48000 Hz, with the engine at 1000 ms, an event at 1010 ms gives 480; in a block of 64 samples
// that becomes 63, and an event before 1000 ms gives 0.
void GeneratedChildPatcher::updateTime(MillisecondTime time)
{
    currentTime = time;
    EngineInterface* engineNow = engine;
    const double now = engineNow != nullptr ? engineNow->getCurrentTime() : 0.0;
    const double samples = ((time - now) * sampleRate) * 0.001;
    const double rounded = roundHalfAway(samples);
    // Far past the block is the last sample; a time that is not a number is the first.
    SampleIndex offset = rounded >= 9.2e18 ? INT64_MAX : truncateToInt64(rounded, 0);
    // The upper limit is applied before the lower one: with a block size of 0 it yields -1, which
    // the next test lifts to 0.
    if (offset >= blockSize)
        offset = blockSize - 1;
    if (offset < 0)
        offset = 0;
    sampleOffset = offset;
}

// The list entry keeps ownership, so the returned pointer must not be held across initialize,
// which clears the children. An index out of range gives null.
PatcherInterfaceImpl* GeneratedChildPatcher::getChild(Index index) const noexcept
{
    return (index >= 0 && index < getNumChildren()) ? children[static_cast<size_t>(index)].patcher.get() : nullptr;
}

const char* GeneratedChildPatcher::getChildName(Index index) const noexcept
{
    return (index >= 0 && index < getNumChildren()) ? children[static_cast<size_t>(index)].name : nullptr;
}

} // namespace Runtime
