// The plug-in's timing as a host sees it: the reported latency is where a click's direct sound
// peaks, and the bypass (set as a parameter, or by a host that calls processBlockBypassed) passes
// the input delayed by that latency, with a 30 ms linear cross-fade each way.
#include "ProcessorTestSupport.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

using qmvtest::makeProcessor;
using qmvtest::parameterById;

namespace
{

const auto* juceEnvironment = ::testing::AddGlobalTestEnvironment(new qmvtest::JuceEnvironment);

using Channels = std::vector<std::vector<double>>;

constexpr double pi = 3.14159265358979323846;

void useMonoInput(juce::AudioProcessor& processor)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(juce::AudioChannelSet::mono());
    layout.outputBuses.add(juce::AudioChannelSet::stereo());
    ASSERT_TRUE(processor.setBusesLayout(layout));
}

struct HostBlocks
{
    int length = 512;
    // Before the block starting at this sample (e.g. parameter changes).
    std::function<void(int64_t)> before = [](int64_t) {};
    // Whether the host's bypass is on for the block starting at this sample.
    std::function<bool(int64_t)> hostBypassed = [](int64_t) { return false; };
};

// Runs the input's channels through the processor in host blocks, as a host would: the input bus's
// channels carry the input, the others what the host's buffer held (noise here, which a mono input
// must overwrite).
Channels render(CustomAudioProcessor& processor, const Channels& input, const HostBlocks& blocks)
{
    const auto total = static_cast<int64_t>(input[0].size());
    const int inputChannels = processor.getTotalNumInputChannels();
    juce::AudioBuffer<float> buffer(2, blocks.length);
    juce::MidiBuffer midi;
    std::mt19937 random(7);
    std::uniform_real_distribution<double> garbage(-1.0, 1.0);
    Channels output(2, std::vector<double>(input[0].size(), 0.0));
    for (int64_t start = 0; start < total; start += blocks.length)
    {
        const int n = static_cast<int>(std::min<int64_t>(blocks.length, total - start));
        blocks.before(start);
        juce::AudioBuffer<float> block(buffer.getArrayOfWritePointers(), 2, n);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < n; ++i)
                block.setSample(c, i,
                                static_cast<float>(c < inputChannels ? input[static_cast<size_t>(c)][start + i]
                                                                      : garbage(random)));
        if (blocks.hostBypassed(start))
            processor.processBlockBypassed(block, midi);
        else
            processor.processBlock(block, midi);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < n; ++i)
                output[static_cast<size_t>(c)][static_cast<size_t>(start + i)] = block.getSample(c, i);
    }
    return output;
}

// Uniform noise of the given RMS, in values a float holds exactly.
Channels floatNoise(size_t length, double rms, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> sample(-rms * std::sqrt(3.0), rms * std::sqrt(3.0));
    Channels channels(2, std::vector<double>(length));
    for (auto& channel : channels)
        for (double& x : channel)
            x = static_cast<float>(sample(random));
    return channels;
}

// Index of the largest magnitude in [from, to).
int64_t largestAt(const std::vector<double>& x, int64_t from, int64_t to)
{
    int64_t best = from;
    for (int64_t i = from; i < to; ++i)
        if (std::fabs(x[static_cast<size_t>(i)]) > std::fabs(x[static_cast<size_t>(best)]))
            best = i;
    return best;
}

// Where the direct sound of a click of 0.25 on both inputs peaks, counted from the click, for
// the given settings; the first host block after the settling passes holds the click.
struct ClickResult
{
    int latency;
    int64_t peak;
};

ClickResult clickPeak(double rate, int hostBlock, float sphere, float contour)
{
    auto processor = makeProcessor();
    parameterById(*processor, "SPHERE").setValueNotifyingHost(sphere / 2.0f);
    parameterById(*processor, "CONTOUR").setValueNotifyingHost(contour / 2.0f);
    processor->prepareToPlay(rate, hostBlock);
    const int latency = processor->getLatencySamples();

    const int64_t clickAt = 37;
    const int64_t window = latency + static_cast<int64_t>(rate / 100.0);
    Channels input(2, std::vector<double>(static_cast<size_t>(clickAt + window + 1), 0.0));
    input[0][clickAt] = input[1][clickAt] = 0.25;
    HostBlocks blocks;
    blocks.length = hostBlock;
    const Channels output = render(*processor, input, blocks);
    return { latency, largestAt(output[0], clickAt, clickAt + window + 1) - clickAt };
}

} // namespace

TEST(PluginTiming, ReportedLatencyIsWhereAClicksDirectSoundPeaks)
{
    const double rates[] = { 44100.0, 48000.0, 88200.0, 96000.0, 192000.0 };
    const int hostBlocks[] = { 32, 64, 333, 512, 1024, 4096 };
    for (const double rate : rates)
    {
        int latencyAtRate = -1;
        for (const int block : hostBlocks)
        {
            SCOPED_TRACE(std::to_string(rate) + " Hz, blocks of " + std::to_string(block));
            const ClickResult result = clickPeak(rate, block, 1.0f, 1.0f);
            EXPECT_NEAR(static_cast<double>(result.peak), result.latency, 1.0);
            // The host's buffer plays no part in it.
            if (latencyAtRate < 0)
                latencyAtRate = result.latency;
            EXPECT_EQ(result.latency, latencyAtRate);
        }

        // Other settings place the front speakers elsewhere: their offset is shown, not held.
        struct Settings
        {
            float sphere;
            float contour;
        };
        for (const Settings other :
             { Settings { 0.0f, 1.0f }, Settings { 2.0f, 1.0f }, Settings { 1.0f, 0.0f }, Settings { 1.0f, 2.0f } })
        {
            const ClickResult result = clickPeak(rate, 512, other.sphere, other.contour);
            EXPECT_EQ(result.latency, latencyAtRate) << "the settings never change the latency";
            std::cout << "[ latency ] " << rate << " Hz: L = " << latencyAtRate << ", SPHERE "
                      << static_cast<int>(other.sphere) << " CONTOUR " << static_cast<int>(other.contour)
                      << " peaks at L " << (result.peak >= result.latency ? "+ " : "- ")
                      << std::abs(result.peak - result.latency) << std::endl;
        }
    }
}

namespace
{

enum class Bypass
{
    parameter, // "bypass" set as a parameter
    host       // processBlockBypassed, which sets "bypass"
};

struct BypassCase
{
    const char* name;
    Bypass bypass;
    bool mono;
};

} // namespace

// On at s1, off at s2 (block starts): before s1 the processed signal, from s1 a 30 ms linear
// cross-fade to the input delayed by L, then exactly that input; from s2 a 30 ms fade back, then
// exactly the processed signal again (the patch ran on through the bypass). A 1 kHz sine shows no
// click at either switch.
TEST(PluginTiming, BothWaysOfBypassingFadeToTheInputDelayedByTheLatency)
{
    const BypassCase cases[] = {
        { "parameter, stereo", Bypass::parameter, false },
        { "parameter, mono", Bypass::parameter, true },
        { "host, stereo", Bypass::host, false },
        { "host, mono", Bypass::host, true },
    };
    const double rate = 48000.0;
    const int hostBlock = 333;
    const auto fade = static_cast<int64_t>(0.030 * rate);
    const auto total = static_cast<int64_t>(2.0 * rate);
    const int64_t s1 = (static_cast<int64_t>(1.0 * rate) / hostBlock + 1) * hostBlock;
    const int64_t s2 = (static_cast<int64_t>(1.5 * rate) / hostBlock + 1) * hostBlock;

    Channels input(2, std::vector<double>(static_cast<size_t>(total)));
    for (int64_t i = 0; i < total; ++i)
    {
        const double phase = 2.0 * pi * 1000.0 * static_cast<double>(i) / rate;
        // Values a float holds exactly, so every path carries them unchanged.
        input[0][static_cast<size_t>(i)] = static_cast<float>(0.25 * std::sin(phase));
        input[1][static_cast<size_t>(i)] = static_cast<float>(0.2 * std::cos(phase + 0.3));
    }

    for (const BypassCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto run = [&](bool withBypass, int& latency) {
            auto processor = makeProcessor();
            if (c.mono)
                useMonoInput(*processor);
            processor->prepareToPlay(rate, hostBlock);
            latency = processor->getLatencySamples();
            HostBlocks blocks;
            blocks.length = hostBlock;
            if (withBypass && c.bypass == Bypass::parameter)
            {
                auto& bypass = parameterById(*processor, "bypass");
                blocks.before = [&bypass, s1, s2](int64_t start) {
                    if (start == s1 || start == s2)
                        bypass.setValueNotifyingHost(start == s1 ? 1.0f : 0.0f);
                };
            }
            if (withBypass && c.bypass == Bypass::host)
                blocks.hostBypassed = [s1, s2](int64_t start) { return start >= s1 && start < s2; };
            const Channels output = render(*processor, input, blocks);
            EXPECT_EQ(processor->getLatencySamples(), latency) << "the bypass never changes the latency";
            return output;
        };
        int latency = 0;
        const Channels processed = run(false, latency);
        const Channels output = run(true, latency);
        ASSERT_GT(latency, 0);

        for (size_t ch = 0; ch < 2; ++ch)
        {
            SCOPED_TRACE("channel " + std::to_string(ch));
            const std::vector<double>& in = input[c.mono ? 0 : ch];
            auto delayed = [&](int64_t t) { return t >= latency ? in[static_cast<size_t>(t - latency)] : 0.0; };
            const std::vector<double>& p = processed[ch];
            const std::vector<double>& y = output[ch];
            const auto at = [](const std::vector<double>& x, int64_t t) { return x[static_cast<size_t>(t)]; };

            for (int64_t t = 0; t < s1; ++t)
                ASSERT_EQ(at(y, t), at(p, t)) << t;
            for (int64_t t = s1; t < s1 + fade; ++t)
            {
                const double x = static_cast<double>(t - s1) / static_cast<double>(fade);
                ASSERT_NEAR(at(y, t), (1.0 - x) * at(p, t) + x * delayed(t), 1e-6) << t;
            }
            for (int64_t t = s1 + fade; t < s2; ++t)
                ASSERT_EQ(at(y, t), delayed(t)) << t;
            for (int64_t t = s2; t < s2 + fade; ++t)
            {
                const double x = static_cast<double>(t - s2) / static_cast<double>(fade);
                ASSERT_NEAR(at(y, t), (1.0 - x) * delayed(t) + x * at(p, t), 1e-6) << t;
            }
            for (int64_t t = s2 + fade; t < total; ++t)
                ASSERT_EQ(at(y, t), at(p, t)) << t;
            // The fade is over exactly 30 ms after the switch, not earlier.
            EXPECT_NE(at(y, s1 + fade - 1), delayed(s1 + fade - 1));
            EXPECT_NE(at(y, s2 + fade - 1), at(p, s2 + fade - 1));

            // Second differences: around each switch no larger than 1.5 times the steady
            // signal's, processed (before s1) or bypassed (between the fades).
            auto largestSecondDifference = [&](int64_t from, int64_t to) {
                double largest = 0.0;
                for (int64_t t = from; t < to; ++t)
                    largest = std::max(largest, std::fabs(at(y, t + 1) - 2.0 * at(y, t) + at(y, t - 1)));
                return largest;
            };
            const auto margin = static_cast<int64_t>(0.02 * rate);
            const double steady = std::max(largestSecondDifference(s1 - 10 * margin, s1 - margin),
                                           largestSecondDifference(s1 + fade + margin, s2 - margin));
            ASSERT_GT(steady, 0.0);
            const double on = largestSecondDifference(s1 - margin, s1 + fade + margin);
            const double off = largestSecondDifference(s2 - margin, s2 + fade + margin);
            EXPECT_LE(on, 1.5 * steady) << "switching on";
            EXPECT_LE(off, 1.5 * steady) << "switching off";
            std::cout << "[ bypass ] " << c.name << ", channel " << ch << ": second difference around the switch "
                      << on / steady << " (on) and " << off / steady << " (off) of the steady signal's" << std::endl;
        }
    }
}

// A host that starts playback bypassed hears the delayed input from the first sample: no fade
// from a processed signal nobody heard, whether its bypass switch ("bypass") was on before the
// preparation, comes with the first block, or the first block is a bypassed one. At a rate without
// an HRIR set (the patch is silent there) the latency is the limiter's 3 ms look-ahead alone.
TEST(PluginTiming, BypassedFromTheStartPassesTheDelayedInputAtOnce)
{
    enum class Start
    {
        beforePreparation,
        withTheFirstBlock, // set on the audio thread just before it, as the VST3 wrapper does
        hostBypassedBlock  // processBlockBypassed
    };
    struct Case
    {
        double rate;
        bool mono;
        Start start;
    };
    for (const Case c :
         { Case { 44100.0, false, Start::beforePreparation }, Case { 44100.0, true, Start::beforePreparation },
           Case { 32000.0, false, Start::beforePreparation }, Case { 44100.0, false, Start::withTheFirstBlock },
           Case { 32000.0, true, Start::withTheFirstBlock }, Case { 44100.0, true, Start::hostBypassedBlock },
           Case { 32000.0, false, Start::hostBypassedBlock } })
    {
        SCOPED_TRACE(std::to_string(c.rate) + (c.mono ? " Hz, mono, " : " Hz, stereo, ")
                     + std::to_string(static_cast<int>(c.start)));
        auto processor = makeProcessor();
        if (c.mono)
            useMonoInput(*processor);
        ASSERT_EQ(processor->getBypassParameter(), &parameterById(*processor, "bypass"));
        if (c.start == Start::beforePreparation)
            processor->getBypassParameter()->setValueNotifyingHost(1.0f);
        processor->prepareToPlay(c.rate, 256);
        const int latency = processor->getLatencySamples();
        if (c.rate == 32000.0)
        {
            EXPECT_EQ(latency, 96);
        }
        const Channels input = floatNoise(8192, 0.1, 3);
        HostBlocks blocks;
        blocks.length = 256;
        if (c.start == Start::withTheFirstBlock)
            blocks.before = [&](int64_t start) {
                if (start == 0)
                    processor->getBypassParameter()->setValue(1.0f);
            };
        if (c.start == Start::hostBypassedBlock)
            blocks.hostBypassed = [](int64_t) { return true; };
        const Channels output = render(*processor, input, blocks);
        for (size_t ch = 0; ch < 2; ++ch)
            for (size_t t = 0; t < output[ch].size(); ++t)
                ASSERT_EQ(output[ch][t], t >= static_cast<size_t>(latency)
                                             ? input[c.mono ? 0 : ch][t - static_cast<size_t>(latency)]
                                             : 0.0)
                    << ch << " " << t;
    }
}

// The host hears of the latency when it changes (a new rate), not on every prepare.
TEST(PluginTiming, TheHostIsToldOfTheLatencyOnlyWhenItChanges)
{
    struct LatencyChanges : juce::AudioProcessorListener
    {
        int count = 0;
        void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}
        void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) override
        {
            count += details.latencyChanged ? 1 : 0;
        }
    } changes;
    auto processor = makeProcessor();
    processor->juce::AudioProcessor::addListener(&changes);
    processor->prepareToPlay(48000.0, 512);
    EXPECT_EQ(changes.count, 1);
    const int latency = processor->getLatencySamples();
    for (const int block : { 64, 4096, 512 })
        processor->prepareToPlay(48000.0, block);
    EXPECT_EQ(changes.count, 1);
    EXPECT_EQ(processor->getLatencySamples(), latency);
    processor->prepareToPlay(96000.0, 512);
    EXPECT_EQ(changes.count, 2);
    processor->juce::AudioProcessor::removeListener(&changes);
}
