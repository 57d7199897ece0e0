#pragma once

#include "plugin/CustomAudioProcessor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>

namespace juce::detail
{
// The framework's own step of its message loop (what its plug-in wrappers call on Linux).
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce::detail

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

// What the message the processor's wake-up posts does on the message thread.
inline void drainToHost(CustomAudioProcessor& processor)
{
    processor.drainEventsToHost();
}

// The message loop, this thread being the message thread.
inline bool dispatchOneMessage()
{
    return juce::detail::dispatchNextMessageOnSystemQueue(true);
}

// Runs the message loop for this long; how many messages it dispatched.
inline int runMessageLoopFor(std::chrono::milliseconds duration)
{
    int dispatched = 0;
    const auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until)
    {
        if (dispatchOneMessage())
            ++dispatched;
        else
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return dispatched;
}

// Runs the message loop until the condition holds; false when the time-out came first.
inline bool runMessageLoopUntil(const std::function<bool()>& condition,
                                std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        if (!dispatchOneMessage())
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// Back in its loop, the message thread runs what is pending, and what that posts.
inline void runPendingMessages()
{
    for (int i = 0; i < 10000 && dispatchOneMessage(); ++i)
    {
    }
}

} // namespace qmvtest
