// Double precision: either exact or refused cleanly.
#include "HostHarness.h"

using namespace qmvhost;

TEST(HostPrecision, DoublePrecisionIsEitherExactOrRefusedCleanly)
{
    Host host;
    const Channels input = noise(9600, 0.3, 71);
    // The plug-in's own answer picks the branch, so the test fits either kind of build.
    if (!host.instance().supportsDoublePrecisionProcessing())
    {
        RawProcessor raw(host.instance());
        // The refusal must also reach the raw VST3 set-up call, and the ordinary preparation after
        // it must still sound like a fresh instance.
        EXPECT_NE(raw.setup(48000.0, 512, vst::kSample64), Steinberg::kResultTrue);
        host.prepare(48000.0, 512);
        EXPECT_LT(largestDifference(host.render(input), freshRender(input, 48000.0, 512, fixedBlocks(512))), 1e-6);
        return;
    }
    // The precision is set before prepare, so that the preparation already knows which sample type
    // will follow.
    host.instance().setProcessingPrecision(juce::AudioProcessor::doublePrecision);
    host.prepare(48000.0, 512);
    juce::AudioBuffer<double> buffer(2, 512);
    juce::MidiBuffer midi;
    Channels output = silence(input[0].size());
    for (size_t start = 0; start < input[0].size(); start += 512)
    {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 512; ++i)
                buffer.setSample(c, i, input[static_cast<size_t>(c)][start + static_cast<size_t>(i)]);
        // The call works in place: the buffer holds the input before it and the output after it,
        // which is why the samples are copied out before the next block overwrites them.
        host.instance().processBlock(buffer, midi);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 512; ++i)
                output[static_cast<size_t>(c)][start + static_cast<size_t>(i)] =
                    static_cast<float>(buffer.getSample(c, i));
    }
    EXPECT_CLEAN(output);
    EXPECT_LT(largestDifference(output, freshRender(input, 48000.0, 512, fixedBlocks(512))), 1e-6);
}
