/*
 * Turns the engine's parameter descriptions into JUCE host parameters and carries values between
 * the host and the core object. The factory first indexes the "meta" objects of the JSON
 * description by parameter index; makeParameterForIndex then joins that entry with the engine's
 * own information and picks a float or an enum parameter. The parameters cache text, range and
 * default at construction but ask the core object for the current value, so there is no second
 * copy to keep in step. Host values are normalised, and the core object does the conversions to
 * and from plain ones.
 */
#include "plugin/JuceParameters.h"

#include "engine/Platform.h"

#include <cmath>
#include <iostream>

namespace Runtime
{

juce::ParameterID hostParameterId(const char* paramId, int versionHint)
{
    // The cast to unsigned 32 bits comes before the widening, so a hash with its top bit set is
    // not sign-extended to sixteen digits. The padding keeps short ones at eight: 0x1a2b becomes
    // "hashed_0x00001a2b".
    const auto hash = static_cast<uint32_t>(hashString(paramId));
    return { "hashed_0x" + juce::String::toHexString(static_cast<juce::int64>(hash)).paddedLeft('0', 8), versionHint };
}

namespace
{

juce::NormalisableRange<float> rangeOf(const ParameterInfo& info)
{
    juce::NormalisableRange<float> range;
    range.start = static_cast<float>(info.minimum);
    range.end = static_cast<float>(info.maximum);
    // The interval is what isDiscrete() tests, so zero means continuous. With an interval of 1 the
    // framework counts end - start + 1 steps: a range of 0..2 has three.
    range.interval = info.steps > 0 ? 1.0f : 0.0f;
    range.skew = 1.0f;
    return range;
}

// Only a real JSON boolean can switch automation off: a null meta, a missing key or a value such
// as 0 or "false" leaves the parameter automatable.
bool readAutomateFlag(const nlohmann::json& meta)
{
    if (meta.is_object())
    {
        const auto found = meta.find("automate");
        if (found != meta.end() && found->is_boolean())
            return found->get<bool>();
    }
    return true;
}

} // namespace

// The display name falls back to the engine's id when it is null or empty. The default is stored
// normalised, as the host expects it, while the range keeps plain units.
FloatParameter::FloatParameter(CoreObject& coreObject, ParameterIndex index, const ParameterInfo& info, int versionHint,
                               bool automatable)
    : juce::RangedAudioParameter(hostParameterId(coreObject.getParameterId(index), versionHint),
                                 coreObject.getParameterName(index),
                                 juce::AudioProcessorParameterWithIDAttributes().withAutomatable(true)),
      index(index), coreObject(coreObject),
      label(info.unit != nullptr ? juce::String::fromUTF8(info.unit) : juce::String()),
      displayName(info.displayName != nullptr && *info.displayName != '\0'
                      ? juce::String::fromUTF8(info.displayName)
                      : juce::String(coreObject.getParameterId(index))),
      defaultValue(static_cast<float>(coreObject.convertToNormalizedParameterValue(index, info.initialValue))),
      range(rangeOf(info)), automatable(automatable)
{
}

float FloatParameter::getValue() const
{
    return static_cast<float>(coreObject.getParameterNormalized(index));
}

void FloatParameter::setValue(float newValue)
{
    // A host's value that is not a number carries no setting: it changes nothing (the engine
    // would read it as the lowest value and start a settings change).
    if (std::isnan(newValue))
        return;
    const float step = stepOf(newValue);
    // The comparison is made after stepping, so a different host value that lands on the current
    // step neither queues a change nor wakes the listener.
    if (step == getValue())
        return;
    // Queue first, notify second: a listener that reacts at once then finds the value already
    // handed over.
    coreObject.setParameterNormalized(index, step, 0.0);
    if (valueListener != nullptr)
        valueListener->parameterValueQueued();
}

float FloatParameter::stepOf(float value) const
{
    if (!isDiscrete())
        return value;
    // The rounding happens in plain units, between two conversions. If 0..2 maps linearly and
    // rounds to the nearest step, 0.6 becomes 1.2, then 1, then 0.5.
    const double plain =
        coreObject.constrainParameterValue(index, coreObject.convertFromNormalizedParameterValue(index, value));
    return static_cast<float>(coreObject.convertToNormalizedParameterValue(index, plain));
}

juce::String FloatParameter::getName(int maximumStringLength) const
{
    return displayName.substring(0, maximumStringLength);
}

juce::String FloatParameter::getText(float normalisedValue, int) const
{
    // The text is the plain value with two decimals; the unit is left out because the host gets it
    // from getLabel().
    const auto plain = static_cast<float>(coreObject.convertFromNormalizedParameterValue(index, normalisedValue));
    return juce::String(plain, 2);
}

float FloatParameter::getValueForText(const juce::String& text) const
{
    // Typed values are plain values; the framework expects a normalised one.
    return static_cast<float>(coreObject.convertToNormalizedParameterValue(index, text.getDoubleValue()));
}

juce::String FloatParameter::getParameterID() const
{
    // Differs from the hashed id given to the base constructor, which stays in the base class's
    // paramID.
    return coreObject.getParameterId(index);
}

EnumParameter::EnumParameter(CoreObject& coreObject, ParameterIndex index, const ParameterInfo& info, int versionHint,
                             bool automatable)
    : FloatParameter(coreObject, index, info, versionHint, automatable)
{
    // The name at position i belongs to plain value i, so enumValues must hold at least info.steps
    // entries. A null table leaves the list empty.
    for (int32_t i = 0; i < info.steps && info.enumValues != nullptr; ++i)
        valueNames.add(juce::String::fromUTF8(info.enumValues[i]));
}

juce::String EnumParameter::getText(float normalisedValue, int maximumStringLength) const
{
    const double plain = coreObject.convertFromNormalizedParameterValue(index, normalisedValue);
    // Conversion can land just beside a whole number, so 1.98 must round to 2 and not truncate to
    // 1. An index outside the names gives an empty text.
    const auto k = static_cast<long>(std::nearbyint(plain));
    if (k < 0 || k >= valueNames.size())
        return {};
    return valueNames[static_cast<int>(k)].substring(0, maximumStringLength);
}

JuceAudioParameterFactory::JuceAudioParameterFactory(const nlohmann::json& description) : description(description)
{
    try
    {
        if (!description.is_object())
            return;
        const auto parameters = description.find("parameters");
        if (parameters == description.end() || !parameters->is_array())
            return;
        for (const auto& entry : *parameters)
        {
            if (!entry.is_object())
                continue;
            const auto indexMember = entry.find("index");
            const auto metaMember = entry.find("meta");
            // A malformed entry is skipped on its own, so the rest still count. If two entries
            // share an index, the later one wins.
            if (indexMember == entry.end() || !indexMember->is_number() || metaMember == entry.end()
                || !metaMember->is_object())
                continue;
            metaByIndex[indexMember->get<size_t>()] = *metaMember;
        }
    }
    catch (const std::exception& e)
    {
        // Entries stored before the exception stay usable, and parameters without one fall back to
        // the defaults.
        std::cerr << "exception reading parameters json " << e.what() << std::endl;
    }
}

std::unique_ptr<FloatParameter> JuceAudioParameterFactory::makeParameterForIndex(CoreObject& coreObject,
                                                                                 ParameterIndex index)
{
    ParameterInfo info;
    coreObject.getParameterInfo(index, &info);
    if (!info.visible)
        return nullptr;

    // A static null value gives the reference below something lasting to bind to without copying.
    // Not being an object, it yields version hint 1 and automatable.
    static const nlohmann::json noMeta;
    const auto found = metaByIndex.find(static_cast<size_t>(index));
    const nlohmann::json& meta = found != metaByIndex.end() ? found->second : noMeta;
    int versionHint = 1;
    if (meta.is_object())
    {
        const auto hint = meta.find("versionhint");
        if (hint != meta.end() && hint->is_number())
            versionHint = static_cast<int>(hint->get<double>());
    }
    return createParameter(coreObject, index, info, versionHint, meta);
}

std::unique_ptr<FloatParameter> JuceAudioParameterFactory::createParameter(CoreObject& coreObject, ParameterIndex index,
                                                                           const ParameterInfo& info, int versionHint,
                                                                           const nlohmann::json& meta)
{
    // Both names and steps are needed for an enum. A stepped parameter without names becomes a
    // FloatParameter, which is still discrete through its range.
    if (info.enumValues != nullptr && info.steps > 0)
        return createEnumParameter(coreObject, index, info, versionHint, meta);
    return createFloatParameter(coreObject, index, info, versionHint, meta);
}

std::unique_ptr<FloatParameter>
JuceAudioParameterFactory::createEnumParameter(CoreObject& coreObject, ParameterIndex index, const ParameterInfo& info,
                                               int versionHint, const nlohmann::json& meta)
{
    return std::make_unique<EnumParameter>(coreObject, index, info, versionHint, readAutomateFlag(meta));
}

std::unique_ptr<FloatParameter>
JuceAudioParameterFactory::createFloatParameter(CoreObject& coreObject, ParameterIndex index, const ParameterInfo& info,
                                                int versionHint, const nlohmann::json& meta)
{
    return std::make_unique<FloatParameter>(coreObject, index, info, versionHint, readAutomateFlag(meta));
}

} // namespace Runtime
