#pragma once

#include "engine/CoreObject.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <unordered_map>

namespace Runtime
{

// Told of each value a host parameter hands to the engine, on the thread that set it (the audio
// thread too: no lock, allocation or system call there).
class ParameterValueListener
{
public:
    virtual void parameterValueQueued() noexcept = 0;

protected:
    ~ParameterValueListener() = default;
};

// "hashed_0x" and the eight lowercase hex digits of hashString(paramId).
juce::ParameterID hostParameterId(const char* paramId, int versionHint);

// A host parameter that forwards every value to the core object; the value lives in the
// processor's parameter interface, not here. A stepped parameter takes, at the set, the step the
// plug-in applies for the value it is given (the core object's conversions and rounding), so that
// what it reports, the text of it, what a save holds and what the next block applies are one step.
// The host is not told the step of a value it gave between steps: it keeps what it gave, as with
// the framework's own stepped parameters.
// Threads: setValue and getValue from any thread (the interface queues without blocking);
// the rest on the message thread.
class FloatParameter : public juce::RangedAudioParameter
{
public:
    FloatParameter(CoreObject& coreObject, ParameterIndex index, const ParameterInfo& info, int versionHint,
                   bool automatable);

    // What the next block applies, as far as the host's sets go: the latest of them until the engine
    // reports applying it, else the engine's value (a MIDI controller's, a restore's).
    float getValue() const override;
    // Queues the step of the value to the engine unless it is the current one, or the value is not
    // a number, and then tells the listener.
    void setValue(float newValue) override;
    // The normalised value of the step the plug-in applies for this value (the value itself for a
    // parameter without steps).
    float stepOf(float value) const;
    // Set once, before the host sees the parameter.
    void setValueListener(ParameterValueListener* listener) noexcept { valueListener = listener; }
    float getDefaultValue() const override { return defaultValue; }
    juce::String getName(int maximumStringLength) const override;
    juce::String getLabel() const override { return label; }
    juce::String getText(float normalisedValue, int maximumStringLength) const override;
    float getValueForText(const juce::String& text) const override;
    // A parameter with steps is stepped for the host too (the VST3 wrapper reports a step count
    // only for discrete parameters); a two-step one is a switch.
    bool isDiscrete() const override { return range.interval > 0.0f; }
    bool isBoolean() const override { return isDiscrete() && getNumSteps() == 2; }
    bool isAutomatable() const override { return automatable; }
    // The engine's id ("SPHERE"): what the format layers identify the parameter by.
    juce::String getParameterID() const override;
    const juce::NormalisableRange<float>& getNormalisableRange() const override { return range; }

    ParameterIndex getEngineIndex() const noexcept { return index; }

protected:
    ParameterIndex index;
    CoreObject& coreObject;
    juce::String label;
    juce::String displayName;
    float defaultValue;
    juce::NormalisableRange<float> range;
    bool automatable;
    ParameterValueListener* valueListener = nullptr;
};

// A parameter with named values ("0", "1", "2").
class EnumParameter : public FloatParameter
{
public:
    EnumParameter(CoreObject& coreObject, ParameterIndex index, const ParameterInfo& info, int versionHint,
                  bool automatable);

    juce::String getText(float normalisedValue, int maximumStringLength) const override;
    // Named values are a choice, even two of them.
    bool isBoolean() const override { return false; }

private:
    juce::StringArray valueNames;
};

// Makes the host parameters from the engine's parameter information and the "meta" objects of
// the patcher description. Lives only while the processor is being built.
class JuceAudioParameterFactory
{
public:
    explicit JuceAudioParameterFactory(const nlohmann::json& description);
    virtual ~JuceAudioParameterFactory() = default;

    // Null for a parameter the engine marks invisible.
    std::unique_ptr<FloatParameter> makeParameterForIndex(CoreObject& coreObject, ParameterIndex index);

    virtual std::unique_ptr<FloatParameter> createParameter(CoreObject& coreObject, ParameterIndex index,
                                                            const ParameterInfo& info, int versionHint,
                                                            const nlohmann::json& meta);
    virtual std::unique_ptr<FloatParameter> createEnumParameter(CoreObject& coreObject, ParameterIndex index,
                                                                const ParameterInfo& info, int versionHint,
                                                                const nlohmann::json& meta);
    virtual std::unique_ptr<FloatParameter> createFloatParameter(CoreObject& coreObject, ParameterIndex index,
                                                                 const ParameterInfo& info, int versionHint,
                                                                 const nlohmann::json& meta);

private:
    const nlohmann::json& description;
    std::unordered_map<size_t, nlohmann::json> metaByIndex;
};

} // namespace Runtime
