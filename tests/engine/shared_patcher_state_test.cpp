// States that every instance holds alike are kept once per process: a state is only ever
// replaced by one with the very same contents, and only while some holder keeps that one.
#include "engine/SharedPatcherState.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace
{

using Runtime::PatcherState;

// The state a fresh patch might give: numbers of two kinds, a flag, a text, a list, a nested
// sub-state and a sub-state list.
void fill(PatcherState& state)
{
    state.addDouble("sphere", 1.0);
    state.addDouble("zero", 0.0);
    state.addFloat("gain", 0.5f);
    state.addBool("bypass", false);
    state.addString("name", "room");
    Runtime::list values;
    Runtime::listPush(values, 1.0);
    Runtime::listPush(values, 2.0);
    state.addList("times", values);
    state.getSubState("contour").addDouble("value", 2.0);
    state.getSubStateAt("lines", 0).addInt64("length", 4800);
    state.getSubStateAt("lines", 1).addInt64("length", 5100);
}

std::shared_ptr<PatcherState> make(const std::function<void(PatcherState&)>& change = {})
{
    // The change first: a name already in a state keeps its value.
    auto state = std::make_shared<PatcherState>();
    if (change)
        change(*state);
    fill(*state);
    return state;
}

TEST(SharedPatcherState, SameContentsOnlyWhenEveryValueMatchesInKindAndBits)
{
    struct Case
    {
        const char* name;
        std::function<void(PatcherState&)> change;
        bool same;
    };
    const Case cases[] = {
        { "nothing changed", {}, true },
        { "a number", [](PatcherState& s) { s.addDouble("sphere", 2.0); }, false },
        { "a number's sign of zero", [](PatcherState& s) { s.addDouble("zero", -0.0); }, false },
        { "a number's kind (float for double)", [](PatcherState& s) { s.addFloat("sphere", 1.0f); }, false },
        { "a flag", [](PatcherState& s) { s.addBool("bypass", true); }, false },
        { "a text", [](PatcherState& s) { s.addString("name", "hall"); }, false },
        { "a list element",
          [](PatcherState& s) {
              Runtime::list values;
              Runtime::listPush(values, 1.0);
              Runtime::listPush(values, 3.0);
              s.addList("times", values);
          },
          false },
        { "a list's length",
          [](PatcherState& s) {
              Runtime::list values;
              Runtime::listPush(values, 1.0);
              s.addList("times", values);
          },
          false },
        { "a nested value", [](PatcherState& s) { s.getSubState("contour").addDouble("value", 3.0); }, false },
        { "an element of a sub-state list",
          [](PatcherState& s) { s.getSubStateAt("lines", 1).addInt64("length", 5101); }, false },
        { "one more element", [](PatcherState& s) { s.getSubStateAt("lines", 2).addInt64("length", 1); }, false },
        { "one more entry", [](PatcherState& s) { s.addUInt32("extra", 1); }, false },
        { "a pointer (held by reference)", [](PatcherState& s) { s.addPointer("p", nullptr); }, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto reference = make();
        const auto other = make(c.change);
        EXPECT_EQ(Runtime::sameStateContents(*reference, *other), c.same);
        EXPECT_EQ(Runtime::sameStateContents(*other, *reference), c.same);
    }
    // A state with anything held by reference is not even the same as a state built alike.
    const auto withPointer = make([](PatcherState& s) { s.addPointer("p", nullptr); });
    EXPECT_FALSE(Runtime::sameStateContents(*withPointer, *make([](PatcherState& s) { s.addPointer("p", nullptr); })));
}

TEST(SharedPatcherState, AnEqualStateIsHandedTheOneKeptAndOnlyWhileKept)
{
    std::shared_ptr<const PatcherState> first = Runtime::shareAmongInstances(make());
    const auto* firstAddress = first.get();

    // Alike: the one kept already.
    auto second = Runtime::shareAmongInstances(make());
    EXPECT_EQ(second.get(), firstAddress);

    // Different: its own, and offered from now on.
    const auto differentMade = make([](PatcherState& s) { s.addDouble("sphere", 0.0); });
    const auto different = Runtime::shareAmongInstances(differentMade);
    EXPECT_EQ(different.get(), differentMade.get());
    EXPECT_EQ(Runtime::shareAmongInstances(make([](PatcherState& s) { s.addDouble("sphere", 0.0); })).get(),
              differentMade.get());

    // Kept while any holder keeps it; once none does, a new state is its own.
    first.reset();
    EXPECT_EQ(Runtime::shareAmongInstances(make()).get(), firstAddress) << "the second holder keeps it";
    second.reset();
    const auto fresh = make();
    EXPECT_EQ(Runtime::shareAmongInstances(fresh).get(), fresh.get());
}

TEST(SharedPatcherState, NoStateIsNoState)
{
    EXPECT_EQ(Runtime::shareAmongInstances(nullptr), nullptr);
}

} // namespace
