// The renderer against direct convolution with synthetic HRIR sets: the partition of each rate,
// exactness for any host block lengths and response lengths, mirroring, the layout cross-fade,
// rates without a set, silence, odd channel counts, and the work done in each call.
#include "RenderSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace qmvtest;

namespace
{
constexpr double exactness = 1e-6; // of each ear's peak

struct RendererRig
{
    explicit RendererRig(int length = 32, int rate = 44100) : set(length)
    {
        resources.add(rate, set);
        renderer.setResourceLookup(
            [this](const char* identifier, int& size) { return resources.find(identifier, size); });
    }

    SyntheticHrirSet set;
    SyntheticResources resources;
    binauralrenderer renderer;
};

Channels impulse(int speaker, std::size_t at, std::size_t length)
{
    Channels inputs = silence(6, length);
    inputs[static_cast<std::size_t>(speaker)][at] = 1.0;
    return inputs;
}

Channels concatenated(const Channels& a, const Channels& b)
{
    Channels joined = a;
    for (std::size_t c = 0; c < joined.size(); ++c)
        joined[c].insert(joined[c].end(), b[c].begin(), b[c].end());
    return joined;
}

Channels slice(const Channels& channels, std::size_t from, std::size_t to)
{
    Channels part;
    for (const auto& channel : channels)
        part.emplace_back(channel.begin() + static_cast<std::ptrdiff_t>(from),
                          channel.begin() + static_cast<std::ptrdiff_t>(to));
    return part;
}
} // namespace

TEST(BinauralRenderer, ThePartitionIsThePowerOfTwoNearestAQuarterOfAMillisecondAtFortyEightKilohertz)
{
    struct Case
    {
        double rate;
        int partition;
    };
    for (const Case c :
         { Case { 44100, 256 }, Case { 48000, 256 }, Case { 88200, 512 }, Case { 96000, 512 }, Case { 176400, 1024 },
           Case { 192000, 1024 }, Case { 32000, 128 }, Case { 22050, 128 }, Case { 384000, 2048 } })
        EXPECT_EQ(binauralrenderer::partitionSizeFor(c.rate), c.partition) << c.rate;
}

// Each speaker alone: its ear pair carries the response of its direction one partition late and
// at half level; the other pairs stay silent.
TEST(BinauralRenderer, ADiracOnOneSpeakerComesOutAsItsResponsePairOnePartitionLate)
{
    struct Case
    {
        int sphere, contour;
    };
    for (const Case layout : { Case { 1, 1 }, Case { 0, 0 }, Case { 2, 2 }, Case { 2, 0 } })
        for (int speaker = 0; speaker < 6; ++speaker)
        {
            RendererRig rig;
            rig.renderer.prepare(44100.0);
            rig.renderer.setlayout(layoutIndex(layout.sphere, layout.contour));
            const auto inputs = impulse(speaker, 0, 1024);
            const auto outputs = render(rig.renderer, inputs, HostBlocks::fixed(64));
            const auto speakers = layoutSpeakers(layout.sphere, layout.contour);
            const auto expected = expectedEars(rig.set, speakers, inputs, 256, 1.0);
            EXPECT_LT(largestDifference(outputs, expected), exactness * peak(expected))
                << "layout " << layout.sphere << "/" << layout.contour << " speaker " << speaker;
            // The pair itself: the response starts exactly at the latency.
            const auto& self = speakers[static_cast<std::size_t>(speaker)];
            const int d = SyntheticHrirSet::direction(std::abs(self.azimuth), self.elevation);
            const bool onLeft = speaker % 2 == 0;
            const auto pair = static_cast<std::size_t>(2 * (speaker / 2));
            EXPECT_NEAR(outputs[pair][256], 0.5 * rig.set.response(d, onLeft, 0), 1e-7);
            EXPECT_NEAR(outputs[pair + 1][256], 0.5 * rig.set.response(d, !onLeft, 0), 1e-7);
            EXPECT_LT(std::abs(outputs[pair][255]), 1e-7);
        }
}

// Noise on all six speakers, host blocks of every kind, responses shorter, equal to and longer
// than a partition: the ears are the direct convolution delayed by the partition.
TEST(BinauralRenderer, AnyHostBlocksGiveTheExactConvolutionDelayedByThePartition)
{
    const HostBlocks blocks[] = { HostBlocks::fixed(1),
                                  HostBlocks::fixed(3),
                                  HostBlocks::fixed(256),
                                  HostBlocks::fixed(333),
                                  HostBlocks::fixed(8192),
                                  HostBlocks::alternating(511, 1),
                                  HostBlocks::alternating(0, 300),
                                  HostBlocks::random(1024, 3) };
    for (const int length : { 1, 100, 256, 257, 700 })
    {
        RendererRig probe(length, 48000);
        const auto inputs = noise(6, 256 * 22, static_cast<unsigned>(length));
        const auto expected = expectedEars(probe.set, layoutSpeakers(2, 1), inputs, 256, 44100.0 / 48000.0);
        for (const HostBlocks& b : blocks)
        {
            RendererRig rig(length, 48000);
            rig.renderer.prepare(48000.0, 512);
            rig.renderer.setlayout(layoutIndex(2, 1));
            EXPECT_EQ(rig.renderer.numHalfPartitions(), (length + 127) / 128);
            EXPECT_LT(largestRelativeDifference(render(rig.renderer, inputs, b), expected), exactness)
                << "response " << length << ", blocks " << b.name;
        }
    }
}

TEST(BinauralRenderer, ZeroInGivesExactlyZeroOut)
{
    RendererRig rig;
    rig.renderer.prepare(44100.0);
    rig.renderer.setlayout(12);
    EXPECT_EQ(peak(render(rig.renderer, silence(6, 2000), HostBlocks::fixed(64))), 0.0);
}

// The ears may be written into the speakers' own buffers.
TEST(BinauralRenderer, InputsAndOutputsMaySharetheirBuffers)
{
    RendererRig rig(300);
    rig.renderer.prepare(44100.0);
    rig.renderer.setlayout(8);
    Channels inOut = noise(6, 3000, 12);
    const auto expected = expectedEars(rig.set, layoutSpeakers(1, 1), inOut, 256, 1.0);
    std::vector<double*> pointers;
    for (auto& channel : inOut)
        pointers.push_back(channel.data());
    for (std::size_t start = 0; start < 3000; start += 100)
    {
        std::vector<double*> at;
        for (double* p : pointers)
            at.push_back(p + start);
        rig.renderer.process(at.data(), 6, at.data(), 6, 100);
    }
    EXPECT_LT(largestRelativeDifference(inOut, expected), exactness);
}

TEST(BinauralRenderer, WithoutALayoutOrASetEveryOutputIsZero)
{
    RendererRig rig;
    rig.renderer.prepare(44100.0); // a set, but no layout yet
    Channels outputs = silence(6, 64);
    for (auto& channel : outputs)
        channel.assign(64, 9.0);
    std::vector<double*> out;
    for (auto& channel : outputs)
        out.push_back(channel.data());
    const auto inputs = noise(6, 64, 3);
    std::vector<const double*> in;
    for (auto& channel : inputs)
        in.push_back(channel.data());
    rig.renderer.process(in.data(), 6, out.data(), 6, 64);
    EXPECT_EQ(peak(outputs), 0.0);

    binauralrenderer never; // 22050 Hz has no set
    never.setResourceLookup([&rig](const char* id, int& size) { return rig.resources.find(id, size); });
    never.prepare(22050.0);
    never.setlayout(8);
    EXPECT_FALSE(never.isActive());
    EXPECT_FALSE(never.hasHrirSet());
    EXPECT_EQ(never.latencySamples(), 0);
    EXPECT_EQ(peak(render(never, noise(6, 256, 4), HostBlocks::fixed(64))), 0.0);
}

// Each supported rate brings its own set; a rate without one renders exact silence whatever ran
// before, and the next supported rate renders correctly again. The renderer holds one transform
// while it has a set and none otherwise, from its construction on.
TEST(BinauralRenderer, ARateWithoutASetRendersSilenceWhateverRanBefore)
{
    SyntheticHrirSet set44(32, 11), set48(40, 12);
    SyntheticResources resources;
    resources.add(44100, set44);
    resources.add(48000, set48);
    const auto transformsBefore = matkit::realfft::alive();
    binauralrenderer renderer;
    EXPECT_EQ(matkit::realfft::alive(), transformsBefore);
    renderer.setResourceLookup([&resources](const char* id, int& size) { return resources.find(id, size); });
    const auto inputs = noise(6, 4096, 3);

    struct Case
    {
        double rate;
        const SyntheticHrirSet* set; // none: silence
        const char* name;
    };
    for (const Case c : { Case { 48000.0, &set48, "hrtf_48000_bino" }, Case { 32000.0, nullptr, "unknown" },
                          Case { 44100.0, &set44, "hrtf_44100_bino" }, Case { 176400.0, nullptr, "unknown" },
                          Case { 48000.0, &set48, "hrtf_48000_bino" } })
    {
        renderer.prepare(c.rate, 512);
        renderer.setlayout(8);
        EXPECT_EQ(renderer.getHrirSet().name, c.name) << c.rate;
        EXPECT_EQ(renderer.hasHrirSet(), c.set != nullptr) << c.rate;
        EXPECT_EQ(matkit::realfft::alive() - transformsBefore, c.set != nullptr ? 1u : 0u) << c.rate;
        const auto outputs = render(renderer, inputs, HostBlocks::fixed(100));
        if (c.set == nullptr)
        {
            EXPECT_EQ(peak(outputs), 0.0) << c.rate;
            EXPECT_EQ(renderer.latencySamples(), 0);
            continue;
        }
        const auto p = static_cast<std::size_t>(binauralrenderer::partitionSizeFor(c.rate));
        EXPECT_EQ(renderer.latencySamples(), static_cast<int>(p));
        const auto expected = expectedEars(*c.set, layoutSpeakers(1, 1), inputs, p, 44100.0 / c.rate);
        EXPECT_LT(largestRelativeDifference(outputs, expected), exactness) << c.rate;
    }
}

// A re-prepare starts from silence: nothing of the earlier run comes out afterwards.
TEST(BinauralRenderer, ARePrepareStartsFromSilence)
{
    RendererRig rig(200);
    rig.renderer.prepare(44100.0);
    rig.renderer.setlayout(8);
    render(rig.renderer, noise(6, 1000, 6), HostBlocks::fixed(128));
    rig.renderer.prepare(44100.0, 64);
    EXPECT_EQ(peak(render(rig.renderer, silence(6, 2000), HostBlocks::fixed(64))), 0.0);
}

TEST(BinauralRenderer, ASetThatFailsToLoadLeavesTheSetOfThatRateInUse)
{
    RendererRig rig;
    std::string broken = rig.set.bytes().substr(0, 1000);
    rig.renderer.prepare(44100.0);
    rig.renderer.setResourceLookup([&broken](const char*, int& size) {
        size = static_cast<int>(broken.size());
        return broken.data();
    });
    testing::internal::CaptureStdout();
    rig.renderer.prepare(44100.0);
    const auto report = testing::internal::GetCapturedStdout();
    EXPECT_NE(report.find("Error in "), std::string::npos);
    EXPECT_TRUE(rig.renderer.hasHrirSet());
    rig.renderer.setlayout(8);
    const auto inputs = impulse(0, 0, 1024);
    EXPECT_LT(largestDifference(render(rig.renderer, inputs, HostBlocks::fixed(100)),
                                expectedEars(rig.set, layoutSpeakers(1, 1), inputs, 256, 1.0)),
              1e-7);

    // A renderer that never had a set stays silent.
    binauralrenderer fresh;
    fresh.setResourceLookup([&broken](const char*, int& size) {
        size = static_cast<int>(broken.size());
        return broken.data();
    });
    testing::internal::CaptureStdout();
    fresh.prepare(44100.0);
    testing::internal::GetCapturedStdout();
    fresh.setlayout(8);
    EXPECT_FALSE(fresh.hasHrirSet());
    EXPECT_EQ(peak(render(fresh, noise(6, 600, 1), HostBlocks::fixed(100))), 0.0);
}

TEST(BinauralRenderer, ExtraOutputsAreZeroAndMissingInputsAddNothing)
{
    RendererRig rig;
    rig.renderer.prepare(44100.0);
    rig.renderer.setlayout(8);
    Channels inputs = noise(6, 1024, 9);
    Channels outputs = silence(8, 1024);
    for (auto& channel : outputs)
        channel.assign(1024, 5.0);
    std::vector<const double*> in(3);
    std::vector<double*> out(8);
    for (std::size_t start = 0; start < 1024; start += 128)
    {
        for (std::size_t c = 0; c < 3; ++c)
            in[c] = inputs[c].data() + start;
        for (std::size_t c = 0; c < 8; ++c)
            out[c] = outputs[c].data() + start;
        rig.renderer.process(in.data(), 3, out.data(), 8, 128);
    }
    Channels onlyThree = inputs;
    for (std::size_t s = 3; s < 6; ++s)
        onlyThree[s].assign(1024, 0.0);
    const auto expected = expectedEars(rig.set, layoutSpeakers(1, 1), onlyThree, 256, 1.0);
    EXPECT_LT(largestRelativeDifference(Channels(outputs.begin(), outputs.begin() + 6), expected), exactness);
    EXPECT_EQ(peak(Channels(outputs.begin() + 6, outputs.end())), 0.0);
}

TEST(BinauralRenderer, LayoutsOutsideTheTableAndRepeatsChangeNothing)
{
    binauralrenderer renderer;
    renderer.setlayout(12);
    const auto azimuths = renderer.speakerAzimuths();
    for (const int index : { 12, 0, 3, 13, -5, 1000 })
    {
        renderer.setlayout(index);
        EXPECT_EQ(renderer.getLayout(), 12) << index;
        EXPECT_EQ(renderer.speakerAzimuths(), azimuths);
    }
    renderer.setlayout(4);
    EXPECT_EQ(renderer.getLayout(), 4);
    EXPECT_FLOAT_EQ(renderer.speakerAzimuths()[0], static_cast<float>(45.0 * SyntheticHrirSet::pi / 180.0));
    EXPECT_FLOAT_EQ(renderer.speakerElevations()[2], static_cast<float>(-5.0 * SyntheticHrirSet::pi / 180.0));
}

// A layout change applies to the work of the half-partitions that start after it; the output of
// the first of them fades linearly from the run on the old layout to the run on the new one (both
// over the same input history), then the new run alone. For a change at t that is the half-partition
// from (floor(t / h) + 2) h on, h = P/2. A second change during the fade fades on from there.
TEST(BinauralRenderer, ALayoutChangeCrossFadesOverOneHalfPartition)
{
    const std::size_t p = 256;
    const std::size_t h = p / 2;
    const auto inputs = noise(6, 14 * p, 21);
    const auto runOn = [&inputs](int layout) {
        RendererRig rig(300);
        rig.renderer.prepare(44100.0);
        rig.renderer.setlayout(layout);
        return render(rig.renderer, inputs, HostBlocks::fixed(inputs[0].size()));
    };
    const auto first = runOn(4), second = runOn(12), third = runOn(7);

    struct Change
    {
        std::size_t at;
        int layout;
    };
    struct Case
    {
        HostBlocks blocks;
        std::vector<Change> changes;
    };
    // Changes land at block starts: the host blocks are cut there.
    const Case cases[] = {
        { HostBlocks::fixed(1), { { 5 * p + 1, 12 } } },
        { HostBlocks::fixed(64), { { 5 * p, 12 } } },
        { HostBlocks::alternating(511, 1), { { 5 * p + 100, 12 }, { 6 * p + 30, 7 } } },
        { HostBlocks::random(300, 8), { { 4 * p + 255, 12 }, { 8 * p + 7, 7 } } },
    };
    for (const Case& c : cases)
    {
        RendererRig rig(300);
        rig.renderer.prepare(44100.0);
        rig.renderer.setlayout(4);
        Channels out;
        std::size_t from = 0;
        for (const Change& change : c.changes)
        {
            out = out.empty() ? render(rig.renderer, slice(inputs, from, change.at), c.blocks)
                              : concatenated(out, render(rig.renderer, slice(inputs, from, change.at), c.blocks));
            rig.renderer.setlayout(change.layout);
            from = change.at;
        }
        out = concatenated(out, render(rig.renderer, slice(inputs, from, inputs[0].size()), c.blocks));

        // The expected output: each change's fade starts one half-partition after the first boundary after it.
        const Channels* runs[] = { &first, &second, &third };
        const double scale = std::max({ peak(first), peak(second), peak(third) });
        for (std::size_t ch = 0; ch < 6; ++ch)
            for (std::size_t n = 0; n < inputs[0].size(); ++n)
            {
                std::size_t current = 0;
                double expected = first[ch][n];
                for (std::size_t k = 0; k < c.changes.size(); ++k)
                {
                    const std::size_t boundary = (c.changes[k].at / h + 2) * h;
                    if (n < boundary)
                        break;
                    const double w = std::min(1.0, static_cast<double>(n - boundary) / static_cast<double>(h));
                    expected = (1.0 - w) * (*runs[current])[ch][n] + w * (*runs[k + 1])[ch][n];
                    current = k + 1;
                }
                ASSERT_LT(std::abs(out[ch][n] - expected), 1e-6 * scale)
                    << "blocks " << c.blocks.name << ", ear " << ch << ", sample " << n;
            }
    }
}

// A host block gets its share of the work whatever its length: one half-partition (P/2 samples)
// takes a forward FFT per speaker, a group of multiply-adds per speaker (into both ears of its
// pair) and an inverse FFT per ear (18 slices), and during a layout fade the new responses' groups
// and inverse FFTs too (30). At every rate, with responses of the embedded sets' lengths, and for the host blocks of
// the exactness tests, no call of n samples does more than ceil(slices x n / (P/2)) + 1 of them;
// whole half-partitions take all of their work, no more. Each pattern runs whole half-partitions,
// one after the other on the same renderer (a prepare reads the whole set).
TEST(BinauralRenderer, EveryCallDoesItsShareOfTheWorkWhateverTheHostBlocks)
{
    struct RateCase
    {
        int rate;
        int length;
    };
    const RateCase rates[] = { { 44100, 512 }, { 48000, 558 }, { 88200, 1024 }, { 96000, 1115 }, { 192000, 2230 } };
    const HostBlocks blocks[] = { HostBlocks::fixed(1),           HostBlocks::fixed(3),
                                  HostBlocks::fixed(64),          HostBlocks::fixed(100),
                                  HostBlocks::fixed(256),         HostBlocks::fixed(333),
                                  HostBlocks::fixed(512),         HostBlocks::fixed(2048),
                                  HostBlocks::fixed(8192),        HostBlocks::alternating(511, 1),
                                  HostBlocks::alternating(2048, 37), HostBlocks::alternating(0, 300),
                                  HostBlocks::random(1024, 3),    HostBlocks::random(4096, 17) };
    for (const RateCase& c : rates)
    {
        RendererRig rig(c.length, c.rate);
        binauralrenderer& renderer = rig.renderer;
        renderer.prepare(c.rate, 512);
        renderer.setlayout(8);
        const auto half = static_cast<std::size_t>(renderer.halfPartitionSize());
        const std::size_t length = 48 * half;
        const auto inputs = noise(6, length, 7);
        Channels outputs = silence(6, length);
        std::vector<const double*> in(6);
        std::vector<double*> out(6);
        // Steady first: the fades' patterns change the layout every three half-partitions.
        for (const bool withFades : { false, true })
            for (const HostBlocks& b : blocks)
            {
                const std::uint64_t slices = withFades ? 30 : 18;
                const auto before = renderer.workDone();
                std::size_t start = 0, nextChange = 0;
                for (const std::size_t n : b.lengthsFor(length))
                {
                    if (withFades && start >= nextChange)
                    {
                        renderer.setlayout(renderer.getLayout() == 8 ? 12 : 8);
                        nextChange = start + 3 * half;
                    }
                    for (std::size_t ch = 0; ch < 6; ++ch)
                    {
                        in[ch] = inputs[ch].data() + start;
                        out[ch] = outputs[ch].data() + start;
                    }
                    const auto work = [&renderer] {
                        return renderer.workDone().transforms + renderer.workDone().multiplyAddGroups;
                    };
                    const auto callStart = work();
                    renderer.process(in.data(), 6, out.data(), 6, n);
                    ASSERT_LE(work() - callStart, (slices * n + half - 1) / half + 1)
                        << c.rate << " Hz, blocks " << b.name << (withFades ? ", fading" : "") << ", call at " << start
                        << " of " << n;
                    start += n;
                }
                if (!withFades)
                {
                    EXPECT_EQ(renderer.workDone().transforms - before.transforms, 12 * (length / half))
                        << c.rate << " Hz, blocks " << b.name;
                    EXPECT_EQ(renderer.workDone().multiplyAddGroups - before.multiplyAddGroups, 6 * (length / half))
                        << c.rate << " Hz, blocks " << b.name;
                }
            }
    }
}

TEST(BinauralRenderer, RatesThatAreNoNumberRenderNothing)
{
    for (const double rate : { std::numeric_limits<double>::quiet_NaN(), -48000.0, 0.0, 1e300 })
    {
        RendererRig rig;
        rig.renderer.prepare(rate);
        rig.renderer.setlayout(8);
        EXPECT_FALSE(rig.renderer.isActive());
        EXPECT_EQ(peak(render(rig.renderer, noise(6, 256, 4), HostBlocks::fixed(64))), 0.0);
    }
}
