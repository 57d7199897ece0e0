#include "engine/CoreObject.h"

#include <algorithm>

namespace Runtime
{

CoreObject::CoreObject(EventHandler* handler, PatcherFactory factory) : patcherFactory(std::move(factory))
{
    initializeEngine(handler);
    createAndSetPatcher();
}

CoreObject::~CoreObject()
{
    outputScratch = {};
    inputScratch = {};
    parameterInterface.reset();
    engine.reset();
}

void CoreObject::initializeEngine(EventHandler* handler)
{
    parameterInterface.reset();
    engine = std::make_unique<Engine>();
    parameterInterface = engine->createParameterInterface(ParameterInterfaceType::AsyncMultiProducer, handler);
}

bool CoreObject::createAndSetPatcher()
{
    return setPatcher(patcherFactory ? patcherFactory() : UniquePatcher());
}

bool CoreObject::setPatcher(UniquePatcher patcher)
{
    return engine->setPatcher(std::move(patcher));
}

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

void CoreObject::ChannelScratch::ensure(size_t channelCount, size_t frameCount)
{
    const size_t frameTarget = std::max(frames(), frameCount);
    if (channelCount <= channels.size() && frameTarget == frames())
        return;
    if (channels.size() < channelCount)
        channels.resize(channelCount);
    // resize zero-fills what it adds: never stale or uninitialised samples.
    for (auto& channel : channels)
        channel.resize(frameTarget, 0.0);
    pointers.resize(channels.size());
    for (size_t i = 0; i < channels.size(); ++i)
        pointers[i] = channels[i].data();
}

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
    const auto inCount = static_cast<size_t>(inputs != nullptr ? std::max<Index>(0, numInputs) : 0);
    const auto outCount = static_cast<size_t>(outputs != nullptr ? std::max<Index>(0, numOutputs) : 0);
    inputScratch.ensure(inCount, frames);
    outputScratch.ensure(outCount, frames);

    for (size_t channel = 0; channel < inCount; ++channel)
    {
        double* target = inputScratch.pointers[channel];
        if (inputs[channel] == nullptr)
            std::fill(target, target + frames, 0.0);
        else
            for (size_t i = 0; i < frames; ++i)
                target[i] = static_cast<double>(inputs[channel][i]);
    }

    struct WriteBack
    {
        ChannelScratch& scratch;
        float* const* outputs;
        size_t channels;
        size_t frames;
        ~WriteBack()
        {
            for (size_t channel = 0; channel < channels; ++channel)
            {
                if (outputs[channel] == nullptr)
                    continue;
                const double* source = scratch.pointers[channel];
                for (size_t i = 0; i < frames; ++i)
                    outputs[channel][i] = static_cast<float>(source[i]);
            }
        }
    } writeBack { outputScratch, outputs, outCount, frames };

    engine->process(inCount > 0 ? inputScratch.pointers.data() : nullptr, static_cast<Index>(inCount),
                    outCount > 0 ? outputScratch.pointers.data() : nullptr, static_cast<Index>(outCount), sampleCount,
                    midiInput, midiOutput);
}

bool CoreObject::prepareToProcess(double sampleRate, Index maxBlockSize, bool force)
{
    return engine->prepareToProcess(sampleRate, maxBlockSize, force);
}

// ---------------------------------------------------------------------------
// State and events

std::shared_ptr<PatcherState> CoreObject::getPatcherState()
{
    return engine->getPatcherState();
}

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
