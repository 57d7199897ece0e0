// State blobs from hosts: garbage, odd values, restores before and between preparations, and saves
// and restores during playback.
#include "HostHarness.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace qmvhost;

namespace
{

// The name of each pair goes into the failure message of the test that restores the blob. The
// argument must be a text the plug-in itself saved, since several entries are cut or edited from
// it.
std::vector<std::pair<std::string, juce::MemoryBlock>> garbageBlobs(const std::string& valid)
{
    std::vector<std::pair<std::string, juce::MemoryBlock>> blobs;
    // Takes the low byte of each draw of a fixed-seed generator, so a failing blob is the same on
    // every run.
    auto bytes = [](size_t size, unsigned seed) {
        std::mt19937 random(seed);
        std::string text(size, '\0');
        for (char& c : text)
            c = static_cast<char>(random() & 0xff);
        return text;
    };
    // Wraps the content as a host would, so the garbage is inside a proper envelope. The size is
    // passed along because some contents hold NUL bytes, where a C string would end.
    auto add = [&](const std::string& name, const std::string& content) {
        blobs.emplace_back(name, hostBlobAround(content.data(), content.size()));
    };
    add("random bytes", bytes(1000, 1));
    add("truncated JSON", valid.substr(0, valid.size() / 2));
    // The length comes from the unedited text, which must have at least 40 characters: the
    // subtraction is unsigned, and a shorter text would wrap it and cut nothing.
    add("truncated patcher", withPatcherValue(valid, "SPHERE", "2").substr(0, valid.size() - 40));
    add("deeply nested arrays", std::string(200000, '['));
    // The outer object is well formed; the depth sits in the string that holds the patcher's own
    // JSON, so it only shows in the second parse.
    add("deeply nested patcher", "{\"patcher\": \"" + std::string(100000, '[') + "\", \"ui_h\": 0, \"ui_skin\": 0}");
    // Unlike the bare brackets above, these 50000 levels are all closed: the text is valid JSON,
    // and bad syntax is no reason to turn it down.
    add("deeply nested objects", [] {
        std::string text;
        for (int i = 0; i < 50000; ++i)
            text += "{\"a\":";
        return text + "1" + std::string(50000, '}');
    }());
    add("patcher a number", "{\"patcher\": 5, \"ui_h\": 0, \"ui_skin\": 0}");
    add("patcher an array", "{\"patcher\": [], \"ui_h\": 0, \"ui_skin\": 0}");
    add("patcher not JSON", "{\"patcher\": \"not json\", \"ui_h\": 0, \"ui_skin\": 0}");
    add("a JSON array", "[1, 2, 3]");
    add("a JSON string", "\"patcher\"");
    add("JSON null", "null");
    add("empty", "");
    // The count is needed: built from the literal alone, the string would end at the NUL and
    // repeat the empty case.
    add("one NUL", std::string(1, '\0'));
    // A hex escape takes in every hex digit that follows it, so the character after each run of
    // bytes must not be one; here a brace or a quote ends it.
    add("not UTF-8", "\xff\xfe\xc0\x80{\"patcher\": \"\xff\xff\"}");
    add("not UTF-8 inside the patcher", "{\"patcher\": \"{\\\"SPHERE\\\": {\\\"value\\\": \xff}}\"}");
    add("NaN", withPatcherValue(valid, "SPHERE", "NaN"));
    add("50 MB of random bytes", bytes(50u << 20, 2));
    // These last two skip the wrapper: one is the plug-in's text with no host envelope, the other
    // an envelope whose root element has no child.
    blobs.emplace_back("not a host blob", juce::MemoryBlock(valid.data(), valid.size()));
    blobs.emplace_back("host blob without the component", [] {
        juce::XmlElement state("VST3PluginState");
        juce::MemoryBlock blob;
        juce::AudioProcessor::copyXmlToBinary(state, blob);
        return blob;
    }());
    return blobs;
}

} // namespace

TEST(HostState, GarbageBlobsLeaveTheStateAndTheSoundAsTheyWere)
{
    const Channels input = noise(48000, 0.3, 41);
    Host host;
    host.set("SPHERE", 2.0f);
    host.set("CONTOUR", 0.0f);
    host.prepare(48000.0, 512);
    // One block before the baseline is read, so the values set above have reached the processor.
    // The control instance below renders the same silence, to have the same history.
    host.render(silence(512));
    const std::string before = pluginTextOf(host.stateBlob());
    ASSERT_FALSE(before.empty());
    const auto blobs = garbageBlobs(before);
    size_t next = 0;
    // With blocks of 512, starts 0, 2048, up to 47104 give 24 turns for the 20 blobs. More than
    // four further blobs need a longer input, or the count check below fails.
    const Channels output = host.render(input, fixedBlocks(512), [&](size_t start, int) {
        // One garbage blob every few blocks, during playback.
        if (start % 2048 != 0 || next >= blobs.size())
            return;
        const auto& [name, blob] = blobs[next++];
        host.restore(blob);
        EXPECT_EQ(pluginTextOf(host.stateBlob()), before) << name;
    });
    EXPECT_EQ(next, blobs.size());
    EXPECT_CLEAN(output);
    // The control goes through the same steps without a restore, so a blob that disturbed the
    // sound even briefly shows up as a difference.
    EXPECT_LT(largestDifference(output,
                                [&] {
                                    Host control;
                                    control.set("SPHERE", 2.0f);
                                    control.set("CONTOUR", 0.0f);
                                    control.prepare(48000.0, 512);
                                    control.render(silence(512));
                                    return control.render(input);
                                }()),
              1e-6);
}

TEST(HostState, ABlobThatFailsChangesNoEditorSettingEither)
{
    Host host;
    const std::string before = pluginTextOf(host.stateBlob());
    // The outer JSON parses and only the patcher is bad. A restore that applied ui_h or ui_skin
    // before it had checked the patcher would change the saved text.
    host.restore(hostBlobAround(std::string("{\"patcher\": \"not json\", \"ui_h\": 700, \"ui_skin\": 1}")));
    EXPECT_EQ(pluginTextOf(host.stateBlob()), before);
}

struct ValueTweak
{
    const char* parameter;
    // Put into the patcher as raw JSON, so a string value carries its own quotes.
    const char* json;
    // The plain value the restored instance should sound like; NaN: the value before the restore.
    double soundsAs;
};

class HostStateTweaks : public ::testing::TestWithParam<ValueTweak>
{
};

TEST_P(HostStateTweaks, OddValuesSoundAsTheNearestValidOneOrChangeNothing)
{
    const auto& tweak = GetParam();
    const Channels input = noise(24000, 0.3, 42);
    // The blob of an older session with SPHERE 1, CONTOUR 1, bypass 0, one value then edited.
    const std::string session = sessionText(1.0f, 1.0f);
    const std::string edited = withPatcherValue(session, tweak.parameter, tweak.json);

    float values[3] = { 0.0f, 1.0f, 1.0f }; // bypass, SPHERE, CONTOUR of the session
    // The index order is shared by values, start and expected, and by the arguments of
    // settingsRender below.
    const char* names[3] = { "bypass", "SPHERE", "CONTOUR" };
    // The restoring instance starts elsewhere: a refused value keeps what it had.
    float start[3] = { 0.0f, 2.0f, 0.0f };
    // Only the edited entry departs from the session. For SPHERE "x" this gives 0, 2, 1: SPHERE
    // keeps its start value 2, while CONTOUR still takes the session's 1, so one refused value
    // does not refuse the blob.
    float expected[3] = { values[0], values[1], values[2] };
    for (int i = 0; i < 3; ++i)
        if (juce::String(names[i]) == tweak.parameter)
            expected[i] = std::isnan(tweak.soundsAs) ? start[i] : static_cast<float>(tweak.soundsAs);

    for (const bool beforePrepare : { true, false })
    {
        Host host;
        for (int i = 0; i < 3; ++i)
            host.set(names[i], start[i]);
        if (beforePrepare)
            host.restore(hostBlobAround(edited));
        host.prepare(48000.0, 512);
        if (!beforePrepare)
            host.restore(hostBlobAround(edited));
        const Channels output = host.render(input);
        EXPECT_CLEAN(output);
        const std::string restored = pluginTextOf(host.stateBlob());
        EXPECT_EQ(patcherValue(restored, tweak.parameter), expected[tweak.parameter == std::string("bypass")   ? 0
                                                                    : tweak.parameter == std::string("SPHERE") ? 1
                                                                                                               : 2])
            << (beforePrepare ? "before" : "after") << " the preparation";
        // The sound is compared only when the restore came before the preparation; in the other
        // order the saved value and the cleanness of the output are checked.
        if (beforePrepare)
        {
            EXPECT_LT(largestDifference(output, settingsRender(input, expected[0], expected[1], expected[2])), 1e-6);
        }
    }
}

// Values are rounded and held to the range: 0.4 gives 0, 1.6 gives 2, 2.7 gives 2. 1e308 fits a
// double but not a float, so it must be limited before it is narrowed. Test names may hold only
// letters, digits and underscores, hence the index; inserting a case renames those after it.
INSTANTIATE_TEST_SUITE_P(
    Tweaks, HostStateTweaks,
    ::testing::Values(ValueTweak { "SPHERE", "2.7", 2.0 }, ValueTweak { "SPHERE", "-1", 0.0 },
                      ValueTweak { "SPHERE", "1e308", 2.0 }, ValueTweak { "SPHERE", "-1e308", 0.0 },
                      ValueTweak { "SPHERE", "\"x\"", std::nan("") }, ValueTweak { "SPHERE", "null", std::nan("") },
                      ValueTweak { "SPHERE", "[2]", std::nan("") },
                      ValueTweak { "SPHERE", "{\"value\": 2}", std::nan("") }, ValueTweak { "CONTOUR", "0.4", 0.0 },
                      ValueTweak { "CONTOUR", "1.6", 2.0 }, ValueTweak { "bypass", "0.7", 1.0 },
                      ValueTweak { "bypass", "5", 1.0 }, ValueTweak { "bypass", "-3", 0.0 }),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(HostState, AStateTakenBeforeAnyPreparationRestoresElsewhere)
{
    Host source;
    source.set("SPHERE", 0.0f);
    source.set("CONTOUR", 2.0f);
    // The host's values reach the plug-in's controller at once; its processor hears of them with
    // the next block or restore, so the blob is taken after a short idle run.
    const juce::MemoryBlock blob = source.stateBlob();
    const std::string text = pluginTextOf(blob);
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(juce::JSON::parse(text).isObject());

    const Channels input = noise(24000, 0.3, 43);
    Host target;
    target.restore(blob);
    target.prepare(48000.0, 512);
    const Channels restoredOutput = target.render(input);
    // The expected values are read from the blob, so the target is held to what the blob says.
    EXPECT_LT(largestDifference(restoredOutput, settingsRender(input, 0.0f, patcherValue(text, "SPHERE"),
                                                               patcherValue(text, "CONTOUR"))),
              1e-6);
}

TEST(HostState, ARestoreBetweenPreparationsSoundsAsAFreshInstanceWithThoseValues)
{
    const Channels input = noise(24000, 0.3, 44);
    const std::string session = sessionText(2.0f, 0.0f);
    Host host;
    host.prepare(48000.0, 512);
    host.render(input);
    // The instance has played with other values at 48 kHz by now; anything left over from that run
    // would set it apart from the fresh 96 kHz render.
    host.instance().releaseResources();
    host.restore(hostBlobAround(session));
    host.prepare(96000.0, 512);
    EXPECT_LT(largestDifference(host.render(input), settingsRender(input, 0.0f, 2.0f, 0.0f, 96000.0)), 1e-6);
}

// Once playback runs, saves and restores cost no block. Restores that race the very first block
// settle the restored values before it, and a block that comes during that settle is silent: at
// most one such run at the start, never a silent block once the track has sounded.
TEST(HostState, SavesAndRestoresOnTheMessageThreadDuringPlaybackCostNoBlock)
{
    for (bool waitForPlayback : { false, true })
    {
        const std::string sphere0 = sessionText(0.0f, 1.0f);
        const std::string sphere2 = withPatcherValue(sphere0, "SPHERE", "2");

        Host host;
        host.prepare(48000.0, 64);
        // Blocks that hold nothing but the latency's leading silence.
        const int leadingSilentBlocks = (host.latency() + 63) / 64;
        std::atomic<bool> stop { false };
        std::atomic<int> firstSoundingBlock { -1 };
        std::atomic<int> silentBlocksAfterSound { 0 };
        std::atomic<int> blocks { 0 };
        std::atomic<int> defectiveSamples { 0 };
        juce::AudioBuffer<float> buffer(2, 64);
        std::thread audio([&] {
            std::mt19937 random(45);
            std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
            juce::MidiBuffer midi;
            // Runs unpaced until told to stop, but for at least 200 blocks, so quick restores
            // still leave enough output to judge.
            while (!stop.load() || blocks.load() < 200)
            {
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < 64; ++i)
                        buffer.setSample(c, i, sample(random));
                host.instance().processBlock(buffer, midi);
                bool silent = true;
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < 64; ++i)
                    {
                        const float v = buffer.getSample(c, i);
                        silent = silent && v == 0.0f;
                        // Counts infinities, NaNs and denormals; an exact zero is fine.
                        if (!std::isfinite(v) || (v != 0.0f && std::fabs(v) < std::numeric_limits<float>::min()))
                            ++defectiveSamples;
                    }
                // The counter goes up at the end of the pass, so here it is still this block's
                // index, from 0.
                if (!silent && firstSoundingBlock.load() < 0)
                    firstSoundingBlock = blocks.load();
                silentBlocksAfterSound += silent && firstSoundingBlock.load() >= 0 ? 1 : 0;
                ++blocks;
            }
        });
        // A count above 0 means the first processBlock has returned, so no restore can race it in
        // this run.
        if (waitForPlayback)
            while (blocks.load() == 0)
                std::this_thread::yield();
        for (int i = 0; i < 200; ++i)
        {
            host.restore(hostBlobAround(i % 2 == 0 ? sphere0 : sphere2));
            const std::string captured = pluginTextOf(host.stateBlob());
            // Must not become an ASSERT: returning from here would destroy a thread that is still
            // joinable, which ends the process.
            EXPECT_TRUE(juce::JSON::parse(captured).isObject()) << "capture " << i;
        }
        host.restore(hostBlobAround(sphere2));
        stop = true;
        // Joined before the results are read, and before the locals the thread uses by reference
        // go away.
        audio.join();
        // Without this check a track that stayed silent would pass the next ones, with -1 as its
        // first block and no silence counted.
        EXPECT_GE(firstSoundingBlock.load(), 0) << "the track never sounded";
        EXPECT_EQ(silentBlocksAfterSound.load(), 0) << "of " << blocks.load() << " blocks";
        if (waitForPlayback)
        {
            EXPECT_LE(firstSoundingBlock.load(), leadingSilentBlocks);
        }
        EXPECT_EQ(defectiveSamples.load(), 0);
        EXPECT_EQ(patcherValue(pluginTextOf(host.stateBlob()), "SPHERE"), 2.0);
    }
}
