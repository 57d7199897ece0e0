// Host parameter values and programs: out-of-range values, NaN, automation at every buffer size,
// program numbers outside the list.
#include "HostHarness.h"

#include <limits>
#include <string>

using namespace qmvhost;

namespace
{

// Plays the input with the given normalised value set on one parameter at 0.1 s.
Channels renderWithValueAt(const Channels& input, const juce::String& name, float normalised)
{
    Host host;
    host.prepare(48000.0, 512);
    return host.render(input, fixedBlocks(512), [&](size_t start, int) {
        if (start == 4608)
            host.parameter(name).setValueNotifyingHost(normalised);
    });
}

} // namespace

struct OddValue
{
    const char* parameter;
    float normalised;
    float soundsAs; // normalised
};

class HostParameterValues : public ::testing::TestWithParam<OddValue>
{
};

TEST_P(HostParameterValues, OutOfRangeValuesSoundAsTheNearestValidOne)
{
    const auto& value = GetParam();
    const Channels input = noise(24000, 0.3, 51);
    const Channels output = renderWithValueAt(input, value.parameter, value.normalised);
    EXPECT_CLEAN(output);
    EXPECT_LT(largestDifference(output, renderWithValueAt(input, value.parameter, value.soundsAs)), 1e-6);
}

constexpr float inf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(Values, HostParameterValues,
                         ::testing::Values(OddValue { "SPHERE", -1.0f, 0.0f }, OddValue { "SPHERE", 2.0f, 1.0f },
                                           OddValue { "SPHERE", inf, 1.0f }, OddValue { "SPHERE", -inf, 0.0f },
                                           OddValue { "SPHERE", 1e30f, 1.0f }, OddValue { "CONTOUR", -1.0f, 0.0f },
                                           OddValue { "CONTOUR", 2.0f, 1.0f }, OddValue { "bypass", -1.0f, 0.0f },
                                           OddValue { "bypass", 2.0f, 1.0f }, OddValue { "bypass", inf, 1.0f }),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(HostParameters, NotANumberChangesNothing)
{
    const Channels input = noise(24000, 0.3, 52);
    const Channels untouched = renderWithValueAt(input, "SPHERE", 0.5f);
    for (const char* name : { "bypass", "SPHERE", "CONTOUR" })
    {
        Host host;
        host.prepare(48000.0, 512);
        const Channels output = host.render(input, fixedBlocks(512), [&](size_t start, int) {
            if (start == 4608)
                host.parameter(name).setValueNotifyingHost(std::numeric_limits<float>::quiet_NaN());
        });
        EXPECT_CLEAN(output);
        EXPECT_LT(largestDifference(output, untouched), 1e-6) << name;
    }
}

// Automation that toggles bypass and steps SPHERE and CONTOUR, as a host's automation lane would.
Channels renderToggled(const Channels& input, int block, size_t every)
{
    Host host;
    host.prepare(48000.0, block);
    return host.render(input, fixedBlocks(block), [&](size_t start, int) {
        if (start % every != 0)
            return;
        const auto step = start / every;
        host.set("bypass", static_cast<float>(step % 2));
        host.set("SPHERE", static_cast<float>(step % 3));
        host.set("CONTOUR", static_cast<float>((step / 3) % 3));
    });
}

// Changes every 512 samples overlap (each dip lasts longer): never a bad sample. (Their sound
// depends on the host's buffer: overlapping changes follow the clock chain, whose lists land at
// the start of the block their clock falls into.)
TEST(HostParameters, ChangesEveryFewMillisecondsGiveCleanSound)
{
    const Channels input = noise(48000, 0.3, 53);
    for (int block : { 64, 512 })
    {
        const Channels output = renderToggled(input, block, 512);
        EXPECT_CLEAN(output);
        EXPECT_LT(peak(output), 2.0);
    }
}

// Changes that do not overlap sound the same whatever the host's buffer.
TEST(HostParameters, SeparateChangesGiveTheSameSoundAtEveryBufferSize)
{
    const Channels input = noise(48000, 0.3, 57);
    const Channels reference = renderToggled(input, 512, 10240);
    EXPECT_CLEAN(reference);
    for (int block : { 1, 64, 256, 2048 })
        EXPECT_LT(largestDifference(renderToggled(input, block, 10240), reference), 1e-6) << block;
}

TEST(HostParameters, ProgramsOutsideTheListChangeNothing)
{
    Host host;
    host.prepare(48000.0, 512);
    const int programs = host.instance().getNumPrograms();
    ASSERT_GE(programs, 1);
    for (int i = 0; i < programs; ++i)
        EXPECT_FALSE(host.instance().getProgramName(i).isEmpty()) << i;
    const Channels input = noise(4800, 0.3, 54);
    host.instance().setCurrentProgram(programs - 1);
    host.render(input);
    // The blob less its program index: the index follows the host's call, and one outside the
    // list is not saved.
    auto settingsOf = [](const std::string& pluginText) {
        auto blob = juce::JSON::parse(pluginText);
        if (auto* object = blob.getDynamicObject())
            object->removeProperty("program");
        return juce::JSON::toString(blob).toStdString();
    };
    const std::string before = settingsOf(pluginTextOf(host.stateBlob()));
    for (int index :
         { -1, programs, programs + 1, 1000, std::numeric_limits<int>::max(), std::numeric_limits<int>::min() })
    {
        host.instance().setCurrentProgram(index);
        host.instance().getProgramName(index);
        const Channels output = host.render(input);
        EXPECT_CLEAN(output);
        EXPECT_EQ(settingsOf(pluginTextOf(host.stateBlob())), before) << index;
    }
    for (int i = 0; i < programs; ++i)
    {
        host.instance().setCurrentProgram(i);
        EXPECT_CLEAN(host.render(input));
        EXPECT_EQ(host.instance().getCurrentProgram(), i);
    }
}
