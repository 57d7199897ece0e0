// The top patcher's parameter face, MIDI controllers, children and preset state.
#include "TopPatcherRig.h"

#include "engine/PatcherStateJson.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <string>

namespace
{

using Runtime::TopPatcher;

// Checks the top patcher from outside: its three parameters and how values are converted and set,
// the MIDI controllers that drive them, its 49 children and its preset state. A value reaches a
// parameter by a plain setter, a normalised setter, a control change or a restored preset, and the
// tests read it back through getParameterValue. Each test builds its own rig, and some keep using
// one patcher across several steps, so the order of the steps within a test matters.
TEST(TopPatcherParameters, IdsRangesStepsAndDefaults)
{
    qmvtest::TopPatcherRig rig;
    TopPatcher& top = *rig.top;
    ASSERT_EQ(top.getNumParameters(), 3);

    struct Expected
    {
        const char* id;
        double maximum, initial;
        int steps;
        bool enumerated;
    };
    // Columns: id, maximum, initial value, steps, enumerated. The on/off parameter reports 1 step
    // and no value names, the three-way ones report 3 steps and the names "0" to "2".
    const Expected expected[] = { { "bypass", 1, 0, 1, false },
                                  { "SPHERE", 2, 1, 3, true },
                                  { "CONTOUR", 2, 1, 3, true } };
    for (int index = 0; index < 3; ++index)
    {
        SCOPED_TRACE(index);
        const Expected& e = expected[index];
        EXPECT_STREQ(top.getParameterId(index), e.id);
        EXPECT_STREQ(top.getParameterName(index), e.id);
        EXPECT_EQ(top.getParameterValue(index), e.initial);

        Runtime::ParameterInfo info;
        // A marker array: if the pointer is still this one after the call, getParameterInfo did
        // not touch the field.
        const char* callersEnum[] = { "x" };
        info.enumValues = callersEnum;
        // Set to the opposite of the expected result, so the check for true below proves that the
        // call wrote it.
        info.visible = false;
        top.getParameterInfo(index, &info);
        EXPECT_EQ(info.type, 0);
        EXPECT_EQ(info.ioType, 2);
        EXPECT_EQ(info.minimum, 0.0);
        EXPECT_EQ(info.maximum, e.maximum);
        EXPECT_EQ(info.initialValue, e.initial);
        EXPECT_EQ(info.exponent, 1.0);
        EXPECT_EQ(info.steps, e.steps);
        EXPECT_FALSE(info.debug);
        EXPECT_TRUE(info.saveable && info.transmittable && info.initialized && info.visible);
        EXPECT_STREQ(info.displayName, "");
        EXPECT_STREQ(info.unit, "");
        EXPECT_EQ(info.signalIndex, -1);
        if (e.enumerated)
        {
            EXPECT_STREQ(info.enumValues[0], "0");
            EXPECT_STREQ(info.enumValues[1], "1");
            EXPECT_STREQ(info.enumValues[2], "2");
        }
        else
            EXPECT_EQ(info.enumValues, callersEnum); // left as the caller set it
    }

    // Indices no child owns.
    EXPECT_STREQ(top.getParameterName(3), "bogus");
    EXPECT_STREQ(top.getParameterId(3), "bogus");
    EXPECT_EQ(top.getParameterValue(3), 0.0);
    EXPECT_EQ(top.convertToNormalizedParameterValue(5, 7.5), 7.5);
    // Out-of-range indices are not treated alike: the conversion to normalised and the constraint
    // hand 7.5 back unchanged, but this direction still clamps it to 1.0.
    EXPECT_EQ(top.convertFromNormalizedParameterValue(5, 7.5), 1.0);
    EXPECT_EQ(top.constrainParameterValue(5, 7.5), 7.5);
}

TEST(TopPatcherParameters, NormalisationAndConstraint)
{
    qmvtest::TopPatcherRig rig;
    const TopPatcher& top = *rig.top;
    struct Case
    {
        int index;
        double x, toNormalized, fromNormalized, constrained;
    };
    // Columns: index, x, x to normalised, x from normalised, x constrained. For index 0 the two
    // conversions turn anything above 0 into 1, while the constraint rounds: 0.3 converts to 1 but
    // is constrained to 0. For the three-way parameters, to normalised rounds and clamps first,
    // then halves: 0.74 becomes 1, then 0.5. From normalised clamps to 1, doubles, then rounds
    // with halves going up: 0.25 gives 0.5, hence 1, and 0.75 gives 1.5, hence 2.
    const Case cases[] = {
        { 0, 0.0, 0.0, 0.0, 0.0 },  { 0, 0.3, 1.0, 1.0, 0.0 },  { 0, 0.5, 1.0, 1.0, 1.0 },  { 0, -2.0, 0.0, 0.0, 0.0 },
        { 0, 4.0, 1.0, 1.0, 1.0 },  { 1, 1.0, 0.5, 2.0, 1.0 },  { 1, 0.24, 0.0, 0.0, 0.0 }, { 2, 0.25, 0.0, 1.0, 0.0 },
        { 2, 0.74, 0.5, 1.0, 1.0 }, { 2, 0.75, 0.5, 2.0, 1.0 }, { 1, 1.5, 1.0, 2.0, 2.0 },  { 2, -3.0, 0.0, 0.0, 0.0 },
        { 1, 7.0, 1.0, 2.0, 2.0 },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << "index " << c.index << " x " << c.x);
        EXPECT_EQ(top.convertToNormalizedParameterValue(c.index, c.x), c.toNormalized);
        EXPECT_EQ(top.convertFromNormalizedParameterValue(c.index, c.x), c.fromNormalized);
        EXPECT_EQ(top.constrainParameterValue(c.index, c.x), c.constrained);
    }
}

TEST(TopPatcherParameters, SettersRoundClampAndNotify)
{
    qmvtest::TopPatcherRig rig;
    rig.start();
    TopPatcher& top = *rig.top;
    // The same 0.3 ends differently by the two setters: as a plain value it rounds down to 0, as a
    // normalised value it counts as on because it is above 0.
    top.setParameterValue(0, 0.3, 0.0);
    EXPECT_EQ(top.getParameterValue(0), 0.0);
    top.setParameterNormalized(0, 0.3, 0.0);
    EXPECT_EQ(top.getParameterValue(0), 1.0);

    // Pairs of value sent and value kept: halves round up (1.5 to 2, 1.4 to 1), and anything
    // outside 0 to 2 is clamped.
    const double sphereCases[][2] = { { 1.5, 2 }, { -3, 0 }, { 7, 2 }, { 1.4, 1 } };
    for (const auto& c : sphereCases)
    {
        top.setParameterValue(1, c[0], 0.0);
        EXPECT_EQ(top.getParameterValue(1), c[1]) << c[0];
    }

    // The same value twice: two notices, one settings change.
    rig.engine.clearLogs();
    // Starting the rig and the calls above may have left clocks pending, so only those added after
    // this point are counted.
    const size_t clocksBefore = rig.engine.getPendingClocks().size();
    top.setParameterValue(2, 2.0, 0.0);
    top.setParameterValue(2, 2.0, 0.0);
    // Notices go out per call, even when the value stays the same. Asserted because the next lines
    // read the second entry.
    ASSERT_EQ(rig.engine.getParameterNotices().size(), 2u);
    EXPECT_EQ(rig.engine.getParameterNotices()[1].index, 2);
    EXPECT_EQ(rig.engine.getParameterNotices()[1].value, 2.0);
    int changes = 0;
    for (size_t i = clocksBefore; i < rig.engine.getPendingClocks().size(); ++i)
        if (rig.engine.getPendingClocks()[i].clockIndex == TopPatcher::contourFirstStageClock)
        {
            ++changes;
            EXPECT_EQ(rig.engine.getPendingClocks()[i].value, 2.0);
        }
    // The first call moves CONTOUR from 1 to 2 and schedules the change; the second finds it at 2
    // already and schedules nothing.
    EXPECT_EQ(changes, 1);
}

TEST(TopPatcherParameters, MidiControlChangesDriveTheParameters)
{
    qmvtest::TopPatcherRig rig;
    TopPatcher& top = *rig.top;
    struct Case
    {
        uint8_t status, controller, value;
        int index;
        double expected;
    };
    // Columns: status, controller, value, parameter index, expected value. Controller 1 drives
    // SPHERE, 2 CONTOUR and 3 bypass, on whatever channel the low half of the status byte names.
    // The results fit value / 127 read as a normalised value: 31 / 127 * 2 = 0.49 gives 0 and 32
    // gives 0.50, just over the half, hence 1; 95 gives 1.496, hence 1, and 96 gives 1.51, hence
    // 2. For bypass a value of 1 is already on.
    const Case cases[] = {
        { 0xBF, 1, 32, 1, 1.0 },  { 0xB0, 1, 31, 1, 0.0 },  { 0xB3, 1, 95, 1, 1.0 },
        { 0xB0, 1, 96, 1, 2.0 },  { 0xB0, 2, 127, 2, 2.0 }, { 0xB0, 2, 0, 2, 0.0 },
        { 0xB0, 3, 127, 0, 1.0 }, { 0xB5, 3, 0, 0, 0.0 },   { 0xB0, 3, 1, 0, 1.0 },
    };
    // The cases share one patcher and run in order, so each starts from the value the one before
    // it left.
    for (const Case& c : cases)
    {
        const uint8_t bytes[3] = { c.status, c.controller, c.value };
        top.processMidiEvent(0.0, 0, bytes, 3);
        EXPECT_EQ(top.getParameterValue(c.index), c.expected)
            << "status " << int(c.status) << " cc " << int(c.controller) << " value " << int(c.value);
    }

    // Controller 4 and a note-on change nothing.
    const double before[3] = { top.getParameterValue(0), top.getParameterValue(1), top.getParameterValue(2) };
    const uint8_t other[2][3] = { { 0xB0, 4, 127 }, { 0x90, 1, 127 } };
    for (const auto& bytes : other)
        top.processMidiEvent(0.0, 0, bytes, 3);
    for (int index = 0; index < 3; ++index)
        EXPECT_EQ(top.getParameterValue(index), before[index]);
}

// Names by slot. The slot order is checked only against this array, since the JSON comparison
// further down does not depend on the order of keys.
const char* const childOrder[49] = {
    "gate[3]",  "DUMMY",    "p_obj-120", "p_obj-90", "p_obj-46", "p_obj-86", "p_obj-68", "p_obj-42", "p_obj-41",
    "p_obj-40", "p_obj-39", "p_obj-57",  "lim",      "gate[2]",  "early",    "s[1]",     "gate[1]",  "FDN",
    "s[10]",    "s",        "s[2]",      "s[3]",     "s[4]",     "s[5]",     "s[6]",     "s[7]",     "s[8]",
    "s[9]",     "c[6]",     "c[5]",      "gate",     "p_obj-8",  "p_obj-1",  "p_obj-4",  "p_obj-9",  "c[4]",
    "c[2]",     "c[1]",     "c[12]",     "c[11]",    "c[3]",     "c",        "c[10]",    "p_obj-23", "p_obj-49",
    "p_obj-16", "c[8]",     "c[7]",      "c[9]",
};

TEST(TopPatcherStructure, ChildrenInOrderLinkedToTheTop)
{
    qmvtest::TopPatcherRig rig;
    TopPatcher& top = *rig.top;
    for (int slot = 0; slot < 49; ++slot)
    {
        SCOPED_TRACE(childOrder[slot]);
        EXPECT_STREQ(top.getChildName(slot), childOrder[slot]);
        Runtime::PatcherInterfaceImpl* child = top.getChild(slot);
        // Asserted because the following lines dereference the child.
        ASSERT_NE(child, nullptr);
        // The children reach the engine through the top's piece clock.
        EXPECT_EQ(child->getEngine(), top.getChildEngine());
        // The cast turns the address of the top into that of its event target base, the type the
        // child hands back, so like is compared with like.
        EXPECT_EQ(child->getParentEventTarget(), static_cast<Runtime::PatcherEventTarget*>(&top));
        // The top's own parameters take indices 0 to 2 and no child adds any, so the offset is 3
        // for every slot.
        EXPECT_EQ(top.getChildParameterOffset(child), 3);
        auto* generated = dynamic_cast<Runtime::GeneratedChildPatcher*>(child);
        ASSERT_NE(generated, nullptr);
        EXPECT_EQ(generated->getParameterOffset(), 3);
    }
    // The second slot, "DUMMY", is the very object that getBinauralStage returns, not a copy.
    EXPECT_EQ(top.getChild(1), static_cast<Runtime::PatcherInterfaceImpl*>(&top.getBinauralStage()));

    // Outside a block the piece clock is the engine's own, and what a child schedules reaches the engine.
    rig.engine.setCurrentTime(12.5);
    EXPECT_EQ(top.getChildEngine()->getCurrentTime(), 12.5);
    const size_t clocksBefore = rig.engine.getPendingClocks().size();
    // The child is named as the target and the time is absolute: with the engine at 12.5, the
    // event has to arrive as 20.0, neither shifted nor redirected to the top.
    top.getChildEngine()->scheduleClockEvent(top.getChild(0), 7, 20.0);
    ASSERT_EQ(rig.engine.getPendingClocks().size(), clocksBefore + 1);
    EXPECT_EQ(rig.engine.getPendingClocks().back().target, top.getChild(0));
    EXPECT_EQ(rig.engine.getPendingClocks().back().time, 20.0);
    Runtime::NullPatcher stranger;
    // A patcher that is not a child gets 0, which no real child has here.
    EXPECT_EQ(top.getChildParameterOffset(&stranger), 0);

    EXPECT_STREQ(top.resolveTag(hashString("listout")), "listout");
    EXPECT_STREQ(top.resolveTag(hashString("startupbang")), "startupbang");
    // A tag that belongs to a child also resolves through the top, here one of the child in the
    // last slot.
    EXPECT_STREQ(top.resolveTag(hashString("c[9]/message_obj-6")), "c[9]/message_obj-6");
    // An unknown tag gives an empty string here, whereas the stereo gate answers null.
    EXPECT_STREQ(top.resolveTag(hashString("no such tag anywhere")), "");

    EXPECT_EQ(top.getNumMidiInputPorts(), 1);
    EXPECT_EQ(top.getNumMidiOutputPorts(), 0);
    EXPECT_EQ(top.getNumInputChannels(), 2);
    EXPECT_EQ(top.getNumOutputChannels(), 2);
    EXPECT_EQ(top.getNumDataRefs(), 0);
}

TEST(TopPatcherStructure, PrepareGrowsBuffersOnlyForALargerMaximum)
{
    qmvtest::TopPatcherRig rig(48000.0, 512);
    TopPatcher& top = *rig.top;
    EXPECT_EQ(top.getMaxBlockSize(), 512);
    EXPECT_EQ(top.getSignalCapacity(), 512u);
    top.prepareToProcess(48000.0, 256, false);
    // The block maximum follows each prepare, also downwards, while the buffers keep their 512
    // samples. Code that needs the current limit must therefore read the maximum, not the
    // capacity.
    EXPECT_EQ(top.getMaxBlockSize(), 256);
    EXPECT_EQ(top.getSignalCapacity(), 512u);
    top.prepareToProcess(44100.0, 1024, false);
    EXPECT_EQ(top.getMaxBlockSize(), 1024);
    // 1024 exceeds the 512 already held, so this time the buffers grow.
    EXPECT_EQ(top.getSignalCapacity(), 1024u);
    EXPECT_EQ(top.getSampleRate(), 44100.0);
}

// The state right after initialisation, as its JSON form: "__presetid", the three
// parameters and under "__sps" one entry per child; children with children of
// their own nest theirs. An empty sub-state is written as null.
const char* const goldenInitialState = R"json({
  "__presetid": "patcher",
  "bypass": {"value": 0.0}, "SPHERE": {"value": 1.0}, "CONTOUR": {"value": 1.0},
  "__sps": {
    "gate[3]": null, "DUMMY": null,
    "p_obj-120": {"__sps": {"MS": null, "ST": null}},
    "p_obj-90": {"__sps": {"MS": null, "ST": null}},
    "p_obj-46": {"__sps": {"MS": null, "ST": null}},
    "p_obj-86": {"__sps": {"p_obj-49": null, "MS": null, "ST": null, "p_obj-53": null}},
    "p_obj-68": {"__sps": {"p_obj-49": null, "MS": null, "ST": null, "p_obj-53": null}},
    "p_obj-42": {"__sps": {"MS": null, "ST": null}},
    "p_obj-41": {"__sps": {"MS": null, "ST": null}},
    "p_obj-40": {"__sps": {"MS": null, "ST": null}},
    "p_obj-39": {"__sps": {"MS": null, "ST": null}},
    "p_obj-57": {"__sps": {"MS": null, "ST": null}},
    "lim": null, "gate[2]": null,
    "early": {"__sps": {
      "filters": {"__sps": {"p_obj-19": null}},
      "gains": {"__sps": {"p_obj-19": null}},
      "matrice": {"__sps": {"p_obj-29": null, "p_obj-4": null}},
      "delay": {"__sps": {"p_obj-27": null}}}},
    "s[1]": null, "gate[1]": null,
    "FDN": {"__sps": {
      "p_obj-37": null, "p_obj-29": null, "p_obj-31": null, "p_obj-59": null, "p_obj-60": null,
      "p_obj-43": {"__sps": {"p_obj-29": null}},
      "p_obj-30": null, "p_obj-39": null, "p_obj-33": null, "p_obj-32": null, "p_obj-53": null, "p_obj-62": null,
      "p_obj-95": {"__sps": {"p_obj-27": null, "p_obj-35": null, "p_obj-36": null, "p_obj-29": null}}}},
    "s[10]": null, "s": null, "s[2]": null, "s[3]": null, "s[4]": null, "s[5]": null, "s[6]": null,
    "s[7]": null, "s[8]": null, "s[9]": null, "c[6]": null, "c[5]": null, "gate": null,
    "p_obj-8": {"__sps": {"MS": null, "ST": null}},
    "p_obj-1": {"__sps": {"MS": null, "ST": null}},
    "p_obj-4": {"__sps": {"MS": null, "ST": null}},
    "p_obj-9": {"__sps": {"p_obj-24": null}},
    "c[4]": null, "c[2]": null, "c[1]": null, "c[12]": null, "c[11]": null, "c[3]": null, "c": null, "c[10]": null,
    "p_obj-23": {"__sps": {"MS": null, "ST": null}},
    "p_obj-49": {"__sps": {"p_obj-24": null}},
    "p_obj-16": {"__sps": {"MS": null, "ST": null}},
    "c[8]": null, "c[7]": null, "c[9]": null
  }
})json";

TEST(TopPatcherPresets, CaptureGivesTheStateStructure)
{
    qmvtest::TopPatcherRig rig;
    Runtime::PatcherState captured;
    rig.top->getPreset(captured);
    // Parsed values are compared, not text, so spacing and key order in the golden string are
    // free. Names, nesting, numbers and the nulls must match exactly.
    EXPECT_EQ(Runtime::patcherStateToJson(captured), nlohmann::json::parse(goldenInitialState));
}

TEST(TopPatcherPresets, RestoreRoundTripsAndSkipsMissingParameters)
{
    qmvtest::TopPatcherRig first;
    // All three values differ from the defaults 0, 1 and 1, so a restore that did nothing would
    // fail on each of them.
    first.top->setParameterValue(0, 1.0, 0.0);
    first.top->setParameterValue(1, 2.0, 0.0);
    first.top->setParameterValue(2, 0.0, 0.0);
    Runtime::PatcherState captured;
    first.top->getPreset(captured);
    // The state goes through text and back, so writer and reader are covered along with capture
    // and restore.
    const std::string text = Runtime::patcherStateToJsonText(captured);

    qmvtest::TopPatcherRig second;
    auto restored = Runtime::patcherStateFromJsonText(text);
    // Passed as a modifiable state: restoring can add entries to it, as the partial state below
    // shows.
    second.top->setPreset(0.0, *restored);
    EXPECT_EQ(second.top->getParameterValue(0), 1.0);
    EXPECT_EQ(second.top->getParameterValue(1), 2.0);
    EXPECT_EQ(second.top->getParameterValue(2), 0.0);
    // The restored bypass also has to reach the toggle inside the patch, not just the parameter
    // value a host reads.
    EXPECT_EQ(second.top->getBypassToggle(), 1.0);

    // Only "SPHERE": the others stay and gain empty sub-states.
    qmvtest::TopPatcherRig third;
    Runtime::PatcherState partial;
    partial.getSubState("SPHERE").addDouble("value", 2.0);
    third.top->setPreset(0.0, partial);
    EXPECT_EQ(third.top->getParameterValue(1), 2.0);
    EXPECT_EQ(third.top->getParameterValue(0), 0.0);
    EXPECT_EQ(third.top->getParameterValue(2), 1.0);
    EXPECT_TRUE(partial.getSubState("bypass").isEmpty());
    EXPECT_TRUE(partial.getSubState("CONTOUR").isEmpty());

    // A sub-state without a number "value" is skipped instead of failing the restore.
    Runtime::PatcherState odd;
    // Two ways to be unusable: a "value" that is text, and a sub-state with no "value" at all.
    odd.getSubState("bypass").addString("value", "on");
    odd.getSubState("CONTOUR").addDouble("other", 2.0);
    odd.getSubState("SPHERE").addDouble("value", 0.0);
    third.top->setPreset(0.0, odd);
    EXPECT_EQ(third.top->getParameterValue(0), 0.0);
    EXPECT_EQ(third.top->getParameterValue(2), 1.0);
    // SPHERE was left at 2 by the partial restore, so 0 proves that the valid entry is applied
    // although its neighbours are skipped.
    EXPECT_EQ(third.top->getParameterValue(1), 0.0);
}

} // namespace
