#pragma once

#include "engine/Engine.h"
#include "engine/EventHandler.h"
#include "engine/PatcherState.h"

#include <functional>
#include <memory>
#include <vector>

namespace Runtime
{

// Makes the patcher the core object installs (the top patcher, in the plug-in).
using PatcherFactory = std::function<UniquePatcher()>;

// The one object through which the processor and the editor reach the engine:
// owns the engine and the processor's own parameter interface.
// Threads: process on the audio thread (the channel scratches belong to it;
// the preparation calls size them, and hosts make those while no block runs);
// the parameter operations on any thread; state, patcher and preparation calls
// on other threads, made safe by the engine.
class CoreObject : public BaseInterface, public ProbingInterface
{
public:
    // Makes the engine and the processor's interface (AsyncMultiProducer, with
    // this handler), then installs what the factory makes.
    CoreObject(EventHandler* handler, PatcherFactory patcherFactory);
    // Scratches, then the interface (it unregisters), then the engine.
    ~CoreObject() override;

    CoreObject(const CoreObject&) = delete;
    CoreObject& operator=(const CoreObject&) = delete;

    ParameterIndex getNumParameters() const override;
    const char* getParameterName(ParameterIndex index) const override;
    const char* getParameterId(ParameterIndex index) const override;
    void getParameterInfo(ParameterIndex index, ParameterInfo* info) const override;
    double getParameterValue(ParameterIndex index) override;
    void setParameterValue(ParameterIndex index, double value, MillisecondTime time) override;
    void setParameterNormalized(ParameterIndex index, double normalizedValue, MillisecondTime time) override;
    double convertToNormalizedParameterValue(ParameterIndex index, double value) const override;
    double convertFromNormalizedParameterValue(ParameterIndex index, double normalizedValue) const override;
    double constrainParameterValue(ParameterIndex index, double value) const override;

    void initialize(PatcherStateInterface&) override {}
    Index getNumMidiInputPorts() const override;
    Index getNumMidiOutputPorts() const override;
    Index getNumInputChannels() const override;
    Index getNumOutputChannels() const override;

    void* probe() override;

    void initializeEngine(EventHandler* handler);
    // A new patcher from the factory, installed; what setPatcher returns.
    bool createAndSetPatcher();
    bool setPatcher(UniquePatcher patcher);
    std::unique_ptr<ParameterEventInterface> createParameterInterface(ParameterInterfaceType type,
                                                                      EventHandler* handler);

    void process(const double* const* inputs, Index numInputs, double* const* outputs, Index numOutputs,
                 Index sampleCount, const MidiEventList* midiInput, MidiEventList* midiOutput);
    // Converted through the scratch channels, which are sized outside blocks
    // (prepareToProcess, prepareChannelScratch) and never here: a block longer
    // than they hold runs in consecutive pieces, each with the MIDI that falls
    // into it; channels beyond them are not read and are written as silence.
    void process(const float* const* inputs, Index numInputs, float* const* outputs, Index numOutputs,
                 Index sampleCount, const MidiEventList* midiInput, MidiEventList* midiOutput);

    MillisecondTime getCurrentTime() { return engine->getCurrentTime(); }
    // Prepares the engine and sizes the scratch channels for the patcher's
    // channels and maxBlockSize frames. With force, the patcher's objects start
    // afresh even when the rate and block size stay.
    bool prepareToProcess(double sampleRate, Index maxBlockSize, bool force = false);
    // Sizes the scratch channels for the host's blocks (channel count and
    // largest block, at most maxScratchFrames: longer blocks run in pieces),
    // when they differ from the engine's. Not while a block runs.
    void prepareChannelScratch(Index numChannels, Index maxFrames);
    // A host may announce any maximum up to INT_MAX; the scratch stays small.
    static constexpr Index maxScratchFrames = 16384;
    double getSampleRate() const { return engine->getPatcher()->getSampleRate(); }

    // Never waits for a block (see Engine::getPatcherState); never null.
    std::shared_ptr<PatcherState> getPatcherState();
    // Applied by the next prepared block; restored, when given, receives the
    // parameter values taken from the state (see Engine::restorePatcherState).
    bool setPatcherState(std::unique_ptr<PatcherStateInterface> state, ParameterValueSet* restored = nullptr);
    // The two halves of a restore (see Engine::readPatcherStateValues).
    ParameterValueSet readPatcherStateValues(PatcherStateInterface& state);
    void restoreParameterValues(const ParameterValueSet& values);
    void scheduleEvent(EventVariant event);
    // Applied at the start of the next block.
    void schedulePreset(std::unique_ptr<PatcherState> state);

    // Hands a block made with new[] to the data slot of that id. True: the engine
    // has it and gives it back through the callback. False (no slot of that id
    // and kind): the block is freed here.
    bool setExternalData(const char* id, std::unique_ptr<char[]> data, uint64_t sizeInBytes, DataType type,
                         DataReleaseCallback releaseCallback);
    const char* getExternalDataId(int32_t index) const;
    Index getNumExternalDataRefs() const;

    Engine& getEngine() { return *engine; }
    ParameterEventInterface& getParameterInterface() { return *parameterInterface; }

private:
    // Channels of doubles for the single-precision path, zero-filled.
    // Reallocated only when asked for another size, never on the audio thread.
    struct ChannelScratch
    {
        std::vector<std::vector<double>> channels;
        std::vector<double*> pointers;
        size_t frames = 0;

        void resize(size_t channelCount, size_t frameCount);
    };

    // Room for the MIDI of one piece of a block longer than the scratch.
    static constexpr size_t reservedPieceMidiEvents = 1024;

    void processPiece(const float* const* inputs, size_t inCount, float* const* outputs, size_t outCount, size_t offset,
                      size_t frames, const MidiEventList* midiInput, MidiEventList* midiOutput);

    PatcherFactory patcherFactory;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<ParameterEventInterface> parameterInterface;
    ChannelScratch inputScratch;
    ChannelScratch outputScratch;
    MidiEventList pieceMidi;
};

// The processor's framework adapter derives from this before the framework's
// audio processor base, so the engine and the patcher exist before that base
// is built.
class CoreObjectHolder
{
public:
    CoreObjectHolder(EventHandler* handler, PatcherFactory patcherFactory)
        : coreObject(handler, std::move(patcherFactory))
    {
    }

protected:
    CoreObject coreObject;
};

} // namespace Runtime
