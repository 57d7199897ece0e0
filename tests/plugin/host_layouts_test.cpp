// Bus layouts a host may choose: mono or stereo input, refused layouts, switched-off buses.
#include "HostHarness.h"

using namespace qmvhost;

// The mono host is compared with a separate stereo instance given the same samples on both inputs,
// so the test holds only if one mono channel feeds both sides at full level.
TEST(HostLayouts, AMonoInputSoundsAsTheSameSignalOnBothStereoInputs)
{
    Channels input = noise(9600, 0.3, 31);
    // Copying the left channel over the right is what makes the comparison fair: with two
    // different channels the stereo reference would play something a mono input can't carry.
    input[1] = input[0];
    Host mono;
    // The layout is chosen before prepare, so the preparation already sees the mono input.
    ASSERT_TRUE(mono.useLayout(true));
    mono.prepare(48000.0, 512);
    const Channels monoOutput = mono.render(input);
    EXPECT_CLEAN(monoOutput);
    EXPECT_LT(largestDifference(monoOutput, freshRender(input, 48000.0, 512, fixedBlocks(512))), 1e-6);
}

TEST(HostLayouts, ALayoutSwitchBetweenPreparationsSoundsAsAFreshInstance)
{
    Channels input = noise(9600, 0.3, 32);
    input[1] = input[0];
    Host host;
    host.prepare(48000.0, 512);
    // A different noise is played in the first layout, so any of it left in delay lines or filters
    // would show as a difference in the comparisons below.
    host.render(noise(9600, 0.3, 33));
    // Each layout change is made between a release and the next prepare, never on a prepared
    // instance.
    host.instance().releaseResources();
    ASSERT_TRUE(host.useLayout(true));
    host.prepare(48000.0, 512);
    const Channels monoOutput = host.render(input);
    EXPECT_LT(largestDifference(monoOutput, freshRender(input, 48000.0, 512, fixedBlocks(512))), 1e-6);
    host.instance().releaseResources();
    ASSERT_TRUE(host.useLayout(false));
    host.prepare(48000.0, 512);
    EXPECT_LT(largestDifference(host.render(input), freshRender(input, 48000.0, 512, fixedBlocks(512))), 1e-6);
}

TEST(HostLayouts, UnsupportedLayoutsAreRefusedAndTheLastOneStays)
{
    Host host;
    // Each attempt starts from a copy of this layout and changes one bus, so a refusal can only be
    // due to that bus.
    const auto before = host.instance().getBusesLayout();
    for (const auto& input : { juce::AudioChannelSet::create5point1(), juce::AudioChannelSet::quadraphonic() })
    {
        auto layout = before;
        layout.inputBuses.getReference(0) = input;
        EXPECT_FALSE(host.instance().setBusesLayout(layout)) << input.getDescription();
    }
    auto monoOutput = before;
    monoOutput.outputBuses.getReference(0) = juce::AudioChannelSet::mono();
    EXPECT_FALSE(host.instance().setBusesLayout(monoOutput));
    // Checked after all three refusals, so a refusal that had still applied part of its layout
    // would fail here.
    EXPECT_TRUE(host.instance().getBusesLayout() == before);
    host.prepare(48000.0, 512);
    const Channels input = noise(4800, 0.3, 34);
    EXPECT_LT(largestDifference(host.render(input), freshRender(input, 48000.0, 512, fixedBlocks(512))), 1e-6);
}

// A VST3 host may switch any bus off; the plug-in then hears silence on a switched-off input.
TEST(HostLayouts, SwitchedOffBusesGiveCleanOutputAndSwitchBackOn)
{
    const Channels input = noise(4800, 0.3, 35);
    for (const bool inputOff : { true, false })
    {
        Host host;
        const auto before = host.instance().getBusesLayout();
        auto layout = before;
        (inputOff ? layout.inputBuses : layout.outputBuses).getReference(0) = juce::AudioChannelSet::disabled();
        // Both answers are accepted. If the plug-in refuses the switched-off bus, the block is
        // skipped and only the comparison at the end of the pass applies.
        if (host.instance().setBusesLayout(layout))
        {
            host.prepare(48000.0, 512);
            const Channels output = host.render(input);
            EXPECT_CLEAN(output);
            // Silence is expected only with the input off; with the output off, the test asks no
            // more than clean samples.
            if (inputOff)
            {
                EXPECT_EQ(peak(output), 0.0) << "silence in gives silence out";
            }
            host.instance().releaseResources();
            ASSERT_TRUE(host.instance().setBusesLayout(before));
        }
        // Reached on both paths: as a second preparation after an accepted switch-off, or as the
        // first one after a refusal.
        host.prepare(48000.0, 512);
        EXPECT_LT(largestDifference(host.render(input), freshRender(input, 48000.0, 512, fixedBlocks(512))), 1e-6)
            << (inputOff ? "input" : "output") << " bus back on";
    }
}
