// What a host sees of the hosted VST3: stepped parameters and one bypass, values between steps
// and programs that survive a save and restore, and projects saved by earlier builds.
#include "HostHarness.h"

#include <iterator>

using namespace qmvhost;

// What a host lists: "bypass" as a switch that is also the host's bypass, "SPHERE" and "CONTOUR"
// as three-way selectors, the framework's program parameter and its parameters for the MIDI
// controllers the patch reads (0 to 3 of 16 channels), and no second bypass.
TEST(HostView, TheParameterListHasSteppedParametersAndOneBypass)
{
    Host host;
    auto& instance = host.instance();
    const auto& parameters = instance.getParameters();
    ASSERT_EQ(parameters.size(), 3 + 1 + 16 * 4);
    struct Own
    {
        const char* name;
        int steps;
        juce::StringArray texts;
    };
    const Own own[] = { { "bypass", 2, { "0.00", "1.00" } },
                        { "SPHERE", 3, { "0", "1", "2" } },
                        { "CONTOUR", 3, { "0", "1", "2" } } };
    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(own[i].name);
        auto* parameter = parameters[i];
        EXPECT_EQ(parameter->getName(64), own[i].name);
        EXPECT_TRUE(parameter->isDiscrete());
        EXPECT_EQ(parameter->getNumSteps(), own[i].steps);
        EXPECT_TRUE(parameter->isAutomatable());
        for (int k = 0; k < own[i].steps; ++k)
            EXPECT_EQ(parameter->getText(static_cast<float>(k) / static_cast<float>(own[i].steps - 1), 64),
                      own[i].texts[k]);
    }
    EXPECT_EQ(instance.getBypassParameter(), parameters[0]);
    EXPECT_EQ(parameters[3]->getName(64), "Program");
    EXPECT_EQ(parameters[3]->getNumSteps(), instance.getNumPrograms());
    int bypassNamed = 0;
    for (int i = 4; i < parameters.size(); ++i)
    {
        EXPECT_TRUE(parameters[i]->getName(64).startsWith("MIDI CC ")) << parameters[i]->getName(64);
        bypassNamed += parameters[i]->getName(64).containsIgnoreCase("bypass") ? 1 : 0;
    }
    EXPECT_EQ(bypassNamed, 0);
}

// Host values between the steps keep the patch's rounding: each is applied as its step, saved as
// that step, and read back as it after a restore in a fresh instance.
TEST(HostView, ValuesBetweenStepsAreAppliedSavedAndReadBackAsTheirStep)
{
    const float hostValues[] = { 0.0f, 0.2f, 0.396f, 0.5f, 0.74f, 1.0f };
    const float bypassSteps[] = { 0.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f };
    const float settingSteps[] = { 0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 2.0f };
    for (const char* name : { "bypass", "SPHERE", "CONTOUR" })
        for (size_t i = 0; i < std::size(hostValues); ++i)
        {
            const bool isBypass = juce::String(name) == "bypass";
            const float step = isBypass ? bypassSteps[i] : settingSteps[i];
            SCOPED_TRACE(testing::Message() << name << " at " << hostValues[i]);
            Host source;
            source.prepare(48000.0, 512);
            source.parameter(name).setValueNotifyingHost(hostValues[i]);
            source.render(silence(512));
            const juce::MemoryBlock blob = source.stateBlob();
            EXPECT_EQ(patcherValue(pluginTextOf(blob), name), step);

            Host target;
            target.restore(blob);
            EXPECT_EQ(target.parameter(name).getValue(), isBypass ? step : step / 2.0f);
            EXPECT_EQ(patcherValue(pluginTextOf(target.stateBlob()), name), step);
        }
}

TEST(HostView, EveryProgramSurvivesASaveAndRestore)
{
    const int programs = Host().instance().getNumPrograms();
    ASSERT_GE(programs, 2);
    for (int program = 0; program < programs; ++program)
    {
        Host source;
        source.prepare(48000.0, 512);
        source.instance().setCurrentProgram(program);
        source.render(silence(512));
        const juce::MemoryBlock blob = source.stateBlob();
        EXPECT_EQ(static_cast<int>(juce::JSON::parse(pluginTextOf(blob)).getProperty("program", -1)), program);

        Host target;
        target.instance().setCurrentProgram(programs - 1 - program);
        target.restore(blob);
        EXPECT_EQ(target.instance().getCurrentProgram(), program);
    }
}

// A project saved with program 1 ("SPHERE" 0, "CONTOUR" 2) and then other values: the restore (with
// the wrapper's component-state call that follows it) sets the program and keeps the values.
TEST(HostView, ARestoredProgramKeepsTheValuesSavedWithIt)
{
    Host source;
    source.prepare(48000.0, 512);
    source.instance().setCurrentProgram(1);
    source.render(silence(512));
    ASSERT_EQ(patcherValue(pluginTextOf(source.stateBlob()), "CONTOUR"), 2.0);
    source.set("SPHERE", 2.0f);
    source.set("CONTOUR", 0.0f);
    source.render(silence(512));
    const juce::MemoryBlock blob = source.stateBlob();

    const Channels input = noise(24000, 0.3, 46);
    Host target;
    target.restore(blob);
    target.prepare(48000.0, 512);
    const Channels output = target.render(input);
    EXPECT_EQ(target.instance().getCurrentProgram(), 1);
    const std::string restored = pluginTextOf(target.stateBlob());
    EXPECT_EQ(patcherValue(restored, "SPHERE"), 2.0);
    EXPECT_EQ(patcherValue(restored, "CONTOUR"), 0.0);
    EXPECT_LT(largestDifference(output, settingsRender(input, 0.0f, 2.0f, 0.0f)), 1e-6);
}

// A project saved by an earlier build, whose framework kept a bypass of its own in a private record
// after the plug-in's blob: the plug-in's settings come back; that bypass is gone, so the project
// reopens not bypassed.
TEST(HostView, AProjectWithTheFrameworksOldBypassRecordReopensNotBypassed)
{
    const std::string session = sessionText(2.0f, 0.0f);
    juce::MemoryOutputStream component;
    component.write(session.c_str(), session.size() + 1);
    juce::MemoryOutputStream record;
    juce::ValueTree privateData("JUCEPrivateData");
    privateData.setProperty("Bypass", true, nullptr);
    privateData.writeToStream(record);
    component.writeInt64(0);
    component.write(record.getData(), record.getDataSize());
    component.writeInt64(static_cast<juce::int64>(record.getDataSize()));
    component << "JUCEPrivateData";

    const Channels input = noise(24000, 0.3, 47);
    Host host;
    host.restore(hostBlobAround(component.getData(), component.getDataSize()));
    host.prepare(48000.0, 512);
    EXPECT_EQ(host.instance().getBypassParameter()->getValue(), 0.0f);
    EXPECT_LT(largestDifference(host.render(input), settingsRender(input, 0.0f, 2.0f, 0.0f)), 1e-6);
}
