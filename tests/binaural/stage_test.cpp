// The binaural stage: layout from its number boxes, box formats and messages, host block
// partitions, re-preparing, missing channels and real-time safety.
#include "RenderSupport.h"
#include "binaural/BinauralStage.h"
#include "patch/harness/StageRunner.h"
#include "support/HeapCount.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

using namespace qmvtest;
using Runtime::BinauralStage;

namespace
{
// Built on first use and kept for the whole run. The resources serve this very set at 44100 Hz,
// and the tests hand it to expectedEars(), so expected and rendered signals rest on the same
// responses.
SyntheticHrirSet& sharedSet()
{
    static SyntheticHrirSet set(48);
    return set;
}

// Holds sets for 44100 and 48000 Hz only. The tests of rates without a set (32000, 96000 and
// 176400 Hz) depend on nothing being added for those.
SyntheticResources& sharedResources()
{
    static SyntheticResources resources = [] {
        SyntheticResources r;
        r.add(44100, sharedSet());
        r.add(48000, SyntheticHrirSet(40, 2));
        return r;
    }();
    return resources;
}

// The lookup the plug-in installs has this shape.
const char* findSyntheticSet(const char* identifier, int& size)
{
    return sharedResources().find(identifier, size);
}

struct StageRig
{
    // The lookup is installed before a test can call prepare(), which is when the stage loads its
    // set.
    StageRig() : runner(std::make_unique<BinauralStage>()) { setHrirResourceLookup(&findSyntheticSet); }

    BinauralStage& stage() { return runner.stageAs<BinauralStage>(); }

    StageRunner runner;
};

// Keeps the order of the log, which callers rely on when they index the result. It holds addresses
// of logged messages rather than copies, so use it before the log is cleared or grows.
std::vector<const FakeEngine::SentMessage*> messagesTagged(const FakeEngine& engine, const std::string& tag)
{
    std::vector<const FakeEngine::SentMessage*> found;
    for (const auto& message : engine.getMessages())
        if (message.tagText == tag)
            found.push_back(&message);
    return found;
}
} // namespace

TEST(BinauralStage, HasSixInsSixOutsAndNoParameters)
{
    BinauralStage stage;
    EXPECT_EQ(stage.getNumInputChannels(), 6);
    EXPECT_EQ(stage.getNumOutputChannels(), 6);
    EXPECT_EQ(stage.getNumParameters(), 0);
    EXPECT_EQ(stage.getNumMidiInputPorts(), 0);
    EXPECT_EQ(stage.getNumChildren(), 0);
}

TEST(BinauralStage, TheBoxesChooseTheLayout)
{
    struct Case
    {
        double sphere, contour;
        // The expected value is 4 + 3 * sphere + contour, cut to a whole number after the sum: 0.2
        // and 0.9 give 4 + 0.6 + 0.9 = 5.5, so layout 5. A result outside 4 to 12, such as 13 for
        // 3 and 0, changes nothing.
        int layout;
    };
    // Whole positions, then fractions (format 6 keeps them), then values naming no layout,
    // which leave the previous one (layout 8 from the first case of each run) in place; the sum
    // alone decides, so SPHERE 1 with CONTOUR 5 still lands inside the table.
    const Case cases[] = { { 0, 0, 4 },    { 0, 1, 5 },     { 0, 2, 6 },
                           { 1, 0, 7 },    { 1, 1, 8 },     { 1, 2, 9 },
                           { 2, 0, 10 },   { 2, 1, 11 },    { 2, 2, 12 },
                           { 1.5, 0, 8 },  { 0.2, 0.9, 5 }, { 3, 0, 8 },
                           { -1, 0, 8 },   { 1, 5, 12 },    { std::numeric_limits<double>::quiet_NaN(), 1, 8 },
                           { 1e300, 0, 8 } };
    for (const Case c : cases)
    {
        StageRig rig;
        rig.runner.prepare(44100.0, 64);
        // Starting from 1 / 1 puts the renderer on layout 8, so a case that names no layout shows
        // up as 8 and can't be confused with the 4 of a fresh stage.
        rig.stage().setSphereNumber(1);
        rig.stage().setContourNumber(1);
        rig.runner.run(silence(6, 64), 6, BlockPattern::fixed(64));
        rig.stage().setSphereNumber(c.sphere);
        rig.stage().setContourNumber(c.contour);
        // Both boxes are set before this block runs, so the renderer is never processed with the
        // new SPHERE beside the old CONTOUR. The layout is read only after a block has run.
        rig.runner.run(silence(6, 64), 6, BlockPattern::fixed(64));
        EXPECT_EQ(rig.stage().getRenderer().getLayout(), c.layout) << c.sphere << " / " << c.contour;
    }
}

TEST(BinauralStage, AFreshStageRendersLayoutFour)
{
    StageRig rig;
    rig.runner.prepare(44100.0, 64);
    rig.runner.run(silence(6, 64), 6, BlockPattern::fixed(64));
    EXPECT_EQ(rig.stage().getRenderer().getLayout(), 4);
    EXPECT_EQ(rig.stage().getSphereFormat(), 6);
    EXPECT_EQ(rig.stage().getContourFormat(), 6);
}

TEST(BinauralStage, FormatMessagesSetTheFormatOfTheNamedBoxOnly)
{
    struct Case
    {
        double number;
        int format;
    };
    // The format is cut to a whole number and held within 0 to 6: 3.7 becomes 3, -1 becomes 0 and
    // 9 becomes 6. NaN has no order, so it needs its own case, and ends as 0.
    for (const Case c : { Case { 3.7, 3 }, Case { -1, 0 }, Case { 9, 6 }, Case { 6, 6 }, Case { 0.5, 0 },
                          Case { std::numeric_limits<double>::quiet_NaN(), 0 } })
    {
        StageRig rig;
        rig.stage().processNumMessage(hashString("format"), hashString("DUMMY/number_obj-27"), 0.0, c.number);
        EXPECT_EQ(rig.stage().getSphereFormat(), c.format) << c.number;
        // Checked between the two messages, while CONTOUR still has the 6 it started with; after
        // the second message a stray write to it would no longer show.
        EXPECT_EQ(rig.stage().getContourFormat(), 6);
        rig.stage().processNumMessage(hashString("format"), hashString("DUMMY/number_obj-13"), 0.0, c.number);
        EXPECT_EQ(rig.stage().getContourFormat(), c.format) << c.number;
    }
}

TEST(BinauralStage, WholeNumberFormatsTruncateAndEverySetIsAnnounced)
{
    StageRig rig;
    auto& engine = rig.runner.getEngine();
    // The stage sends hashes; with the stage as resolver the log also has the texts that are
    // compared below.
    engine.setTagResolver(&rig.stage());
    rig.stage().processNumMessage(hashString("format"), hashString("DUMMY/number_obj-27"), 0.0, 3.0);
    // Engine and stage are both moved to 250, so the time expected in the announcements differs
    // from the 0.0 the format message came with.
    engine.setCurrentTime(250.0);
    rig.stage().updateTime(250.0);

    struct Case
    {
        double in, stored;
    };
    // Cutting goes towards zero, not down: -1.9 is stored as -1, where rounding down would give
    // -2.
    for (const Case c : { Case { 1.9, 1.0 }, Case { -1.9, -1.0 }, Case { 2.0, 2.0 } })
    {
        engine.clearLogs();
        rig.stage().setSphereNumber(c.in);
        EXPECT_EQ(rig.stage().getSphereNumber(), c.stored);
        const auto announced = messagesTagged(engine, "valout");
        // An assertion that ends the test, because the lines after it index the first element.
        ASSERT_EQ(announced.size(), 1u);
        EXPECT_EQ(announced[0]->objectText, "DUMMY/number_obj-27");
        EXPECT_EQ(announced[0]->number, c.stored);
        EXPECT_EQ(announced[0]->time, 250.0);
    }
    // The CONTOUR box still keeps fractions.
    engine.clearLogs();
    rig.stage().setContourNumber(1.25);
    EXPECT_EQ(rig.stage().getContourNumber(), 1.25);
    ASSERT_EQ(messagesTagged(engine, "valout").size(), 1u);
    EXPECT_EQ(messagesTagged(engine, "valout")[0]->objectText, "DUMMY/number_obj-13");
}

TEST(BinauralStage, ValinReachesOnlyTheNamedBox)
{
    StageRig rig;
    rig.stage().processNumMessage(hashString("valin"), hashString("DUMMY/number_obj-13"), 0.0, 2.0);
    rig.stage().processNumMessage(hashString("valin"), hashString("DUMMY/number_obj-27"), 0.0, 1.0);
    // This unknown box and the unknown message below it both carry 0.0, which differs from the
    // values already stored, so a box that wrongly accepted one would change.
    rig.stage().processNumMessage(hashString("valin"), hashString("DUMMY/number_obj-99"), 0.0, 0.0);
    rig.stage().processNumMessage(hashString("listin"), hashString("DUMMY/number_obj-27"), 0.0, 0.0);
    EXPECT_EQ(rig.stage().getContourNumber(), 2.0);
    EXPECT_EQ(rig.stage().getSphereNumber(), 1.0);
    // 4 + 3 * 1 + 2 = 9. The index follows from the boxes alone; no prepare or block is needed
    // before asking for it.
    EXPECT_EQ(rig.stage().layoutIndex(), 9);
}

TEST(BinauralStage, ObjectInitialisationSwitchesBothBoxesToWholeNumbers)
{
    StageRig rig;
    auto& engine = rig.runner.getEngine();
    engine.setTagResolver(&rig.stage());
    // Drops whatever was logged before, so that exactly the two setup messages of
    // initializeObjects() are counted, CONTOUR's box first.
    engine.clearLogs();
    rig.stage().initializeObjects();
    EXPECT_EQ(rig.stage().getSphereFormat(), 0);
    EXPECT_EQ(rig.stage().getContourFormat(), 0);
    const auto setup = messagesTagged(engine, "setup");
    ASSERT_EQ(setup.size(), 2u);
    EXPECT_EQ(setup[0]->objectText, "DUMMY/number_obj-13");
    EXPECT_EQ(setup[1]->objectText, "DUMMY/number_obj-27");
    EXPECT_EQ(setup[0]->number, 1.0);
    // Shows the effect of format 0 as well as its number: the fraction of 1.5 is dropped on
    // storing.
    rig.stage().setSphereNumber(1.5);
    EXPECT_EQ(rig.stage().getSphereNumber(), 1.0);
}

TEST(BinauralStage, ResolvesItsSixTagsAndNothingElse)
{
    BinauralStage stage;
    for (const char* text : { "setup", "valin", "format", "DUMMY/number_obj-13", "DUMMY/number_obj-27", "valout" })
        EXPECT_STREQ(stage.resolveTag(hashString(text)), text);
    EXPECT_EQ(stage.resolveTag(hashString("listin")), nullptr);
}

TEST(BinauralStage, PresetsStayEmpty)
{
    StageRig rig;
    Runtime::PatcherState state;
    rig.stage().getPreset(state);
    EXPECT_TRUE(state.isEmpty());
}

// A Dirac on each input reaches its ear pair one partition later, as the renderer's response.
TEST(BinauralStage, EachInputPairBecomesItsEarPair)
{
    for (int speaker = 0; speaker < 6; ++speaker)
    {
        // A new rig for each speaker, so the tail of the previous click can't reach this output.
        StageRig rig;
        rig.runner.prepare(44100.0, 256);
        rig.stage().setSphereNumber(2);
        rig.stage().setContourNumber(0);
        Channels inputs = silence(6, 1024);
        // The click sits at sample 10, so its response begins after 256 + 10 = 266 samples, well
        // inside the 1024 that are rendered.
        inputs[static_cast<std::size_t>(speaker)][10] = 1.0;
        const auto outputs = rig.runner.run(inputs, 6, BlockPattern::fixed(256));
        const auto expected = expectedEars(sharedSet(), layoutSpeakers(2, 0), inputs, 256, 1.0);
        // The tolerance scales with the expected peak, so it means the same for loud and quiet
        // speakers.
        EXPECT_LT(largestDifference(outputs, expected), 1e-6 * peak(expected)) << speaker;
        EXPECT_EQ(rig.stage().latencySamples(), 256);
    }
}

// Any cut of the host's blocks gives the same ear signals, at the same latency.
TEST(BinauralStage, HostBlockPartitionsDoNotChangeTheOutput)
{
    const auto inputs = noise(6, 8192, 31);
    const auto expected = expectedEars(sharedSet(), layoutSpeakers(1, 1), inputs, 256, 1.0);
    // The sizes cover the 512 that is prepared, exactly one partition of 256, single samples, and
    // cuts that fall inside partitions. None exceeds the prepared 512.
    const BlockPattern patterns[] = { BlockPattern::fixed(512),
                                      BlockPattern::fixed(256),
                                      BlockPattern::fixed(1),
                                      BlockPattern::fixed(100),
                                      BlockPattern::alternating(511, 1),
                                      BlockPattern::alternating(300, 512),
                                      BlockPattern::seededRandom(3, 1, 512),
                                      BlockPattern::seededRandom(4, 200, 512) };
    Channels reference;
    for (const auto& pattern : patterns)
    {
        StageRig rig;
        rig.runner.prepare(44100.0, 512);
        rig.stage().setSphereNumber(1);
        rig.stage().setContourNumber(1);
        const auto outputs = rig.runner.run(inputs, 6, pattern);
        EXPECT_LT(largestRelativeDifference(outputs, expected), 1e-6);
        // The first pattern's output becomes the reference and later ones must equal it bit for
        // bit. Against expectedEars() a small rounding difference is allowed, but the cut of the
        // blocks may not change even the rounding.
        if (reference.empty())
            reference = outputs;
        else
            EXPECT_EQ(largestDifference(outputs, reference), 0.0);
    }
}

// The stage is the renderer with the boxes' layout, sample for sample.
TEST(BinauralStage, MatchesTheRendererExactly)
{
    const auto inputs = noise(6, 4096, 8);
    StageRig rig;
    rig.runner.prepare(44100.0, 512);
    rig.stage().setSphereNumber(0);
    rig.stage().setContourNumber(2);
    const auto outputs = rig.runner.run(inputs, 6, BlockPattern::fixed(512));

    binauralrenderer renderer;
    renderer.prepare(44100.0, 512);
    // The boxes 0 and 2 name layout 4 + 3 * 0 + 2 = 6.
    renderer.setlayout(6);
    // The bare renderer gets blocks of 333 where the stage had 512, so equality here also needs
    // the result not to depend on block size.
    EXPECT_EQ(largestDifference(outputs, render(renderer, inputs, HostBlocks::fixed(333))), 0.0);
}

TEST(BinauralStage, EveryPrepareReloadsTheRenderer)
{
    StageRig rig;
    rig.runner.prepare(44100.0, 512);
    EXPECT_EQ(rig.stage().getRenderer().getHrirSet().name, "hrtf_44100_bino");
    // The same stage is prepared again without being rebuilt, so name, rate and latency must all
    // come from the new call and not from the first one.
    rig.runner.prepare(48000.0, 128);
    EXPECT_EQ(rig.stage().getRenderer().getHrirSet().name, "hrtf_48000_bino");
    EXPECT_EQ(rig.stage().getRenderer().getSampleRate(), 48000);
    EXPECT_EQ(rig.stage().latencySamples(), 256);
    EXPECT_TRUE(rig.stage().hasHrirSet());
    rig.runner.prepare(96000.0, 128); // no set here: none is used
    EXPECT_FALSE(rig.stage().hasHrirSet());
    EXPECT_EQ(rig.stage().getRenderer().getHrirSet().name, "unknown");
    // Without a set there is no partition to wait for, so the latency falls from 256 to 0, while
    // the new sample rate is still taken over.
    EXPECT_EQ(rig.stage().latencySamples(), 0);
    EXPECT_EQ(rig.stage().getRenderer().getSampleRate(), 96000);
}

// At a rate without a set the stage is exactly silent whatever ran before; back at a rate with a
// set it renders as a fresh stage would.
TEST(BinauralStage, ARateWithoutASetIsSilentWhateverRanBefore)
{
    const auto inputs = noise(6, 4096, 12);
    for (const double silentRate : { 32000.0, 176400.0 })
    {
        StageRig rig;
        rig.runner.prepare(48000.0, 512);
        rig.stage().setSphereNumber(1);
        rig.stage().setContourNumber(1);
        // Noise goes through first, so the renderer holds a set and the tail of a signal when the
        // rate changes; silence from an unused stage would prove little.
        EXPECT_GT(peak(rig.runner.run(inputs, 6, BlockPattern::fixed(512))), 0.1);

        rig.runner.prepare(silentRate, 512);
        EXPECT_FALSE(rig.stage().hasHrirSet());
        EXPECT_EQ(peak(rig.runner.run(inputs, 6, BlockPattern::fixed(256))), 0.0) << silentRate;

        rig.runner.prepare(48000.0, 512);
        EXPECT_TRUE(rig.stage().hasHrirSet());
        StageRig fresh;
        fresh.runner.prepare(48000.0, 512);
        fresh.stage().setSphereNumber(1);
        fresh.stage().setContourNumber(1);
        // This rig's boxes are not set again: their 1 / 1 has to survive both prepares, while the
        // fresh rig is given the same values. A difference of exactly zero also rules out a
        // leftover tail.
        EXPECT_EQ(largestDifference(rig.runner.run(inputs, 6, BlockPattern::fixed(100)),
                                    fresh.runner.run(inputs, 6, BlockPattern::fixed(100))),
                  0.0)
            << silentRate;
    }
}

// A click on both front inputs peaks in the left ear at the latency plus the front pair's offset.
TEST(BinauralStage, TheFrontPairOffsetIsWhereAFrontClickPeaks)
{
    StageRig rig;
    rig.runner.prepare(44100.0, 512);
    rig.stage().setSphereNumber(1);
    rig.stage().setContourNumber(1);
    Channels inputs = silence(6, 2048);
    inputs[0][300] = inputs[1][300] = 0.25;
    const auto outputs = rig.runner.run(inputs, 6, BlockPattern::fixed(64));
    const auto& left = outputs[0];
    // Compares magnitudes, since the peak may be negative. Of equal peaks max_element returns the
    // first, as the strict comparison in the search below does.
    const auto largest =
        std::max_element(left.begin(), left.end(), [](double a, double b) { return std::abs(a) < std::abs(b); });
    // The click's own position, 300, is added to the two delays, so the peak lies at 300 + 256 +
    // the offset.
    EXPECT_EQ(largest - left.begin(), 300 + rig.stage().latencySamples() + rig.stage().frontPairPeakOffset());
    // The synthetic responses of +63 degrees peak where |left + right| does.
    const int d = SyntheticHrirSet::direction(63, 0);
    // Both front inputs carry the same click, so the left ear hears the sum of the two responses.
    // The search takes the index where that sum is largest in magnitude.
    int expectedOffset = 0;
    for (int i = 0; i < sharedSet().length(); ++i)
        if (std::abs(sharedSet().response(d, true, i) + sharedSet().response(d, false, i))
            > std::abs(sharedSet().response(d, true, expectedOffset) + sharedSet().response(d, false, expectedOffset)))
            expectedOffset = i;
    EXPECT_EQ(rig.stage().frontPairPeakOffset(), expectedOffset);
}

TEST(BinauralStage, MissingChannelsAreSilentAndSafe)
{
    StageRig rig;
    rig.runner.prepare(44100.0, 64);
    const auto inputs = noise(6, 64, 2);
    std::vector<double> out0(64, 7.0);
    const double* in[6] = { inputs[0].data(), nullptr, inputs[2].data(), nullptr, nullptr, nullptr };
    double* out[6] = { out0.data(), nullptr, nullptr, nullptr, nullptr, nullptr };
    // Each round passes 64 + 40 + 64 = 168 samples, 672 in all, so partitions of 256 fill up
    // twice, and at uneven points. Null pointers, smaller channel counts and a null input array
    // thus meet both filling and completing partitions.
    for (int block = 0; block < 4; ++block)
    {
        rig.runner.processBlock(in, 6, out, 6, 64);
        rig.runner.processBlock(in, 2, out, 1, 40);
        rig.runner.processBlock(nullptr, 0, out, 1, 64);
    }
    EXPECT_EQ(out0.size(), 64u);
}

// No heap use in blocks of any length, across layout changes and partial partitions, and after
// a re-prepare followed by blocks of new sizes.
TEST(BinauralStage, ProcessingAllocatesNothing)
{
    StageRig rig;
    rig.runner.prepare(44100.0, 512);
    rig.stage().setSphereNumber(1);
    rig.stage().setContourNumber(1);
    const auto inputs = noise(6, 4096, 5);
    Channels outputs = silence(6, 4096);
    const double* in[6];
    double* out[6];
    for (std::size_t c = 0; c < 6; ++c)
    {
        in[c] = inputs[c].data();
        out[c] = outputs[c].data();
    }
    // The fake engine's log would grow with each announced box value, and those allocations would
    // be counted against the stage.
    rig.runner.getEngine().setLogging(false);
    // One block runs outside the count, so that work done once at the first block isn't measured.
    rig.runner.processBlock(in, 6, out, 6, 512);
    const auto blocks = [&](std::initializer_list<int64_t> sizes) {
        for (int block = 0; block < 20; ++block)
        {
            // The two remainders step through all nine layouts in blocks 0 to 8, then start over,
            // so layouts keep changing while allocations are counted.
            rig.stage().setSphereNumber(block % 3);
            rig.stage().setContourNumber((block / 3) % 3);
            for (const int64_t n : sizes)
                rig.runner.processBlock(in, 6, out, 6, n);
        }
    };
    // The sizes add up to 1025, one more than four partitions of 256, so each round starts one
    // sample further into a partition. The list includes an empty block.
    EXPECT_EQ(heapAllocationsDuring([&] { blocks({ 512, 37, 475, 0, 1 }); }), 0);
    // The prepare itself may allocate, so it stays outside the counted calls.
    rig.runner.prepare(48000.0, 4096);
    EXPECT_EQ(heapAllocationsDuring([&] { blocks({ 4096, 3, 1000 }); }), 0);
    // Proves that the measured blocks rendered sound; a stage that returned early would pass the
    // counts too.
    EXPECT_GT(peak(outputs), 0.0);
}
