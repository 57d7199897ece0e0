#include "ProcessorTestSupport.h"

#include "plugin/EventWakeUp.h"
#include "support/HeapCount.h"

using qmvtest::makeProcessor;
using qmvtest::parameterById;

namespace
{

const auto* juceEnvironment = ::testing::AddGlobalTestEnvironment(new qmvtest::JuceEnvironment);

} // namespace

TEST(ProcessorBlocks, AnyBlockSizeAtEverySupportedRateGivesFiniteSound)
{
    const double rates[] = { 44100.0, 48000.0, 88200.0, 96000.0, 192000.0 };
    const int hostBlocks[] = { 1, 13, 4096 };
    for (const double rate : rates)
    {
        auto processor = makeProcessor();
        processor->prepareToPlay(rate, 512);
        for (const int block : hostBlocks)
        {
            const int count = std::max(1, 8192 / block);
            EXPECT_TRUE(qmvtest::runBlocks(*processor, block, std::min(count, 600))) << rate << " " << block;
        }
        // A signal in gives a signal out (the reverb and the renderer run at this rate).
        juce::AudioBuffer<float> buffer(2, 4096);
        buffer.clear();
        buffer.setSample(0, 0, 1.0f);
        buffer.setSample(1, 0, 1.0f);
        juce::MidiBuffer midi;
        processor->processBlock(buffer, midi);
        EXPECT_GT(buffer.getMagnitude(0, 4096), 1e-4f) << rate;
    }
}

TEST(ProcessorBlocks, MonoInputFeedsBothInputs)
{
    auto processor = makeProcessor();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(juce::AudioChannelSet::mono());
    layout.outputBuses.add(juce::AudioChannelSet::stereo());
    ASSERT_TRUE(processor->setBusesLayout(layout));
    processor->prepareToPlay(48000.0, 256);
    parameterById(*processor, "bypass").setValueNotifyingHost(1.0f);
    qmvtest::runBlocks(*processor, 256, 200);

    // Bypassed, the output is the input: with a mono input both sides carry the same signal.
    juce::AudioBuffer<float> buffer(2, 256);
    juce::MidiBuffer midi;
    for (int i = 0; i < 256; ++i)
    {
        buffer.setSample(0, i, 0.25f * std::sin(0.1f * static_cast<float>(i)));
        buffer.setSample(1, i, 0.0f);
    }
    processor->processBlock(buffer, midi);
    for (int i = 0; i < 256; ++i)
        ASSERT_FLOAT_EQ(buffer.getSample(0, i), buffer.getSample(1, i)) << i;
    EXPECT_GT(buffer.getMagnitude(1, 0, 256), 0.1f);
}

TEST(ProcessorBlocks, BypassPassesTheDelayedInputAndProcessingChangesIt)
{
    auto processor = makeProcessor();
    processor->prepareToPlay(48000.0, 512);
    const int latency = processor->getLatencySamples();
    auto inputAt = [](int channel, int t) {
        return t < 0 ? 0.0f : 0.3f * std::sin(0.02f * static_cast<float>(t) * static_cast<float>(channel + 1));
    };
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;

    // The largest difference of the last block from the input, as heard and as delayed by the latency.
    int start = 0;
    auto largestDifferences = [&](int blocks) {
        std::pair<float, float> differences;
        for (int b = 0; b < blocks; ++b, start += 512)
        {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 512; ++i)
                    buffer.setSample(c, i, inputAt(c, start + i));
            processor->processBlock(buffer, midi);
            differences = {};
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 512; ++i)
                {
                    const float y = buffer.getSample(c, i);
                    differences.first = std::max(differences.first, std::abs(y - inputAt(c, start + i)));
                    differences.second = std::max(differences.second, std::abs(y - inputAt(c, start + i - latency)));
                }
        }
        return differences;
    };

    EXPECT_GT(largestDifferences(20).second, 0.01f);
    parameterById(*processor, "bypass").setValueNotifyingHost(1.0f);
    const auto bypassed = largestDifferences(100);
    EXPECT_EQ(bypassed.second, 0.0f) << "after the cross-fade the output is the input, as late as the processed signal";
    EXPECT_GT(bypassed.first, 0.01f);
}

// Double precision is not offered. A caller that hands over 64-bit blocks all the same (plain
// and bypassed, with a control change for SPHERE) gets silence and no MIDI back, and the patch
// never sees them: the float blocks after them sound exactly like those of an instance that had none.
TEST(ProcessorBlocks, DoubleBlocksAreRefusedWithSilenceAndLeaveThePatchAlone)
{
    auto processor = makeProcessor();
    auto reference = makeProcessor();
    EXPECT_FALSE(processor->supportsDoublePrecisionProcessing());
    processor->prepareToPlay(48000.0, 512);
    reference->prepareToPlay(48000.0, 512);

    int start = 0;
    auto floatBlocks = [&](int blocks) {
        float largestDifference = 0.0f;
        juce::AudioBuffer<float> heard(2, 512), expected(2, 512);
        juce::MidiBuffer midi;
        for (int b = 0; b < blocks; ++b, start += 512)
        {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 512; ++i)
                    heard.setSample(c, i, 0.3f * std::sin(0.02f * static_cast<float>((start + i) * (c + 1))));
            expected.makeCopyOf(heard);
            processor->processBlock(heard, midi);
            reference->processBlock(expected, midi);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 512; ++i)
                    largestDifference =
                        std::max(largestDifference, std::abs(heard.getSample(c, i) - expected.getSample(c, i)));
        }
        return largestDifference;
    };
    floatBlocks(10);

    juce::AudioProcessor& framework = *processor;
    for (const bool bypassed : { false, true })
    {
        SCOPED_TRACE(bypassed ? "bypassed" : "plain");
        juce::AudioBuffer<double> wide(2, 512);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 512; ++i)
                wide.setSample(c, i, 0.5);
        juce::MidiBuffer midi;
        midi.addEvent(juce::MidiMessage::controllerEvent(1, 1, 0), 0);
        if (bypassed)
            framework.processBlockBypassed(wide, midi);
        else
            framework.processBlock(wide, midi);
        EXPECT_EQ(wide.getMagnitude(0, 512), 0.0);
        EXPECT_TRUE(midi.isEmpty());
    }

    EXPECT_EQ(floatBlocks(40), 0.0f);
}

TEST(ProcessorBlocks, NoHeapUseInSteadyBlocks)
{
    const auto postsAtStart = Runtime::EventWakeUp::getNumPosts();
    auto processor = makeProcessor();
    processor->prepareToPlay(48000.0, 4096);
    juce::AudioBuffer<float> buffer(2, 4096);
    juce::MidiBuffer midi;
    midi.ensureSize(1024);
    buffer.clear();
    processor->processBlock(buffer, midi);

    // The parameter queue registers each thread that first writes to it (once per thread).
    auto& sphere = parameterById(*processor, "SPHERE");
    sphere.setValue(0.0f);
    processor->processBlock(buffer, midi);
    // The watcher's message for the events of these blocks, posted (on its own thread, which the
    // count would see) before the count; no message loop runs here, so none follows it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Runtime::EventWakeUp::getNumPosts() == postsAtStart && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const long allocations = qmvtest::heapAllocationsDuring([&] {
        for (const int block : { 4096, 13, 1, 512, 700 })
        {
            juce::AudioBuffer<float> view(buffer.getArrayOfWritePointers(), 2, block);
            for (int b = 0; b < 4; ++b)
            {
                midi.addEvent(juce::MidiMessage::controllerEvent(1, 2, 64), 0);
                // The host's bypass in the middle: its fades run in these blocks too.
                if (b == 1)
                    processor->processBlockBypassed(view, midi);
                else
                    processor->processBlock(view, midi);
            }
            sphere.setValue(sphere.getValue() > 0.5f ? 0.0f : 1.0f);
        }
    });
    EXPECT_EQ(allocations, 0);
}

TEST(ProcessorBlocks, ABurstOfMidiInOneBlockLosesNoMessageAndAllocatesNothing)
{
    // Sweeps of SPHERE (controller 1) up and CONTOUR (controller 2) down among messages the patch
    // ignores (controller 7), and bypass (controller 3) switched on by the very last message: a
    // dropped tail would leave the settings and the bypass where they were. More messages at one
    // instant than one engine pass takes keep the last word of each controller.
    struct Case
    {
        int burst;
        bool atOneInstant;
    };
    for (const Case c : { Case { 1000, false }, Case { 3000, false }, Case { 3000, true } })
    {
        SCOPED_TRACE(juce::String(c.burst) + (c.atOneInstant ? " at one instant" : " over the block"));
        auto processor = makeProcessor();
        processor->prepareToPlay(48000.0, 512);
        juce::AudioBuffer<float> buffer(2, 512);
        buffer.clear();
        juce::MidiBuffer midi;
        midi.ensureSize(static_cast<size_t>(c.burst) * 8);
        processor->processBlock(buffer, midi);

        const int last = c.atOneInstant ? 0 : 511;
        for (int i = 0; i < c.burst - 1; ++i)
        {
            const int position = c.atOneInstant ? 0 : i * 511 / c.burst;
            const int step = i * 128 / (c.burst - 1);
            const int controller = i % 3 == 0 ? 1 : i % 3 == 1 ? 2 : 7;
            const int value = controller == 2 ? 127 - step : step;
            midi.addEvent(juce::MidiMessage::controllerEvent(c.atOneInstant ? 1 : 1 + i % 16, controller, value),
                          position);
        }
        midi.addEvent(juce::MidiMessage::controllerEvent(1, 1, 127), last);
        midi.addEvent(juce::MidiMessage::controllerEvent(1, 2, 0), last);
        midi.addEvent(juce::MidiMessage::controllerEvent(16, 3, 127), last);
        ASSERT_EQ(midi.getNumEvents(), c.burst + 2);

        // The block's own thread: the event watcher may post the block's changes meanwhile.
        const qmvtest::ThreadHeapCount audioThread;
        processor->processBlock(buffer, midi);
        EXPECT_EQ(audioThread.total(), 0);
        EXPECT_TRUE(midi.isEmpty());

        qmvtest::runBlocks(*processor, 512, 40);
        qmvtest::drainToHost(*processor);
        auto& core = processor->getCoreObject();
        EXPECT_EQ(core.getParameterValue(0), 1.0);
        EXPECT_EQ(core.getParameterValue(1), 2.0);
        EXPECT_EQ(core.getParameterValue(2), 0.0);
    }
}
