#pragma once

#include "plugin/CustomAudioProcessor.h"
#include "support/MessageLoop.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace qmvtest
{

// One message manager for the whole test program (the processor's wake-up posts its drains to it);
// no window is ever opened, so no display is needed.
class JuceEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override { juce.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
};

inline std::unique_ptr<CustomAudioProcessor> makeProcessor()
{
    return std::unique_ptr<CustomAudioProcessor>(static_cast<CustomAudioProcessor*>(createDefaultProcessor()));
}

inline juce::RangedAudioParameter& parameterById(juce::AudioProcessor& processor, const juce::String& id)
{
    for (auto* parameter : processor.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(parameter);
            ranged && ranged->getParameterID() == id)
            return *ranged;
    throw std::runtime_error("no parameter " + id.toStdString());
}

// Runs blocks of a stereo test signal (a sine per channel) and reports whether every sample was finite.
inline bool runBlocks(juce::AudioProcessor& processor, int blockSize, int count, float amplitude = 0.5f)
{
    juce::AudioBuffer<float> buffer(2, blockSize);
    juce::MidiBuffer midi;
    bool finite = true;
    for (int b = 0; b < count; ++b)
    {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < blockSize; ++i)
                buffer.setSample(c, i, amplitude * std::sin(0.05f * static_cast<float>(b * blockSize + i) * (c + 1)));
        processor.processBlock(buffer, midi);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < blockSize; ++i)
                finite = finite && std::isfinite(buffer.getSample(c, i));
    }
    return finite;
}

// The patcher's value of each parameter, by id, in the state the processor saves now.
inline std::map<std::string, double> savedParameterValues(juce::AudioProcessor& processor)
{
    juce::MemoryBlock blob;
    processor.getStateInformation(blob);
    const auto outer = nlohmann::json::parse(static_cast<const char*>(blob.getData()));
    const auto patcher = nlohmann::json::parse(outer.at("patcher").get<std::string>());
    std::map<std::string, double> values;
    for (auto* parameter : processor.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(parameter))
        {
            const auto id = ranged->getParameterID().toStdString();
            values[id] = patcher.at(id).at("value").get<double>();
        }
    return values;
}

// What the message the processor's wake-up posts does on the message thread.
inline void drainToHost(CustomAudioProcessor& processor)
{
    processor.drainEventsToHost();
}

} // namespace qmvtest
