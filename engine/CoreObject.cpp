/*
 * Owns an Engine and a parameter interface created from it, and forwards most calls to one of the
 * two. Its own work is the float version of process, which converts host buffers to double and
 * back through scratch channels and cuts blocks longer than the scratch into pieces with their
 * share of the MIDI. prepareToProcess sizes that scratch, so it has to succeed before float audio
 * reaches the engine; until then the float process writes silence. Construction sets up the engine
 * first, then the patcher, and destruction drops the parameter interface before the engine.
 */
#include "engine/CoreObject.h"

#include <algorithm>
#include <cmath>

namespace Runtime
{

CoreObject::CoreObject(EventHandler* handler, PatcherFactory factory) : patcherFactory(std::move(factory))
{
    // The engine must exist before the patcher is created, because setPatcher hands the patcher
    // straight to it.
    initializeEngine(handler);
    createAndSetPatcher();
}

CoreObject::~CoreObject()
{
    outputScratch = {};
    inputScratch = {};
    // The interface was created by the engine, so it goes first and never outlives it.
    parameterInterface.reset();
    engine.reset();
}

void CoreObject::initializeEngine(EventHandler* handler)
{
    // Any earlier interface is dropped before the assignment below destroys the engine it came
    // from.
    parameterInterface.reset();
    engine = std::make_unique<Engine>();
    parameterInterface = engine->createParameterInterface(ParameterInterfaceType::AsyncMultiProducer, handler);
}

bool CoreObject::createAndSetPatcher()
{
    // Without a factory, an empty pointer is passed on and the engine's answer is returned.
    return setPatcher(patcherFactory ? patcherFactory() : UniquePatcher());
}

bool CoreObject::setPatcher(UniquePatcher patcher)
{
    return engine->setPatcher(std::move(patcher));
}

// Gives the caller an interface of its own, separate from the member that the value calls below
// use.
std::unique_ptr<ParameterEventInterface> CoreObject::createParameterInterface(ParameterInterfaceType type,
                                                                              EventHandler* handler)
{
    return engine->createParameterInterface(type, handler);
}

// ---------------------------------------------------------------------------
// Parameters

ParameterIndex CoreObject::getNumParameters() const
{
    return engine->getNumParameters();
}

const char* CoreObject::getParameterName(ParameterIndex index) const
{
    return engine->getParameterName(index);
}

const char* CoreObject::getParameterId(ParameterIndex index) const
{
    return engine->getParameterId(index);
}

void CoreObject::getParameterInfo(ParameterIndex index, ParameterInfo* info) const
{
    engine->getParameterInfo(index, info);
}

// Values, conversions and scheduled events go through the member interface, whereas names, ids,
// infos and counts are asked of the engine directly.
double CoreObject::getParameterValue(ParameterIndex index)
{
    return parameterInterface->getParameterValue(index);
}

void CoreObject::setParameterValue(ParameterIndex index, double value, MillisecondTime time)
{
    parameterInterface->setParameterValue(index, value, time);
}

void CoreObject::setParameterNormalized(ParameterIndex index, double normalizedValue, MillisecondTime time)
{
    parameterInterface->setParameterNormalized(index, normalizedValue, time);
}

double CoreObject::convertToNormalizedParameterValue(ParameterIndex index, double value) const
{
    return parameterInterface->convertToNormalizedParameterValue(index, value);
}

double CoreObject::convertFromNormalizedParameterValue(ParameterIndex index, double normalizedValue) const
{
    return parameterInterface->convertFromNormalizedParameterValue(index, normalizedValue);
}

double CoreObject::constrainParameterValue(ParameterIndex index, double value) const
{
    return parameterInterface->constrainParameterValue(index, value);
}

// The port and channel counts are read from the engine's current patcher on each call, so a
// patcher must be set.
Index CoreObject::getNumMidiInputPorts() const
{
    return engine->getPatcher()->getNumMidiInputPorts();
}

Index CoreObject::getNumMidiOutputPorts() const
{
    return engine->getPatcher()->getNumMidiOutputPorts();
}

Index CoreObject::getNumInputChannels() const
{
    return engine->getPatcher()->getNumInputChannels();
}

Index CoreObject::getNumOutputChannels() const
{
    return engine->getPatcher()->getNumOutputChannels();
}

void* CoreObject::probe()
{
    return engine->probe();
}

// ---------------------------------------------------------------------------
// Blocks

void CoreObject::ChannelScratch::resize(size_t channelCount, size_t frameCount)
{
    if (channelCount == channels.size() && frameCount == frames)
        return;
    channels.assign(channelCount, std::vector<double>(frameCount, 0.0));
    // The pointers are taken again after the assign, since it may have moved or replaced the
    // channel storage they pointed into.
    pointers.resize(channelCount);
    for (size_t i = 0; i < channelCount; ++i)
        pointers[i] = channels[i].data();
    frames = frameCount;
}

// Double buffers already have the engine's sample type, so they go through directly, with no
// scratch, no splitting and no limit on the length here.
void CoreObject::process(const double* const* inputs, Index numInputs, double* const* outputs, Index numOutputs,
                         Index sampleCount, const MidiEventList* midiInput, MidiEventList* midiOutput)
{
    engine->process(inputs, numInputs, outputs, numOutputs, sampleCount, midiInput, midiOutput);
}

void CoreObject::process(const float* const* inputs, Index numInputs, float* const* outputs, Index numOutputs,
                         Index sampleCount, const MidiEventList* midiInput, MidiEventList* midiOutput)
{
    if (sampleCount <= 0)
        return;
    const auto frames = static_cast<size_t>(sampleCount);
    // A null array or a negative count is treated as no channels.
    const auto outCount = static_cast<size_t>(outputs != nullptr ? std::max<Index>(0, numOutputs) : 0);
    const auto inCount = static_cast<size_t>(inputs != nullptr ? std::max<Index>(0, numInputs) : 0);
    const size_t usedIn = std::min(inCount, inputScratch.channels.size());
    const size_t usedOut = std::min(outCount, outputScratch.channels.size());

    // Outputs beyond the prepared channels are silenced, since no piece writes them: with 2
    // prepared and 6 given, channels 2 to 5 are zeroed. Surplus inputs are ignored.
    for (size_t channel = usedOut; channel < outCount; ++channel)
        if (outputs[channel] != nullptr)
            std::fill(outputs[channel], outputs[channel] + frames, 0.0f);

    const size_t pieceFrames = std::min(inputScratch.frames, outputScratch.frames);
    // With no scratch frames the engine is not run at all, and the remaining outputs are silenced
    // too.
    if (pieceFrames == 0)
    {
        for (size_t channel = 0; channel < usedOut; ++channel)
            if (outputs[channel] != nullptr)
                std::fill(outputs[channel], outputs[channel] + frames, 0.0f);
        return;
    }
    if (frames <= pieceFrames)
    {
        processPiece(inputs, usedIn, outputs, usedOut, 0, frames, midiInput, midiOutput);
        return;
    }

    // A block longer than the host announced: consecutive pieces, each given
    // the MIDI that falls into it, as if the host had sent shorter blocks.
    const MillisecondTime blockStart = engine->getCurrentTime();
    // Event times are in milliseconds, so at 48000 Hz this is 48 samples per millisecond. The
    // block start is read once before the loop, so every piece measures events from the start of
    // the whole block.
    const double samplesPerMs = engine->getPreparedSampleRate() * 0.001;
    // Splitting is done only when all events fit the reserved capacity, so the push_back below
    // never allocates. A larger list goes whole to the first piece, and later pieces get none.
    const bool splitMidi = midiInput != nullptr && midiInput->size() <= pieceMidi.capacity();
    // 1000 frames with pieces of 512 run as 512 and then 488.
    for (size_t offset = 0; offset < frames; offset += pieceFrames)
    {
        const size_t length = std::min(pieceFrames, frames - offset);
        const MidiEventList* midi = offset == 0 ? midiInput : nullptr;
        if (splitMidi)
        {
            pieceMidi.clear();
            const auto first = static_cast<SampleIndex>(offset);
            const auto end = static_cast<SampleIndex>(offset + length);
            for (const auto& event : *midiInput)
            {
                // An event 12 ms into the block at 48 samples per millisecond lands at 576, in the
                // second of the pieces 0 to 511 and 512 to 999.
                const auto position = static_cast<SampleIndex>(std::llround((event.time - blockStart) * samplesPerMs));
                // The first piece also takes events timed before the block and the last one those
                // at or past its end, so each event lands in exactly one piece. It is copied with
                // its time unchanged, not made relative to the piece.
                if ((position >= first || offset == 0) && (position < end || offset + length == frames))
                    pieceMidi.push_back(event);
            }
            // The list is cleared and refilled for the next piece, so its contents hold only for
            // the call below.
            midi = &pieceMidi;
        }
        processPiece(inputs, usedIn, outputs, usedOut, offset, length, midi, midiOutput);
    }
}

// Runs one piece through the engine. The offset applies to the host's buffers only; the scratch is
// always used from its start, so frames must not exceed the scratch length and the channel counts
// must not exceed its channels.
void CoreObject::processPiece(const float* const* inputs, size_t inCount, float* const* outputs, size_t outCount,
                              size_t offset, size_t frames, const MidiEventList* midiInput, MidiEventList* midiOutput)
{
    for (size_t channel = 0; channel < inCount; ++channel)
    {
        // Input is copied before any output is written, and a piece writes only its own range, so
        // a host may pass the same buffers for both. A null input channel is read as silence.
        double* target = inputScratch.pointers[channel];
        if (inputs[channel] == nullptr)
            std::fill(target, target + frames, 0.0);
        else
            for (size_t i = 0; i < frames; ++i)
                target[i] = static_cast<double>(inputs[channel][offset + i]);
    }

    // Copies the results to the host in its destructor, so the copy happens after the engine call
    // below, even if that call throws. It has to be declared before the call. Null output channels
    // are skipped.
    struct WriteBack
    {
        ChannelScratch& scratch;
        float* const* outputs;
        size_t channels;
        size_t offset;
        size_t frames;
        ~WriteBack()
        {
            for (size_t channel = 0; channel < channels; ++channel)
            {
                if (outputs[channel] == nullptr)
                    continue;
                const double* source = scratch.pointers[channel];
                float* target = outputs[channel] + offset;
                for (size_t i = 0; i < frames; ++i)
                    target[i] = static_cast<float>(source[i]);
            }
        }
    } writeBack { outputScratch, outputs, outCount, offset, frames };

    engine->process(inCount > 0 ? inputScratch.pointers.data() : nullptr, static_cast<Index>(inCount),
                    outCount > 0 ? outputScratch.pointers.data() : nullptr, static_cast<Index>(outCount),
                    static_cast<Index>(frames), midiInput, midiOutput);
}

// If the engine refuses, the scratch keeps its earlier size. Otherwise both scratches get the
// larger of the two channel counts: a patcher with 1 input and 2 outputs gets 2 channels in each.
bool CoreObject::prepareToProcess(double sampleRate, Index maxBlockSize, bool force)
{
    if (!engine->prepareToProcess(sampleRate, maxBlockSize, force))
        return false;
    PatcherInterface* patcher = engine->getPatcher();
    prepareChannelScratch(std::max(patcher->getNumInputChannels(), patcher->getNumOutputChannels()), maxBlockSize);
    return true;
}

void CoreObject::prepareChannelScratch(Index numChannels, Index maxFrames)
{
    const auto channels = static_cast<size_t>(std::max<Index>(0, numChannels));
    // Longer maximum blocks are capped here rather than refused, and process then covers them in
    // several pieces.
    const auto frames = static_cast<size_t>(std::clamp<Index>(maxFrames, 0, maxScratchFrames));
    inputScratch.resize(channels, frames);
    outputScratch.resize(channels, frames);
    // Reserved during preparation so that sorting MIDI into pieces needs no memory while audio
    // runs.
    pieceMidi.reserve(reservedPieceMidiEvents);
}

// ---------------------------------------------------------------------------
// State and events

std::shared_ptr<PatcherState> CoreObject::getPatcherState()
{
    return engine->getPatcherState();
}

// Ownership of the state passes to the engine whatever the result.
bool CoreObject::setPatcherState(std::unique_ptr<PatcherStateInterface> state, ParameterValueSet* restored)
{
    return engine->restorePatcherState(std::move(state), restored);
}

ParameterValueSet CoreObject::readPatcherStateValues(PatcherStateInterface& state)
{
    return engine->readPatcherStateValues(state);
}

void CoreObject::restoreParameterValues(const ParameterValueSet& values)
{
    engine->restoreParameterValues(values);
}

void CoreObject::scheduleEvent(EventVariant event)
{
    parameterInterface->scheduleEvent(std::move(event));
}

// The release call comes before the new state is queued, so it concerns earlier presets only. The
// state becomes shared because the event carries a shared_ptr, which keeps it alive for as long as
// the event or a copy of it exists.
void CoreObject::schedulePreset(std::unique_ptr<PatcherState> state)
{
    engine->releaseAppliedPresetStates();
    std::shared_ptr<PatcherState> shared(std::move(state));
    scheduleEvent(PresetEvent { 0.0, PresetEventType::Set, std::move(shared), nullptr });
}

bool CoreObject::setExternalData(const char* id, std::unique_ptr<char[]> data, uint64_t sizeInBytes, DataType type,
                                 DataReleaseCallback releaseCallback)
{
    if (!engine->setExternalData(id, data.get(), sizeInBytes, type, std::move(releaseCallback)))
        return false;
    // Ownership is given up only after the engine has accepted the buffer. If it refuses, the
    // unique_ptr still holds the data and frees it on return.
    data.release();
    return true;
}

const char* CoreObject::getExternalDataId(int32_t index) const
{
    return engine->getExternalDataId(index);
}

Index CoreObject::getNumExternalDataRefs() const
{
    return engine->getNumExternalDataRefs();
}

} // namespace Runtime
