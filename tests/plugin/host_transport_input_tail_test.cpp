// What else a host hands the plug-in or expects of it: odd timing information, odd input samples,
// and a reverb that is over within the reported tail.
#include "HostHarness.h"

#include <cmath>
#include <limits>

using namespace qmvhost;

// --- tail ----------------------------------------------------------------------------------------

// Hosts that stop processing once the input is silent, or end an export at the last clip, keep
// the reported tail (after the latency): the reverb must be over by then.
TEST(HostTail, TheReverbIsOverWithinTheReportedTail)
{
    for (const double rate : { 44100.0, 96000.0 })
        for (const float contour : { 0.0f, 2.0f })
        {
            Host host;
            host.set("CONTOUR", contour);
            host.prepare(rate, 512);
            const Channels input = noise(static_cast<size_t>(rate), 0.5, 41);
            const double reported = host.instance().getTailLengthSeconds();
            host.render(input);
            const Channels tail = host.render(silence(static_cast<size_t>(rate * (reported + 1.0))));
            const auto end = static_cast<size_t>(host.latency()) + static_cast<size_t>(std::ceil(reported * rate));
            // -90 dB below the input's peak, and an audible tail inside the reported one.
            EXPECT_LT(peak(tail, end), peak(input) * 3.2e-5) << rate << " CONTOUR " << contour;
            EXPECT_GT(peak(tail, static_cast<size_t>(host.latency()) + static_cast<size_t>(rate / 10)),
                      peak(input) * 1e-3)
                << rate << " CONTOUR " << contour;
        }
}

// --- transport -----------------------------------------------------------------------------------

namespace
{

// A play head that reports whatever it is told, odd values included.
class OddPlayHead : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override { return position; }
    PositionInfo position;
};

} // namespace

// Tempo, time signature, position and transport state from the host do not shape the sound, odd
// values included (no tempo, a negative one, NaN, a signature of 0/0, a position at infinity).
TEST(HostTransport, OddTimingInformationChangesNothing)
{
    const Channels input = noise(24000, 0.3, 28);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    OddPlayHead head;
    Host host;
    host.instance().setPlayHead(&head);
    host.prepare(48000.0, 512);
    const double tempos[] = { 120.0, 0.0, -120.0, nan, 1.0e12, inf };
    const double positions[] = { 0.0, -4.0, nan, inf, 1.0e15 };
    const Channels output = host.render(input, fixedBlocks(512), [&](size_t start, int) {
        const auto step = start / 512;
        head.position.setBpm(tempos[step % 6]);
        head.position.setPpqPosition(positions[step % 5]);
        head.position.setTimeInSamples(static_cast<juce::int64>(start) - 1000);
        head.position.setTimeSignature(
            juce::AudioPlayHead::TimeSignature { static_cast<int>(step % 3) * 3, static_cast<int>(step % 2) * 4 });
        head.position.setIsPlaying(step % 2 == 0);
        head.position.setIsLooping(step % 3 == 0);
        head.position.setLoopPoints(juce::AudioPlayHead::LoopPoints { nan, -inf });
    });
    host.instance().setPlayHead(nullptr);
    EXPECT_CLEAN(output);
    EXPECT_LT(largestDifference(output, freshRender(input, 48000.0, 512, fixedBlocks(512))), 1e-6);
}

// --- input ---------------------------------------------------------------------------------------

// A failing plug-in before this one may hand on NaN, infinity, huge or subnormal samples: the
// output stays clean and bounded, non-finite samples are heard as zeros (processed or bypassed),
// and the track keeps sounding afterwards.
TEST(HostInput, OddSamplesNeverSilenceTheTrackNorLeaveIt)
{
    const float odd[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(), 1e30f,
                          std::numeric_limits<float>::max(),       1e-40f };
    for (const bool bypassed : { false, true })
    {
        const Channels clean = noise(48000, 0.3, 29);
        auto renderWith = [&](float value) {
            Channels input = clean;
            for (size_t i = 1000; i < 1010; ++i)
                input[i % 2][i] = value;
            Host host;
            host.set("bypass", bypassed ? 1.0f : 0.0f);
            host.prepare(48000.0, 512);
            return host.render(input);
        };
        const Channels withZeros = renderWith(0.0f);
        for (const float value : odd)
        {
            const Channels output = renderWith(value);
            EXPECT_CLEAN(output);
            if (!std::isfinite(value))
            {
                EXPECT_EQ(largestDifference(output, withZeros), 0.0) << value << (bypassed ? " bypassed" : "");
            }
            else if (!bypassed)
            {
                EXPECT_LE(peak(output), 1.0) << value;
            }
            EXPECT_GT(peak(output, 24000), 0.1) << value << (bypassed ? " bypassed" : "") << ": the track still sounds";
        }
    }
}
