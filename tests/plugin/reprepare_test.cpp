// A new preparation after playback: the settling passes run silence, so nothing played before
// comes back, and the plug-in then sounds as a fresh one given the same state before its first
// preparation, whatever the host's maximum block. Values set between a preparation and its first
// block wait for that block.
#include "ProcessorTestSupport.h"

#include <chrono>
#include <functional>
#include <limits>
#include <random>
#include <thread>

using qmvtest::makeProcessor;
using qmvtest::parameterById;
using qmvtest::runPendingMessages;

namespace
{

const auto* juceEnvironment = ::testing::AddGlobalTestEnvironment(new qmvtest::JuceEnvironment);

// Two channels: `silent` samples of silence, then noise of RMS 0.1.
juce::AudioBuffer<float> silenceThenNoise(int silent, int length, unsigned seed)
{
    juce::AudioBuffer<float> signal(2, length);
    signal.clear();
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> sample(-0.173f, 0.173f);
    for (int c = 0; c < 2; ++c)
        for (int i = silent; i < length; ++i)
            signal.setSample(c, i, sample(random));
    return signal;
}

// The processor's output for the signal, in blocks of at most `block` samples.
juce::AudioBuffer<float> run(CustomAudioProcessor& processor, const juce::AudioBuffer<float>& signal, int block)
{
    juce::AudioBuffer<float> output(signal);
    juce::MidiBuffer midi;
    for (int start = 0; start < output.getNumSamples(); start += block)
    {
        const int n = std::min(block, output.getNumSamples() - start);
        juce::AudioBuffer<float> view(output.getArrayOfWritePointers(), 2, start, n);
        processor.processBlock(view, midi);
    }
    return output;
}

float largestMagnitude(const juce::AudioBuffer<float>& buffer, int from, int to)
{
    float largest = 0.0f;
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = from; i < to; ++i)
            largest = std::max(largest, std::abs(buffer.getSample(c, i)));
    return largest;
}

float largestDifference(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    float largest = 0.0f;
    for (int c = 0; c < a.getNumChannels(); ++c)
        for (int i = 0; i < a.getNumSamples(); ++i)
            largest = std::max(largest, std::abs(a.getSample(c, i) - b.getSample(c, i)));
    return largest;
}

} // namespace

TEST(ProcessorPreparation, ANewPreparationAfterPlaybackRecyclesNothingAndSoundsAsAFreshInstance)
{
    struct Case
    {
        double rate;
        int block;
        bool release;
    };
    const Case cases[] = {
        { 48000.0, 128, false }, { 48000.0, 128, true }, { 48000.0, 4096, false },
        { 96000.0, 512, false }, { 96000.0, 512, true }, { 44100.0, 1024, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.rate) + " Hz, " + juce::String(c.block) + (c.release ? ", released" : ""));
        auto played = makeProcessor();
        played->prepareToPlay(48000.0, 512);
        parameterById(*played, "SPHERE").setValueNotifyingHost(1.0f);
        parameterById(*played, "CONTOUR").setValueNotifyingHost(0.0f);
        run(*played, silenceThenNoise(0, 48000, 1), 512);
        juce::MemoryBlock state;
        played->getStateInformation(state);

        if (c.release)
            played->releaseResources();
        played->prepareToPlay(c.rate, c.block);

        auto fresh = makeProcessor();
        fresh->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
        fresh->prepareToPlay(c.rate, c.block);

        const int silent = static_cast<int>(c.rate / 2);
        const auto signal = silenceThenNoise(silent, silent * 2, 2);
        const auto output = run(*played, signal, c.block);
        const float leftOver = largestMagnitude(output, 0, silent);
        const float difference = largestDifference(output, run(*fresh, signal, c.block));
        std::printf("%g Hz, %d%s: %g after silence, %g from a fresh instance\n", c.rate, c.block,
                    c.release ? ", released" : "", static_cast<double>(leftOver), static_cast<double>(difference));
        EXPECT_LE(leftOver, 1e-6f) << "silence in, silence out: nothing recycled";
        EXPECT_LE(difference, 1e-6f);
        EXPECT_GT(largestMagnitude(output, silent, silent * 2), 0.01f);
    }
}

// Up to the largest maximum a host can announce: nothing is sized by it beyond a bound, and the
// blocks sound as in an instance prepared for 512.
TEST(ProcessorPreparation, AHostMaximumAboveTheRateSettlesAsTheUsualOne)
{
    const auto signal = silenceThenNoise(0, 24000, 3);
    for (const int maximum : { 96000, std::numeric_limits<int>::max() })
    {
        SCOPED_TRACE(maximum);
        auto large = makeProcessor();
        large->prepareToPlay(48000.0, maximum);
        auto usual = makeProcessor();
        usual->prepareToPlay(48000.0, 512);
        EXPECT_EQ(large->getLatencySamples(), usual->getLatencySamples());
        for (const int block : { 512, 4800, 24000 })
        {
            SCOPED_TRACE(block);
            EXPECT_LE(largestDifference(run(*large, signal, block), run(*usual, signal, block)), 1e-6f);
        }
    }
}

// The engine's clock tells the settles apart: each moves it on by the same second of silence.
// Sets between a preparation and its first block cost no thread a settle, from whichever thread
// they come: the message thread's loop runs no settle for them and the clock stays. An offline
// render's first block settles them once, itself, and sounds as the state restored then; a first
// block in real time lands them at its start (no settle).
TEST(ProcessorPreparation, ValuesSetBeforeTheFirstBlockWaitForItAndOnlyAnOfflineOneSettlesThem)
{
    const auto setSettings = [](CustomAudioProcessor& processor) {
        parameterById(processor, "SPHERE").setValueNotifyingHost(0.0f);
        parameterById(processor, "CONTOUR").setValueNotifyingHost(1.0f);
        parameterById(processor, "bypass").setValueNotifyingHost(1.0f);
    };
    const auto signal = silenceThenNoise(0, 9600, 4);
    const auto restoredOutput = [&] {
        auto source = makeProcessor();
        setSettings(*source);
        juce::MemoryBlock state;
        source->getStateInformation(state);
        auto restored = makeProcessor();
        restored->prepareToPlay(48000.0, 512);
        restored->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
        return run(*restored, signal, 512);
    }();

    for (const bool offline : { true, false })
        for (const bool fromAHostThread : { false, true })
        {
            SCOPED_TRACE(std::string(offline ? "offline" : "real time") + (fromAHostThread ? ", host thread" : ""));
            auto processor = makeProcessor();
            processor->setNonRealtime(offline);
            auto& core = processor->getCoreObject();
            processor->prepareToPlay(48000.0, 512);
            const double settle = core.getCurrentTime();
            ASSERT_GT(settle, 0.0);

            if (fromAHostThread)
                std::thread([&] { setSettings(*processor); }).join();
            else
                setSettings(*processor);
            runPendingMessages();
            EXPECT_EQ(core.getCurrentTime(), settle) << "settled before the first block";

            const auto output = run(*processor, signal, 512);
            const double blocks = 1000.0 * signal.getNumSamples() / 48000.0;
            EXPECT_NEAR(core.getCurrentTime(), (offline ? 2.0 * settle : settle) + blocks, 1e-6);
            if (offline)
            {
                EXPECT_LE(largestDifference(output, restoredOutput), 1e-7f);
            }
        }
}
