/*
 * Pins down how a PatcherState tree maps to JSON text and back, and how one state is copied into
 * another. Writing has two paths, straight to text and through a Json value that is then dumped,
 * and several tests hold both to the same bytes. Reading either builds a new state from text or
 * adds parsed Json to a state the caller passes in. The mapping is not symmetric: whole numbers
 * come back as doubles, and nulls, bools and empty arrays leave no entry. The nesting limit is
 * probed from both directions, at the last depth that works and the first that fails.
 */
#include "engine/PatcherStateJson.h"

#include "engine/PatcherStateFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace
{

using Json = nlohmann::json;
using Runtime::PatcherState;
using Runtime::ValueHolderKind;

// Looks at the stored entry itself, so a test can tell a widened number from one that kept its
// kind. The key must be present, because at() does not create it.
ValueHolderKind kindOf(const PatcherState& state, const char* key)
{
    return state.getEntries().at(Runtime::String(key)).getType();
}

// Builds text with depth levels in all, counting innermost as one: depth 3 with "{}" gives
// {"a":{"a":{}}}. An innermost of "[{}]" brings two levels, so the result is then one deeper than
// depth.
std::string nestedObjects(int depth, const std::string& innermost)
{
    std::string text;
    for (int i = 0; i < depth - 1; ++i)
        text += "{\"a\":";
    text += innermost;
    text.append(static_cast<size_t>(depth - 1), '}');
    return text;
}

TEST(PatcherStateJson, WritesNumbersByKindInCompactSortedForm)
{
    // "b" goes in first and still comes out second, since members are ordered by key. The double 1
    // keeps its ".0" and the unsigned 3 has none, which is the only trace of the kind in the text.
    PatcherState state;
    state.addUInt32("b", 3);
    state.addDouble("a", 1);
    EXPECT_EQ(Runtime::patcherStateToJsonText(state), R"({"a":1.0,"b":3})");

    // The reader makes every number here a double, so a state with integer kinds does not give the
    // same text a second time: 3 turns into 3.0.
    auto readBack = Runtime::patcherStateFromJsonText(R"({"a":1.0,"b":3})");
    EXPECT_EQ(kindOf(*readBack, "a"), ValueHolderKind::Double);
    EXPECT_EQ(kindOf(*readBack, "b"), ValueHolderKind::Double); // widened
    EXPECT_EQ(readBack->getDouble("b"), 3.0);
    EXPECT_EQ(Runtime::patcherStateToJsonText(*readBack), R"({"a":1.0,"b":3.0})");
}

TEST(PatcherStateJson, WritesTheTopPatcherStateExactly)
{
    PatcherState state;
    PatcherStateFixtures::fillTopPatcherLikeState(state, 0, 1, 1);
    EXPECT_EQ(Runtime::patcherStateToJsonText(state), PatcherStateFixtures::topPatcherStateJson);
    EXPECT_EQ(Runtime::patcherStateToJson(state).dump(), PatcherStateFixtures::topPatcherStateJson);
}

TEST(PatcherStateJson, TopPatcherTextReadsBackWithoutItsEmptySubStates)
{
    auto state = Runtime::patcherStateFromJsonText(PatcherStateFixtures::topPatcherStateJson);
    EXPECT_STREQ(state->getString("__presetid"), "patcher");
    EXPECT_EQ(state->getSubState("bypass").getDouble("value"), 0.0);
    EXPECT_EQ(state->getSubState("SPHERE").getDouble("value"), 1.0);
    EXPECT_EQ(state->getSubState("CONTOUR").getDouble("value"), 1.0);

    const auto& children = state->getSubStateConst("__sps");
    EXPECT_FALSE(children.containsValue("DUMMY")); // written as null
    // "MS" and "ST" were null: the stage keeps an empty "__sps".
    EXPECT_TRUE(children.getSubStateConst("p_obj-120").getSubStateConst("__sps").isEmpty());
    EXPECT_TRUE(children.getSubStateConst("FDN").getSubStateConst("__sps").containsValue("p_obj-95"));
}

TEST(PatcherStateJson, TextTheSystemWritesWithoutNullsReadsBackToTheSameText)
{
    // These texts survive unchanged because their keys are already in byte order (capitals, then
    // "_", then small letters), their numbers all have a fraction or exponent, and they hold no
    // null, bool or empty value.
    const char* texts[] = {
        R"({"a":1.0,"b":3.0})",
        R"({"CONTOUR":{"value":2.0},"SPHERE":{"value":0.0},"__presetid":"patcher","bypass":{"value":1.0}})",
        R"({"__sps":{"early":{"__sps":{"delay":{"value":0.5}}}},"list":[1.0,2.5,-3.0],"subs":[{"x":1.0},{"y":"t"}],"text":"é→"})",
        R"({"big":1e+300,"small":-2.5e-300,"third":0.3333333333333333})",
    };
    for (const char* text : texts)
    {
        auto state = Runtime::patcherStateFromJsonText(text);
        EXPECT_EQ(Runtime::patcherStateToJsonText(*state), text);
        EXPECT_EQ(Runtime::patcherStateToJson(*state).dump(), text);
    }

    // The innermost object is itself the last permitted level, so this is the deepest state that
    // both reader and writer must accept.
    auto deepText = nestedObjects(Runtime::maxPatcherStateJsonDepth, R"({"x":1.0})");
    auto deepState = Runtime::patcherStateFromJsonText(deepText);
    EXPECT_EQ(Runtime::patcherStateToJsonText(*deepState), deepText);
}

TEST(PatcherStateJson, EachKindIsWrittenAsItsTableSays)
{
    // Kinds fall into three groups: those written with their value; infinity, NaN, the empty list
    // and empty sub-states, written as null; and bool, int64, handle and pointer, which are left
    // out with their keys. The u64 value is the largest there is and would lose its last digits if
    // it went through a double.
    PatcherState state;
    state.addFloat("float", 0.5f);
    state.addDouble("inf", std::numeric_limits<double>::infinity());
    state.addFloat("nan", std::nanf(""));
    state.addUInt64("u64", 18446744073709551615ull);
    state.addBool("bool", true);
    state.addInt64("int64", -1);
    state.addHandle("handle", 7);
    state.addPointer("pointer", &state);
    state.addList("empty", Runtime::list());
    state.getSubState("sub");
    state.getSubStateAt("subs", 0).addDouble("x", 1);
    state.getSubStateAt("subs", 1);
    state.addString("text", "caf\xc3\xa9");
    EXPECT_THROW(state.getDouble("none"), std::bad_variant_access);

    EXPECT_EQ(Runtime::patcherStateToJsonText(state),
              "{\"empty\":null,\"float\":0.5,\"inf\":null,\"nan\":null,\"sub\":null,"
              "\"subs\":[{\"x\":1.0},null],\"text\":\"caf\xc3\xa9\",\"u64\":18446744073709551615}");
    EXPECT_EQ(Runtime::patcherStateToJson(state).dump(), Runtime::patcherStateToJsonText(state));
}

TEST(PatcherStateJson, TextsAreEscapedAndCheckedAsTheLibraryDoesIt)
{
    // Quote, backslash, newline and the control byte 0x01 are escaped, in keys as well as values,
    // while 0x7f passes through raw. That is why the expected text is in three pieces: a raw
    // literal cannot hold the 0x7f byte as an escape.
    PatcherState state;
    state.addString("quote\"key", "a\"b\\c\n\x01\x7f");
    state.addDouble("tab\tkey", 0.1);
    state.addUInt32("small", 0);
    EXPECT_EQ(Runtime::patcherStateToJsonText(state), R"({"quote\"key":"a\"b\\c\n\u0001)"
                                                      "\x7f"
                                                      R"(","small":0,"tab\tkey":0.1})");
    EXPECT_EQ(Runtime::patcherStateToJson(state).dump(), Runtime::patcherStateToJsonText(state));

    // Invalid UTF-8 is refused by both paths with the library's error.
    PatcherState invalid;
    invalid.addString("t", "\xff");
    EXPECT_THROW(Runtime::patcherStateToJsonText(invalid), nlohmann::json::type_error);
    EXPECT_THROW(Runtime::patcherStateToJson(invalid).dump(), nlohmann::json::type_error);
}

TEST(PatcherStateJson, MembersAreSortedByUnsignedBytes)
{
    // The two-byte key starts with 0xc3, which is negative as a signed char and would then sort
    // before "A". Digits get no numeric treatment either: "a[10]" precedes "a[2]" because '1' is
    // less than '2'.
    PatcherState state;
    for (const char* key : { "z", "\xc3\xa9", "_", "A", "a[10]", "a[2]", "a" })
        state.addDouble(key, 0);
    EXPECT_EQ(Runtime::patcherStateToJsonText(state),
              "{\"A\":0.0,\"_\":0.0,\"a\":0.0,\"a[10]\":0.0,\"a[2]\":0.0,\"z\":0.0,\"\xc3\xa9\":0.0}");
}

TEST(PatcherStateJson, EmptyStatesAndNullTextAreNull)
{
    PatcherState empty;
    EXPECT_TRUE(Runtime::patcherStateToJson(empty).is_null());

    PatcherState onlyEmptySubState;
    onlyEmptySubState.getSubState("x");
    EXPECT_EQ(Runtime::patcherStateToJsonText(onlyEmptySubState), R"({"x":null})");
    EXPECT_TRUE(Runtime::patcherStateFromJsonText(R"({"x":null})")->isEmpty());

    // An empty array at the top passes because there is no element to ask for a key, unlike
    // "[1,2]" among the malformed cases. A list whose items are all empty leaves no entry, and
    // neither does an array that starts with another array.
    const char* nothingToRead[] = { "null", "[]", R"({"b":true,"n":null,"e":[]})", R"({"s":[null,{}]})",
                                    R"({"nested":[[1.0]]})" };
    for (const char* text : nothingToRead)
        EXPECT_TRUE(Runtime::patcherStateFromJsonText(text)->isEmpty()) << text;
}

TEST(PatcherStateJson, ListsAndSubStateListsReadBackByKind)
{
    auto state = Runtime::patcherStateFromJsonText(R"({"l":[1,2.5],"s":[{"x":1},null,[]]})");
    ASSERT_EQ(kindOf(*state, "l"), ValueHolderKind::List);
    const auto values = state->getList("l");
    ASSERT_EQ(values.length, 2u);
    EXPECT_EQ(values[0], 1.0);
    EXPECT_EQ(values[1], 2.5);

    // One item with content is enough to keep the list, and then null and [] hold their places as
    // empty states, so later indices do not shift.
    ASSERT_EQ(kindOf(*state, "s"), ValueHolderKind::SubStateList);
    EXPECT_EQ(state->getEntries().at(Runtime::String("s")).getSubStateListSize(), 3u);
    EXPECT_EQ(state->getSubStateAtConst("s", 0).getEntries().size(), 1u);
    EXPECT_TRUE(state->getSubStateAtConst("s", 1).isEmpty());
    EXPECT_TRUE(state->getSubStateAtConst("s", 2).isEmpty());
}

TEST(PatcherStateJson, ReadingNeverOverwritesWhatTheTargetHolds)
{
    // "a" exists beforehand and keeps 7 although the Json says 1; only the missing "b" is added.
    PatcherState target;
    target.addDouble("a", 7);
    Runtime::patcherStateFromJson(Json::parse(R"({"a":1,"b":2})"), target);
    EXPECT_EQ(target.getDouble("a"), 7.0);
    EXPECT_EQ(target.getDouble("b"), 2.0);
}

TEST(PatcherStateJson, SubStateListWithAGapCannotBeWritten)
{
    // Creating indices 0 and 2 is accepted; the missing index 1 shows up only when the list is
    // walked. Both writing and copying then throw instead of closing the gap, which would turn
    // item 2 into item 1.
    PatcherState state;
    state.getSubStateAt("s", 0);
    state.getSubStateAt("s", 2);
    EXPECT_THROW(Runtime::patcherStateToJson(state), std::out_of_range);
    PatcherState target;
    EXPECT_THROW(Runtime::copyStateInto(state, target), std::out_of_range);
}

// One row of the table below. The message is searched for inside what(), so it needs to be only a
// part of the library's full text.
struct MalformedCase
{
    const char* text;
    int errorId; // nlohmann exception id
    const char* message;
};

TEST(PatcherStateJson, MalformedTextGivesTheNamedError)
{
    // Three groups: text that does not parse (101), a non-empty value other than an object where a
    // state is expected (207), and a number list with a foreign item (302). The first item settles
    // how an array is read: after {} the 5 is taken for a state and gives 207, after 1 the "x" is
    // taken for a number and gives 302.
    const MalformedCase cases[] = {
        { "", 101, "syntax error" },
        { "{", 101, "syntax error" },
        { R"({"a":1,})", 101, "syntax error" },
        { R"({"a":NaN})", 101, "syntax error" },
        { "/* comment */ {}", 101, "syntax error" },
        { R"({"a":1} trailing)", 101, "syntax error" },
        { "[1,2]", 207, "cannot use key() for non-object iterators" },
        { "5", 207, "cannot use key() for non-object iterators" },
        { R"("text")", 207, "cannot use key() for non-object iterators" },
        { "true", 207, "cannot use key() for non-object iterators" },
        { R"({"s":[{},5]})", 207, "cannot use key() for non-object iterators" },
        { R"({"v":[1,"x"]})", 302, "type must be number, but is string" },
        { R"({"v":[1,null]})", 302, "type must be number, but is null" },
        { R"({"v":[1,[2]]})", 302, "type must be number, but is array" },
    };
    for (const auto& testCase : cases)
    {
        SCOPED_TRACE(testCase.text);
        try
        {
            Runtime::patcherStateFromJsonText(testCase.text);
            ADD_FAILURE() << "no error";
        }
        catch (const Json::exception& error)
        {
            // The ids belong to different exception classes, so the common base is caught and the
            // id tells them apart.
            EXPECT_EQ(error.id, testCase.errorId);
            EXPECT_NE(std::string(error.what()).find(testCase.message), std::string::npos) << error.what();
        }
    }
}

TEST(PatcherStateJson, AnErrorKeepsWhatWasAddedBeforeIt)
{
    // Parsed objects are walked in key order, so "a" is stored, "v" fails and "z" is never
    // reached. "v" is absent even though its first item was a good number: a list is added whole
    // or not at all.
    PatcherState target;
    EXPECT_THROW(Runtime::patcherStateFromJson(Json::parse(R"({"a":1,"v":[1,"x"],"z":2})"), target), Json::type_error);
    EXPECT_EQ(target.getDouble("a"), 1.0);
    EXPECT_FALSE(target.containsValue("v"));
    EXPECT_FALSE(target.containsValue("z"));
}

TEST(PatcherStateJson, NestingDeeperThanTheLimitIsAParseError)
{
    EXPECT_NO_THROW(Runtime::patcherStateFromJsonText(nestedObjects(Runtime::maxPatcherStateJsonDepth, "{}")));
    // With the limit less one, the wrappers take two levels fewer than the limit, and the array
    // and its object fill the last two.
    EXPECT_NO_THROW(Runtime::patcherStateFromJsonText(nestedObjects(Runtime::maxPatcherStateJsonDepth - 1, "[{}]")));

    const std::string tooDeep[] = {
        nestedObjects(Runtime::maxPatcherStateJsonDepth + 1, "{}"),
        nestedObjects(100000, "{}"),
        // An array of sub-states counts as a level of its own.
        nestedObjects(Runtime::maxPatcherStateJsonDepth, "[{}]"),
    };
    for (const auto& text : tooDeep)
        EXPECT_THROW(Runtime::patcherStateFromJsonText(text), Json::parse_error) << text.size();

    // Arrays that never become states may nest as the library allows.
    EXPECT_TRUE(Runtime::patcherStateFromJsonText(R"({"a":)" + std::string(1000, '[') + std::string(1000, ']') + "}")
                    ->isEmpty());
}

TEST(PatcherStateJson, StatesDeeperThanTheLimitAreNotWritten)
{
    PatcherState state;
    // The root counts as depth 1, so the loop ends one level past the limit: a limit of 3 would
    // give three nested calls and four levels.
    PatcherState* level = &state;
    for (int depth = 1; depth < Runtime::maxPatcherStateJsonDepth + 1; ++depth)
        level = &level->getSubState("a");
    // An empty state is written as null, so the deepest level needs a value to count as an object.
    // The writer reports the excess as length_error, where the reader gives a parse error.
    level->addDouble("x", 1);
    EXPECT_THROW(Runtime::patcherStateToJson(state), std::length_error);
}

TEST(CopyStateInto, CopiesNumbersListsAndSubStatesOnly)
{
    PatcherState source;
    source.addFloat("f", 0.25f);
    source.addDouble("d", 2);
    source.addUInt32("u", 3);
    source.addUInt64("w", 4);
    Runtime::list values;
    Runtime::listPush(values, 1.0);
    Runtime::listPush(values, 2.0);
    source.addList("l", values);
    source.addString("text", "skipped");
    source.addBool("bool", true);
    source.addInt64("int64", 5);
    source.addHandle("handle", 6);
    source.getSubState("sub").addDouble("x", 1);
    source.getSubStateAt("subs", 0).addDouble("y", 2);
    source.getSubStateAt("subs", 1);

    PatcherState target;
    // Placed before the copy to show that an existing entry wins over the source's 2.
    target.addDouble("d", 9);
    Runtime::copyStateInto(source, target);

    EXPECT_EQ(kindOf(target, "f"), ValueHolderKind::Float);
    EXPECT_EQ(target.getFloat("f"), 0.25f);
    EXPECT_EQ(target.getDouble("d"), 9.0); // kept
    EXPECT_EQ(kindOf(target, "u"), ValueHolderKind::UInt32);
    EXPECT_EQ(kindOf(target, "w"), ValueHolderKind::UInt64);
    EXPECT_EQ(target.getList("l").length, 2u);
    for (const char* skipped : { "text", "bool", "int64", "handle" })
        EXPECT_FALSE(target.containsValue(skipped)) << skipped;
    EXPECT_EQ(target.getSubStateConst("sub").getEntries().size(), 1u);
    EXPECT_EQ(target.getEntries().at(Runtime::String("subs")).getSubStateListSize(), 2u);
    EXPECT_TRUE(target.getSubStateAtConst("subs", 1).isEmpty());
    // The copy must own its sub-states, or a later change to one state would show in the other.
    EXPECT_NE(&target.getSubState("sub"), &source.getSubState("sub"));
}

TEST(CopyStateInto, TopPatcherStateCopiesToTheSameText)
{
    PatcherState source;
    PatcherStateFixtures::fillTopPatcherLikeState(source, 1, 2, 0);
    source.getSubState("__sps"); // nothing changes
    PatcherState target;
    Runtime::copyStateInto(source, target);
    // "__presetid" is text, which a copy leaves out.
    EXPECT_FALSE(target.containsValue("__presetid"));
    // Comparing Json values also compares null members, so empty sub-states must have been copied
    // too. Only the top level's text is erased, so equality holds just as long as the nested
    // states carry no text.
    auto expected = Runtime::patcherStateToJson(source);
    expected.erase("__presetid");
    EXPECT_EQ(Runtime::patcherStateToJson(target), expected);
}

} // namespace
