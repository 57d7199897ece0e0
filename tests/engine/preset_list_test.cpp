/*
 * Checks how preset text in JSON becomes a list of named states, and how that list is then read.
 * Parsing visits the elements of the outermost value, turns each object into an entry and appends
 * it to the list it was given. Lookups return copies and answer an index past the end with an
 * empty result. The error tests pin which entries remain when parsing throws partway.
 */
#include "engine/PatcherStateJson.h"

#include "engine/PatcherStateFixtures.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using Json = nlohmann::json;

TEST(PresetList, ReadsTheEmbeddedPresetList)
{
    Runtime::PresetList presets;
    Runtime::parsePresetList(PatcherStateFixtures::embeddedPresetListJson, presets);

    ASSERT_EQ(Runtime::getPresetCount(presets), 1u);
    EXPECT_EQ(Runtime::getPresetName(presets, 0), "untitled");

    auto& state = *presets[0]->state;
    // getSubState would create a missing sub-state, but reading the number from that empty one
    // would throw, so an absent entry still fails here.
    EXPECT_EQ(state.getSubState("SPHERE").getDouble("value"), 0.0);
    EXPECT_EQ(state.getSubState("CONTOUR").getDouble("value"), 2.0);
    EXPECT_EQ(state.getSubState("bypass").getDouble("value"), 0.0);
    EXPECT_STREQ(state.getString("__presetid"), "patcher");

    // Every child is there as an empty sub-state, down the nested "__sps".
    const auto& children = state.getSubStateConst("__sps");
    EXPECT_EQ(children.getNumEntries(), 49u);
    for (const char* name : PatcherStateFixtures::childNames)
        EXPECT_TRUE(children.containsValue(name)) << name;
    EXPECT_TRUE(children.getSubStateConst("DUMMY").isEmpty());
    // Const lookups throw on a missing key, so each step of the chain proves that its level exists
    // without creating it.
    const auto& delay = children.getSubStateConst("early").getSubStateConst("__sps").getSubStateConst("delay");
    EXPECT_TRUE(delay.getSubStateConst("__sps").getSubStateConst("p_obj-27").isEmpty());
    const auto& fdnChildren = children.getSubStateConst("FDN").getSubStateConst("__sps");
    EXPECT_EQ(fdnChildren.getNumEntries(), 13u);
    EXPECT_EQ(fdnChildren.getSubStateConst("p_obj-95").getSubStateConst("__sps").getNumEntries(), 4u);
}

TEST(PresetList, LookupsCopyTheStateAndRefuseIndicesPastTheEnd)
{
    Runtime::PresetList presets;
    Runtime::parsePresetList(PatcherStateFixtures::embeddedPresetListJson, presets);

    auto program = Runtime::getPresetState(presets, 0);
    ASSERT_NE(program, nullptr);
    // A different address means the caller holds its own state and can change it without touching
    // the stored preset.
    EXPECT_NE(program.get(), presets[0]->state.get());
    // Written as the top patcher writes its state, less the "__presetid" text,
    // which a copy leaves out.
    auto expected = Json::parse(PatcherStateFixtures::topPatcherStateJson);
    // The fixture's text is adjusted to the embedded preset, whose CONTOUR value is 2.0 and SPHERE
    // value 0.0.
    expected["CONTOUR"]["value"] = 2.0;
    expected["SPHERE"]["value"] = 0.0;
    expected.erase("__presetid");
    EXPECT_EQ(Runtime::patcherStateToJson(*program), expected);

    // With one preset, index 1 is the first past the end. The name comes back empty and the state
    // null, with no exception.
    EXPECT_EQ(Runtime::getPresetName(presets, 1), "");
    EXPECT_EQ(Runtime::getPresetState(presets, 1), nullptr);
}

struct ShapeCase
{
    const char* text;
    std::vector<std::string> names;
};

TEST(PresetList, VisitsArraysInOrderAndObjectsByName)
{
    // The JSON library keeps object members sorted by key, so "a" comes before "z" whatever the
    // order in the text. Elements that are not objects are skipped, and a nested array is not
    // searched, so "nested" is never found.
    const ShapeCase cases[] = {
        { R"([{"name":"one"},{"name":"two","preset":{"a":1}}])", { "one", "two" } },
        { R"({"z":{"name":"last"},"a":{"name":"first"}})", { "first", "last" } },
        { R"([5,{"name":"x"},"s",null,[{"name":"nested"}]])", { "x" } },
        { "5", {} },
        { "null", {} },
        { "[]", {} },
        { R"({"name":"alone"})", {} }, // the member values are visited, and none is an object
        { R"({"p":{"name":"é"}})", { "\xc3\xa9" } },
    };
    for (const auto& testCase : cases)
    {
        SCOPED_TRACE(testCase.text);
        Runtime::PresetList presets;
        Runtime::parsePresetList(testCase.text, presets);
        // Has to stop the test on a mismatch, since the loop below indexes the expected names by
        // the size of the parsed list.
        ASSERT_EQ(presets.size(), testCase.names.size());
        for (size_t i = 0; i < presets.size(); ++i)
        {
            EXPECT_EQ(presets[i]->name, testCase.names[i]);
            ASSERT_NE(presets[i]->state, nullptr);
        }
    }
}

TEST(PresetList, AMissingPresetGivesAnEmptyState)
{
    Runtime::PresetList presets;
    Runtime::parsePresetList(R"([{"name":"bare"}])", presets);
    ASSERT_EQ(presets.size(), 1u);
    // The state exists and is empty, so callers can use it without a null check even when the
    // preset is left out.
    EXPECT_TRUE(presets[0]->state->isEmpty());
}

struct ErrorCase
{
    const char* text;
    // The JSON library's own exception number: 101 for a parse error, 207 for a wrong iterator
    // use, 302 for a wrong type.
    int errorId;
    const char* message;
    size_t entriesKept;
};

TEST(PresetList, AnErrorStopsAtItsElementAndKeepsTheEntriesBefore)
{
    // An entry is added only once its name and preset have both been read: in the fifth case "b"
    // has a valid name but a bad preset, so only "a" stays. Syntax errors keep nothing, even after
    // a complete first element, because the whole text is parsed before any element is visited.
    const ErrorCase cases[] = {
        { R"([{"name":"first"},{"preset":{}},{"name":"third"}])", 302, "type must be string, but is null", 1 },
        { R"([{"name":3}])", 302, "type must be string, but is number", 0 },
        { R"([{"name":"a"},{"name":["x"]}])", 302, "type must be string, but is array", 1 },
        { R"([{"name":"a"},{"name":"b","preset":[1,2]}])", 207, "cannot use key() for non-object iterators", 1 },
        { R"([{"name":"a"},{"name":"b","preset":{"v":[1,"x"]}}])", 302, "type must be number, but is string", 1 },
        { R"([{"name":"a"},)", 101, "syntax error", 0 },
        { R"([{"name":"a"}] // comment)", 101, "syntax error", 0 },
    };
    for (const auto& testCase : cases)
    {
        SCOPED_TRACE(testCase.text);
        Runtime::PresetList presets;
        try
        {
            Runtime::parsePresetList(testCase.text, presets);
            // Does not end the test, so the number of kept entries is still checked below.
            ADD_FAILURE() << "no error";
        }
        catch (const Json::exception& error)
        {
            EXPECT_EQ(error.id, testCase.errorId);
            // Searches for a part of the text, because the library puts its own prefix before the
            // message.
            EXPECT_NE(std::string(error.what()).find(testCase.message), std::string::npos) << error.what();
        }
        EXPECT_EQ(presets.size(), testCase.entriesKept);
    }
}

TEST(PresetList, AppendsToWhatTheListHolds)
{
    Runtime::PresetList presets;
    Runtime::parsePresetList(R"([{"name":"a"}])", presets);
    // The second call does not clear the list, so "b" lands at index 1 behind "a".
    Runtime::parsePresetList(R"([{"name":"b"}])", presets);
    ASSERT_EQ(presets.size(), 2u);
    EXPECT_EQ(Runtime::getPresetName(presets, 1), "b");
}

} // namespace
