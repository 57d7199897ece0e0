// The MIDI controllers the built VST3 offers a VST3 host, asked as a host asks: through the SDK's
// module loader, the controller's parameter list and MIDI mapping, and controller values sent as
// parameter changes in process calls. Controllers 3, 1 and 2 drive "bypass", "SPHERE" and
// "CONTOUR" on any channel; only controllers 0 to 3 of each channel are parameters, with the IDs
// they always had.
#include "Vst3SdkHost.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace
{

using namespace qmvvst3;
using namespace Steinberg;

constexpr int midiChannels = 16;
constexpr int emulatedControllers = 4; // 0 to 3
// Controller numbers a VST3 host may ask for: 0-127, channel pressure (128), pitch bend (129).
constexpr int controllerNumbers = 130;

// A controller's parameter ID, as saved sessions and hosts' MIDI maps know it: the wrapper's offset
// ('mdm' and a zero byte) + 130 per channel + the controller number.
ParamID controllerParameterId(int channel, int controller)
{
    return 0x6d636d00u + static_cast<ParamID>(controllerNumbers * channel + controller);
}

// The plug-in's own parameters and the program parameter, as the host has always seen them.
struct ListedParameter
{
    const char* title;
    ParamID id;
    int32 stepCount;
    ParamValue defaultNormalized;
    int32 flags;
};

// The three values a state holds (-1: not read).
struct Settings
{
    double bypass = -1.0;
    double sphere = -1.0;
    double contour = -1.0;
    double& operator[](const std::string& name)
    {
        return name == "bypass" ? bypass : name == "SPHERE" ? sphere : contour;
    }
    bool operator==(const Settings& other) const
    {
        return bypass == other.bypass && sphere == other.sphere && contour == other.contour;
    }
};

std::string describe(const Settings& s)
{
    return "bypass " + std::to_string(s.bypass) + ", SPHERE " + std::to_string(s.sphere) + ", CONTOUR "
           + std::to_string(s.contour);
}

// The three values the component's state holds.
Settings savedSettings(Vst3Host& host)
{
    const auto blob = juce::JSON::parse(juce::String(host.componentStateText()));
    const auto patcher = juce::JSON::parse(blob.getProperty("patcher", "").toString());
    Settings settings;
    for (const char* name : { "bypass", "SPHERE", "CONTOUR" })
        settings[name] = static_cast<double>(patcher[name]["value"]);
    return settings;
}

// A controller value as a VST3 host sends it: value / 127.
ParamValue normalizedControllerValue(int value)
{
    return value / 127.0;
}

// The first few of a list of faults, and their count.
std::string summary(const std::vector<std::string>& faults)
{
    std::string text = std::to_string(faults.size()) + " wrong:";
    for (size_t i = 0; i < faults.size() && i < 8; ++i)
        text += "\n  " + faults[i];
    return text;
}

} // namespace

TEST(Vst3MidiControllers, TheHostListsThePluginsParametersTheProgramAndControllersZeroToThreeOfEachChannel)
{
    Vst3Host host;
    const auto parameters = host.parameters();
    // "bypass", "SPHERE", "CONTOUR", the program, and 4 controllers on each of 16 channels.
    ASSERT_EQ(parameters.size(), 3u + 1u + 64u);

    // As before: the IDs hosts automate and map, steps, defaults and flags.
    const ListedParameter own[] = {
        { "bypass", 0x2e186ce8u, 1, 0.0, Vst::ParameterInfo::kCanAutomate | Vst::ParameterInfo::kIsBypass },
        { "SPHERE", 0x122b5bcdu, 2, 0.5, Vst::ParameterInfo::kCanAutomate },
        { "CONTOUR", 0x6382e6bau, 2, 0.5, Vst::ParameterInfo::kCanAutomate },
        { "Program", 0x70727374u, 1, 0.0, Vst::ParameterInfo::kCanAutomate | Vst::ParameterInfo::kIsProgramChange },
    };
    for (size_t i = 0; i < std::size(own); ++i)
    {
        SCOPED_TRACE(own[i].title);
        EXPECT_EQ(titleOf(parameters[i]), own[i].title);
        EXPECT_EQ(parameters[i].id, own[i].id);
        EXPECT_EQ(parameters[i].stepCount, own[i].stepCount);
        EXPECT_EQ(parameters[i].defaultNormalizedValue, own[i].defaultNormalized);
        EXPECT_EQ(parameters[i].flags, own[i].flags);
    }

    std::set<ParamID> expected;
    for (int channel = 0; channel < midiChannels; ++channel)
        for (int controller = 0; controller < emulatedControllers; ++controller)
            expected.insert(controllerParameterId(channel, controller));
    std::set<ParamID> listed;
    for (size_t i = std::size(own); i < parameters.size(); ++i)
        listed.insert(parameters[i].id);
    EXPECT_EQ(listed, expected);
}

// Asked in turn for every controller number of every channel, as hosts that look a controller up
// when it arrives do, and for numbers out of range, as validators do.
TEST(Vst3MidiControllers, TheMidiMappingAssignsControllersZeroToThreeOfEachChannelAndNothingElse)
{
    Vst3Host host;
    FUnknownPtr<Vst::IMidiMapping> mapping(host.controller);
    ASSERT_TRUE(mapping);
    const auto parameters = host.parameters();
    std::set<ParamID> listed;
    for (const auto& info : parameters)
        listed.insert(info.id);

    std::vector<std::string> wrong;
    const auto ask = [&](int channel, int controller, bool assigned) {
        constexpr ParamID untouched = 0xfffffffe;
        ParamID id = untouched;
        const auto result = mapping->getMidiControllerAssignment(0, static_cast<int16>(channel),
                                                                 static_cast<Vst::CtrlNumber>(controller), id);
        const auto where = "channel " + std::to_string(channel) + " controller " + std::to_string(controller);
        if (!assigned && result != kResultFalse)
            wrong.push_back(where + " is assigned (" + std::to_string(id) + ")");
        if (assigned
            && (result != kResultTrue || id != controllerParameterId(channel, controller) || listed.count(id) == 0))
            wrong.push_back(where + " answers " + std::to_string(result) + " with " + std::to_string(id));
    };

    for (int channel = 0; channel < midiChannels; ++channel)
        for (int controller = 0; controller <= controllerNumbers; ++controller)
            ask(channel, controller, controller < emulatedControllers);
    for (const int channel : { -32768, -1, 16, 17, 255, 32767 })
        for (const int controller : { 0, 1, 3 })
            ask(channel, controller, false);
    for (const int channel : { 0, 15 })
        for (const int controller : { -32768, -1, 130, 131, 255, 32767 })
            ask(channel, controller, false);
    EXPECT_TRUE(wrong.empty()) << summary(wrong);
}

// A controller's parameter changed in a process call moves its setting as the controller's value
// does: controller 3 switches "bypass" (0 off, 1 to 127 on), controllers 1 and 2 step "SPHERE" and
// "CONTOUR" (0 to 31: 0, 32 to 95: 1, 96 to 127: 2: the value times 0.007874015748, doubled and
// rounded with halves away from zero), on every channel; controller 0 moves nothing.
TEST(Vst3MidiControllers, ControllersOneToThreeMoveTheSettingsOnEveryChannel)
{
    struct Row
    {
        int value;
        double bypass;
        double setting;
    };
    const Row rows[] = { { 0, 0, 0 },  { 1, 1, 0 },  { 31, 1, 0 }, { 32, 1, 1 },
                         { 64, 1, 1 }, { 95, 1, 1 }, { 96, 1, 2 }, { 127, 1, 2 } };
    struct Drive
    {
        int controller;
        const char* setting;
    };
    const Drive drives[] = { { 3, "bypass" }, { 1, "SPHERE" }, { 2, "CONTOUR" } };

    Vst3Host host;
    ASSERT_EQ(host.process({}, Vst3Host::maxBlock), kResultTrue);
    std::vector<std::string> wrong;
    // One block with the controller at this value; the settings then saved.
    const auto send = [&](int channel, int controller, int value, const Settings& expected) {
        ASSERT_EQ(
            host.process({ { controllerParameterId(channel, controller), normalizedControllerValue(value) } }, 64),
            kResultTrue);
        const Settings saved = savedSettings(host);
        if (!(saved == expected))
            wrong.push_back("channel " + std::to_string(channel) + " controller " + std::to_string(controller)
                            + " value " + std::to_string(value) + ": " + describe(saved) + ", not "
                            + describe(expected));
    };

    Settings settings = savedSettings(host);
    for (int channel = 0; channel < midiChannels; ++channel)
    {
        for (const auto& drive : drives)
        {
            const bool isBypass = drive.controller == 3;
            for (const auto& row : rows)
            {
                const double target = isBypass ? row.bypass : row.setting;
                // First another value, so that every row shows a change.
                const int other = target == 0 ? 127 : 0;
                settings[drive.setting] = target == 0 ? (isBypass ? 1 : 2) : 0;
                send(channel, drive.controller, other, settings);
                settings[drive.setting] = target;
                send(channel, drive.controller, row.value, settings);
            }
        }
        send(channel, 0, 127, settings);
        send(channel, 0, 0, settings);
    }
    EXPECT_TRUE(wrong.empty()) << summary(wrong);
}
