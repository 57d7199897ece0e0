// The renderer on the sets the build embeds, found the way the plug-in finds them: exact
// convolution delayed by the partition at every rate and for any host block lengths, the Dirac
// response, the layout cross-fade, and the front pair's peak offset.
#include "RenderSupport.h"
#include "resources/EmbeddedResources.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace qmvtest;

namespace
{
struct RateCase
{
    int rate;
    int partition;
    std::size_t length; // samples per response in the embedded set
    int pieces;         // response pieces of half a partition
    int frontPairPeak;  // largest |left + right| of the +63 degree pair
};

const RateCase rates[] = {
    { 44100, 256, 512, 4, 38 },  { 48000, 256, 558, 5, 41 },     { 88200, 512, 1024, 4, 75 },
    { 96000, 512, 1115, 5, 82 }, { 192000, 1024, 2230, 5, 164 },
};

// Host block lengths: fixed, alternating (empty blocks included) and random 0..4096.
std::vector<HostBlocks> hostBlocks()
{
    std::vector<HostBlocks> blocks;
    for (const std::size_t n : { 1, 3, 64, 100, 333, 512, 2048, 8192 })
        blocks.push_back(HostBlocks::fixed(n));
    blocks.push_back(HostBlocks::alternating(511, 1));
    blocks.push_back(HostBlocks::alternating(2048, 37));
    blocks.push_back(HostBlocks::alternating(0, 300));
    blocks.push_back(HostBlocks::random(4096, 17));
    return blocks;
}

struct EmbeddedRenderer
{
    explicit EmbeddedRenderer(double rate, int layout = 8)
    {
        setHrirResourceLookup(&findEmbeddedResource);
        renderer.prepare(rate, 512);
        renderer.setlayout(layout);
    }
    binauralrenderer renderer;
};
} // namespace

TEST(EmbeddedHrirSets, EveryRateLoadsItsSetWithItsPartition)
{
    for (const RateCase& c : rates)
    {
        EmbeddedRenderer rig(c.rate);
        const auto& r = rig.renderer;
        EXPECT_TRUE(r.hasHrirSet()) << c.rate;
        EXPECT_EQ(r.getHrirSet().name, "hrtf_" + std::to_string(c.rate) + "_bino");
        EXPECT_EQ(r.getHrirSet().length(), c.length) << c.rate;
        EXPECT_EQ(r.partitionSize(), c.partition) << c.rate;
        EXPECT_EQ(r.latencySamples(), c.partition) << c.rate;
        EXPECT_EQ(r.getFftSize(), c.partition) << c.rate;
        EXPECT_EQ(r.numHalfPartitions(), c.pieces) << c.rate;
        EXPECT_EQ(r.frontPairPeakOffset(), c.frontPairPeak) << c.rate;
    }
}

// Six independent noise inputs against direct double-precision convolution, over more than 20
// partitions, at every rate and for every kind of host block lengths.
TEST(EmbeddedHrirSets, OutputIsTheExactConvolutionDelayedByThePartitionForAnyHostBlocks)
{
    for (const RateCase& c : rates)
    {
        const auto length = static_cast<std::size_t>(24 * c.partition) + c.length;
        const auto inputs = noise(6, length, static_cast<unsigned>(c.rate));
        EmbeddedRenderer probe(c.rate);
        const auto expected = expectedEars(probe.renderer.getHrirSet(), layoutSpeakers(1, 1), inputs,
                                           static_cast<std::size_t>(c.partition), 44100.0 / c.rate);
        for (const HostBlocks& blocks : hostBlocks())
        {
            EmbeddedRenderer rig(c.rate);
            const auto outputs = render(rig.renderer, inputs, blocks);
            EXPECT_LT(largestRelativeDifference(outputs, expected), 1e-6) << c.rate << " Hz, blocks " << blocks.name;
        }
    }
}

// A click at t on each speaker: from t + P on its ear pair carries 0.5 x (44100 / rate) x the
// response pair of its direction; every earlier sample, and every other pair, stays below 1e-6
// of that peak.
TEST(EmbeddedHrirSets, AClickComesOutAsTheMeasuredPairOfItsDirectionOnePartitionLate)
{
    for (const RateCase& c : rates)
        for (std::size_t speaker = 0; speaker < 6; ++speaker)
        {
            EmbeddedRenderer rig(c.rate);
            const auto& set = rig.renderer.getHrirSet();
            const auto click = static_cast<std::size_t>(3 * c.partition + 17);
            const auto length = click + static_cast<std::size_t>(c.partition) + c.length + 64;
            Channels inputs = silence(6, length);
            inputs[speaker][click] = 1.0;
            const auto outputs = render(rig.renderer, inputs, HostBlocks::fixed(100));

            const auto speakers = layoutSpeakers(1, 1);
            const auto d = static_cast<std::size_t>(measuredDirection(set, speakers[speaker]));
            const bool onLeft = speakers[speaker].azimuth > 0;
            const float* responses[2] = { onLeft ? set.left.row(d) : set.right.row(d),
                                          onLeft ? set.right.row(d) : set.left.row(d) };
            const double scale = 0.5 * 44100.0 / c.rate;
            double responsePeak = 0.0;
            for (const float* response : responses)
                for (std::size_t i = 0; i < c.length; ++i)
                    responsePeak = std::max(responsePeak, scale * std::abs(response[i]));

            const auto start = click + static_cast<std::size_t>(c.partition);
            const std::size_t pair = 2 * (speaker / 2);
            for (std::size_t ch = 0; ch < 6; ++ch)
                for (std::size_t n = 0; n < length; ++n)
                {
                    double expected = 0.0;
                    if ((ch == pair || ch == pair + 1) && n >= start && n - start < c.length)
                        expected = scale * responses[ch - pair][n - start];
                    ASSERT_LT(std::abs(outputs[ch][n] - expected), 1e-6 * responsePeak)
                        << c.rate << " Hz, speaker " << speaker << ", ear " << ch << ", sample " << n;
                }
        }
}

// A click on both front speakers of the initial layout peaks in the left ear at P + H, where H
// is the front pair's peak offset.
TEST(EmbeddedHrirSets, AFrontClickPeaksAtThePartitionPlusTheFrontPairOffset)
{
    for (const RateCase& c : rates)
    {
        EmbeddedRenderer rig(c.rate);
        const std::size_t click = 1000;
        Channels inputs = silence(6, click + 4 * c.length + 2 * static_cast<std::size_t>(c.partition));
        inputs[0][click] = inputs[1][click] = 0.25;
        const auto outputs = render(rig.renderer, inputs, HostBlocks::fixed(64));
        for (std::size_t ear : { 0u, 1u })
        {
            const auto& channel = outputs[ear];
            const auto largest = std::max_element(channel.begin(), channel.end(),
                                                  [](double a, double b) { return std::abs(a) < std::abs(b); });
            EXPECT_EQ(static_cast<std::size_t>(largest - channel.begin()) - click,
                      static_cast<std::size_t>(c.partition + c.frontPairPeak))
                << c.rate << " Hz, ear " << ear;
        }
    }
}

// SPHERE 0 -> 2 and CONTOUR 0 -> 2 a third into a partition: the half-partition from the next
// partition boundary on cross-fades from the old layout's run to the new one's; after it the output
// is the new layout's run.
TEST(EmbeddedHrirSets, ALayoutChangeCrossFadesOverOneHalfPartition)
{
    for (const RateCase& c : rates)
    {
        const auto p = static_cast<std::size_t>(c.partition);
        const auto length = 12 * p;
        const auto inputs = noise(6, length, 5);
        EmbeddedRenderer oldRun(c.rate, layoutIndex(0, 0)), newRun(c.rate, layoutIndex(2, 2));
        const auto before = render(oldRun.renderer, inputs, HostBlocks::fixed(length));
        const auto after = render(newRun.renderer, inputs, HostBlocks::fixed(length));

        EmbeddedRenderer rig(c.rate, layoutIndex(0, 0));
        const std::size_t change = 5 * p + p / 3;
        Channels head(6), tail(6);
        for (std::size_t ch = 0; ch < 6; ++ch)
        {
            head[ch].assign(inputs[ch].begin(), inputs[ch].begin() + static_cast<std::ptrdiff_t>(change));
            tail[ch].assign(inputs[ch].begin() + static_cast<std::ptrdiff_t>(change), inputs[ch].end());
        }
        const auto first = render(rig.renderer, head, HostBlocks::fixed(77));
        rig.renderer.setlayout(layoutIndex(2, 2));
        const auto second = render(rig.renderer, tail, HostBlocks::fixed(77));

        const std::size_t boundary = 6 * p, h = p / 2;
        const double scale = std::max(peak(before), peak(after));
        for (std::size_t ch = 0; ch < 6; ++ch)
            for (std::size_t n = 0; n < length; ++n)
            {
                const double actual = n < change ? first[ch][n] : second[ch][n - change];
                double expected = before[ch][n];
                if (n >= boundary + h)
                    expected = after[ch][n];
                else if (n >= boundary)
                {
                    const double w = static_cast<double>(n - boundary) / static_cast<double>(h);
                    expected = (1.0 - w) * before[ch][n] + w * after[ch][n];
                }
                ASSERT_LT(std::abs(actual - expected), 1e-6 * scale) << c.rate << " Hz, ear " << ch << ", sample " << n;
            }
    }
}
