// What the host set is what a save holds, at once: a value set (or a program chosen) and the state
// read straight after, with no block and no message loop in between, before any preparation,
// between the preparation and the first block, or during playback; restored in a fresh instance,
// that value comes back.
#include "HostHarness.h"

#include <string>
#include <vector>

using namespace qmvhost;

namespace
{

enum class Moment
{
    neverPrepared,
    preparedNoBlock,
    afterBlocks
};

const char* describe(Moment moment)
{
    switch (moment)
    {
        case Moment::neverPrepared:
            return "never prepared";
        case Moment::preparedNoBlock:
            return "prepared, no block yet";
        default:
            return "after some blocks";
    }
}

struct Change
{
    const char* parameter; // or "program"
    // Plain values set one after the other (for "program", the program's index); each is saved at
    // once. The defaults are bypass 0, SPHERE 1, CONTOUR 1, program 0.
    std::vector<float> values;
};

// The plain value of the parameter as the instance reports it to the host.
float hostValue(Host& host, const juce::String& name)
{
    const float normalised = host.parameter(name).getValue();
    return name == "bypass" ? normalised : normalised * 2.0f;
}

int savedProgram(const std::string& pluginText)
{
    const auto program = juce::JSON::parse(pluginText).getProperty("program", {});
    return program.isVoid() ? -1 : static_cast<int>(program);
}

} // namespace

TEST(HostSaves, AValueSetJustBeforeASaveIsInItAndComesBackInAFreshInstance)
{
    // Program 1 is SPHERE 0, CONTOUR 2; program 0 the initial values.
    const float programSphere[] = { 1.0f, 0.0f };
    const float programContour[] = { 1.0f, 2.0f };
    const Change changes[] = { { "bypass", { 1.0f, 0.0f, 1.0f } },
                               { "SPHERE", { 2.0f, 0.0f } },
                               { "CONTOUR", { 0.0f, 2.0f } },
                               { "program", { 1.0f, 0.0f, 1.0f } } };
    for (const Change& change : changes)
        for (const Moment moment : { Moment::neverPrepared, Moment::preparedNoBlock, Moment::afterBlocks })
        {
            const juce::String name = change.parameter;
            SCOPED_TRACE(name + ", " + describe(moment));
            Host host;
            if (moment != Moment::neverPrepared)
                host.prepare(48000.0, 512);
            if (moment == Moment::afterBlocks)
                host.render(noise(4096, 0.1, 5));

            juce::MemoryBlock blob;
            for (const float value : change.values)
            {
                if (name == "program")
                    host.instance().setCurrentProgram(static_cast<int>(value));
                else
                    host.set(name, value);
                blob = host.stateBlob();
                const std::string text = pluginTextOf(blob);
                if (name == "program")
                {
                    const auto program = static_cast<size_t>(value);
                    EXPECT_EQ(savedProgram(text), static_cast<int>(program));
                    EXPECT_EQ(patcherValue(text, "SPHERE"), programSphere[program]) << "program " << program;
                    EXPECT_EQ(patcherValue(text, "CONTOUR"), programContour[program]) << "program " << program;
                }
                else
                {
                    EXPECT_EQ(patcherValue(text, name), value) << "saved after setting " << value;
                    EXPECT_EQ(hostValue(host, name), value) << "read back after setting " << value;
                }
            }

            Host fresh;
            fresh.restore(blob);
            const std::string restored = pluginTextOf(fresh.stateBlob());
            if (name == "program")
            {
                const auto program = static_cast<size_t>(change.values.back());
                EXPECT_EQ(savedProgram(restored), static_cast<int>(program));
                EXPECT_EQ(hostValue(fresh, "SPHERE"), programSphere[program]);
                EXPECT_EQ(hostValue(fresh, "CONTOUR"), programContour[program]);
            }
            else
            {
                EXPECT_EQ(hostValue(fresh, name), change.values.back());
                EXPECT_EQ(patcherValue(restored, name), change.values.back());
            }
        }
}
