/*
 * Checks the keyed store behind PatcherState: what adding, reading and replacing an entry does to
 * it, and who owns the objects put in. Adds keep the first value under a key, while the sub-state
 * getters create or replace entries on demand. Reads that ask for the wrong kind throw and leave
 * the value alone, and the const lookups change nothing. The ownership tests follow patchers,
 * buffers, data references and nested states from the caller into the state and on to their
 * destruction. Each test builds its own state, so none depends on another's entries.
 */
#include "engine/PatcherState.h"

#include "engine/DataRef.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>

namespace
{

using Runtime::PatcherState;
using Runtime::ValueHolderKind;

// Looks through the const entry map with at(), which throws on an absent key and cannot insert
// one. The typed getters do leave an entry behind for a missing key, so a kind check made through
// them could alter the state it inspects.
ValueHolderKind kindOf(const PatcherState& state, const char* key)
{
    return state.getEntries().at(Runtime::String(key)).getType();
}

// One row per stored kind. Both callbacks must use the key "k", because the test loop looks up the
// kind under that key.
struct KindCase
{
    const char* name;
    std::function<void(PatcherState&)> add;
    ValueHolderKind kind;
    std::function<void(PatcherState&)> checkRead;
};

TEST(PatcherState, EachAddStoresItsKindAndItsReadGivesTheValueBack)
{
    // Static, so the lambdas can take its address without a capture, and the address stays the
    // same between the add and the read.
    static int marker = 0;
    const KindCase cases[] = {
        { "float", [](PatcherState& s) { s.addFloat("k", 1.5f); }, ValueHolderKind::Float,
          [](PatcherState& s) { EXPECT_EQ(s.getFloat("k"), 1.5f); } },
        { "double", [](PatcherState& s) { s.addDouble("k", 0.1); }, ValueHolderKind::Double,
          [](PatcherState& s) { EXPECT_EQ(s.getDouble("k"), 0.1); } },
        { "int64", [](PatcherState& s) { s.addInt64("k", -5); }, ValueHolderKind::Int64,
          [](PatcherState& s) { EXPECT_EQ(s.getInt64("k"), -5); } },
        { "uint32", [](PatcherState& s) { s.addUInt32("k", 4000000000u); }, ValueHolderKind::UInt32,
          [](PatcherState& s) { EXPECT_EQ(s.getUInt32("k"), 4000000000u); } },
        { "bool", [](PatcherState& s) { s.addBool("k", true); }, ValueHolderKind::Bool,
          [](PatcherState& s) { EXPECT_TRUE(s.getBool("k")); } },
        { "pointer", [](PatcherState& s) { s.addPointer("k", &marker); }, ValueHolderKind::Pointer,
          [](PatcherState& s) { EXPECT_EQ(s.getPointer("k"), &marker); } },
        { "handle", [](PatcherState& s) { s.addHandle("k", 42); }, ValueHolderKind::Handle,
          [](PatcherState& s) { EXPECT_EQ(s.getHandle("k"), 42u); } },
        { "string", [](PatcherState& s) { s.addString("k", "patcher"); }, ValueHolderKind::String,
          [](PatcherState& s) { EXPECT_STREQ(s.getString("k"), "patcher"); } },
        { "uint64", [](PatcherState& s) { s.addUInt64("k", 1ull << 40); }, ValueHolderKind::UInt64,
          [](PatcherState& s) { EXPECT_EQ(s.getUInt64("k"), 1ull << 40); } },
        { "list",
          [](PatcherState& s) {
              Runtime::list values;
              Runtime::listPush(values, 1.0);
              Runtime::listPush(values, 2.0);
              s.addList("k", values);
          },
          ValueHolderKind::List,
          [](PatcherState& s) {
              const auto values = s.getList("k");
              // A failed ASSERT returns from this lambda only, not from the test, which is enough
              // to keep the indexing below within the list.
              ASSERT_EQ(values.length, 2u);
              EXPECT_EQ(values[0], 1.0);
              EXPECT_EQ(values[1], 2.0);
          } },
    };
    for (const auto& testCase : cases)
    {
        SCOPED_TRACE(testCase.name);
        // A fresh state per row is required: all rows share one key and an add under a taken key
        // is ignored, so with a shared state every row after the first would read the float.
        PatcherState state;
        testCase.add(state);
        EXPECT_EQ(kindOf(state, "k"), testCase.kind);
        testCase.checkRead(state);
        // Any read of another kind is refused and leaves the value alone.
        if (testCase.kind != ValueHolderKind::Double)
            EXPECT_THROW(state.getDouble("k"), std::bad_variant_access);
        else
            EXPECT_THROW(state.getFloat("k"), std::bad_variant_access);
        // The kind and value are checked again after the refused read, so a getter that converted
        // or cleared the entry before throwing would be caught.
        EXPECT_EQ(kindOf(state, "k"), testCase.kind);
        testCase.checkRead(state);
    }
}

TEST(PatcherState, AddingUnderAnExistingKeyKeepsTheFirstValue)
{
    PatcherState state;
    state.addDouble("k", 1);
    state.addDouble("k", 2);
    // The first value wins whatever the kind of the later one: after 1, 2 and "text" the entry is
    // still the double 1.0 and the count is still one.
    state.addString("k", "text");
    EXPECT_EQ(state.getDouble("k"), 1.0);
    EXPECT_EQ(state.getNumEntries(), 1u);
}

TEST(PatcherState, WrongKindReadThrowsAndKeepsTheValue)
{
    PatcherState state;
    state.addDouble("k", 1);
    EXPECT_THROW(state.getFloat("k"), std::bad_variant_access);
    EXPECT_EQ(state.getDouble("k"), 1.0);
}

TEST(PatcherState, ReadOfAMissingKeyLeavesANoneEntryThatALaterAddFills)
{
    PatcherState state;
    // The non-const getter inserts an entry of kind None before it finds no double in it, so the
    // call throws and still changes the state.
    EXPECT_THROW(state.getDouble("m"), std::bad_variant_access);
    EXPECT_TRUE(state.containsValue("m"));
    EXPECT_FALSE(state.isEmpty());
    EXPECT_EQ(kindOf(state, "m"), ValueHolderKind::None);

    // A None entry does not count as taken: this add fills it, whereas an add over a real value
    // would be dropped.
    state.addDouble("m", 3);
    EXPECT_EQ(state.getDouble("m"), 3.0);
}

TEST(PatcherState, GetSubStateReturnsOneSubStateAndReplacesOtherKinds)
{
    PatcherState state;
    auto& first = state.getSubState("s");
    auto& second = state.getSubState("s");
    EXPECT_EQ(&first, &second);
    // Written through the first reference and read back through the parent, which shows that the
    // getter hands out the stored object itself and not a copy.
    first.addDouble("x", 1);
    EXPECT_EQ(state.getSubStateConst("s").getEntries().size(), 1u);

    state.addDouble("k", 1);
    // Unlike an add, this getter overwrites: the number under "k" is lost and an empty sub-state
    // takes its place.
    auto& replaced = state.getSubState("k");
    EXPECT_TRUE(replaced.isEmpty());
    EXPECT_EQ(kindOf(state, "k"), ValueHolderKind::SubState);
}

TEST(PatcherState, ConstLookupsOfMissingKeysThrowAndCreateNothing)
{
    PatcherState state;
    // Repeated because a lookup that left an entry behind could behave differently the next time;
    // each round must fail in the same way.
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        try
        {
            state.getSubStateConst("missing");
            // FAIL returns from the test instead of throwing, so the handler below cannot swallow
            // it.
            FAIL();
        }
        catch (const std::out_of_range& error)
        {
            EXPECT_STREQ(error.what(), "invalid unordered_map<K, T> key");
        }
        EXPECT_THROW(state.getSubStateAtConst("missing", 0), std::out_of_range);
    }
    EXPECT_TRUE(state.isEmpty());

    state.addDouble("number", 1);
    // The key exists here, so the error is about the kind and no longer about the key, and the
    // number survives both attempts.
    EXPECT_THROW(state.getSubStateConst("number"), std::bad_variant_access);
    EXPECT_THROW(state.getSubStateAtConst("number", 0), std::bad_variant_access);
    EXPECT_EQ(state.getDouble("number"), 1.0);
}

TEST(PatcherState, SubStateListHoldsDistinctElementsByIndex)
{
    PatcherState state;
    auto& element0 = state.getSubStateAt("k", 0);
    auto& element1 = state.getSubStateAt("k", 1);
    EXPECT_NE(&element0, &element1);
    // Asking for index 0 again after index 1 was added gives the same address, so references to
    // elements stay valid while the list grows.
    EXPECT_EQ(&state.getSubStateAt("k", 0), &element0);
    EXPECT_EQ(&state.getSubStateAtConst("k", 1), &element1);
    EXPECT_EQ(kindOf(state, "k"), ValueHolderKind::SubStateList);
    EXPECT_EQ(state.getEntries().at(Runtime::String("k")).getSubStateListSize(), 2u);

    try
    {
        // The list holds indices 0 and 1. The const lookup refuses index 2 with the same error as
        // a missing key, where getSubStateAt would create the element.
        state.getSubStateAtConst("k", 2);
        FAIL();
    }
    catch (const std::out_of_range& error)
    {
        EXPECT_STREQ(error.what(), "invalid unordered_map<K, T> key");
    }

    // A number under the key is replaced by a fresh list.
    state.addDouble("n", 1);
    state.getSubStateAt("n", 3);
    // Asking for index 3 creates that one element and does not fill 0 to 2, so the size is 1 and
    // not 4.
    EXPECT_EQ(state.getEntries().at(Runtime::String("n")).getSubStateListSize(), 1u);
}

// At namespace scope so that the captureless deleter can reach it; a test using it has to reset it
// first.
int deletedPatchers = 0;

Runtime::OwnedPatcher makeCountedPatcher()
{
    // Never dereferenced: the state only hands the pointer around and deletes it.
    static char storage[8];
    // All patchers made here share one address, so tests tell them apart by the number of deleter
    // runs, not by pointer.
    return Runtime::OwnedPatcher(reinterpret_cast<Runtime::PatcherInterface*>(storage),
                                 Runtime::PatcherDeleter { [](Runtime::PatcherInterface*) { ++deletedPatchers; } });
}

TEST(PatcherState, PatcherEntriesOwnTheirPatcher)
{
    deletedPatchers = 0;
    {
        PatcherState state;
        auto patcher = makeCountedPatcher();
        state.addPatcher("p", std::move(patcher));
        // Ownership has left the caller, yet nothing is deleted, since the state now holds the
        // patcher.
        EXPECT_EQ(patcher, nullptr);
        EXPECT_EQ(deletedPatchers, 0);

        // A second patcher under the same key is consumed and deleted.
        state.addPatcher("p", makeCountedPatcher());
        EXPECT_EQ(deletedPatchers, 1);

        // Taking moves the patcher out without deleting it, so a second take finds null. Only the
        // reset of the taken pointer raises the count from 1 to 2.
        auto taken = state.takePatcher("p");
        EXPECT_NE(taken, nullptr);
        EXPECT_EQ(state.takePatcher("p"), nullptr);
        taken.reset();
        EXPECT_EQ(deletedPatchers, 2);

        // Left in the state on purpose, so that the end of the scope has a patcher to delete.
        state.addPatcher("q", makeCountedPatcher());
    }
    EXPECT_EQ(deletedPatchers, 3); // deleted with the state
}

TEST(PatcherState, BufferEntriesOwnTheirBlock)
{
    PatcherState state;
    Runtime::BufferRecord record(1, 2, platformInterface->allocateMemory(16), 4);
    state.addBuffer("b", std::move(record));
    // The move empties only the block pointer, which leaves one owner to free the block; the plain
    // words are copied and stay readable in the source.
    EXPECT_EQ(record.ownedBlock, nullptr);
    EXPECT_EQ(record.word0, 1u);
    EXPECT_EQ(record.word3, 4u);

    // Discarded with its block (ASan reports a leak otherwise).
    state.addBuffer("b", Runtime::BufferRecord(5, 6, platformInterface->allocateMemory(16), 8));
    auto& stored = state.getBuffer("b");
    EXPECT_EQ(stored.word0, 1u);
    EXPECT_NE(stored.ownedBlock, nullptr);
}

TEST(PatcherState, DataRefEntriesAreMovedInAndOwned)
{
    PatcherState state;
    Runtime::DataRef source;
    source.setName("buffer");
    source.setIndex(3);
    state.addDataRef("d", Runtime::makeOwnedDataRef(std::move(source)));
    // The moved-from reference is back to no name and index -1, so it no longer shares the text
    // that the state now owns.
    EXPECT_EQ(source.getName(), nullptr);
    EXPECT_EQ(source.getIndex(), -1);

    Runtime::DataRef second;
    second.setName("other");
    state.addDataRef("d", Runtime::makeOwnedDataRef(std::move(second))); // consumed, freed (ASan)

    auto& stored = state.getDataRefValue("d");
    EXPECT_STREQ(stored.getName(), "buffer");
    EXPECT_EQ(stored.getIndex(), 3);
    EXPECT_EQ(&state.getDataRefValue("d"), &stored);
    EXPECT_EQ(kindOf(state, "d"), ValueHolderKind::DataRef);
}

TEST(PatcherState, GetListReturnsACopy)
{
    PatcherState state;
    Runtime::list values;
    Runtime::listPush(values, 1.0);
    state.addList("l", values);
    values[0] = 9.0; // the state copied it on the way in

    auto copy = state.getList("l");
    // Both the overwrite and the push act on the caller's copy. The state still answers with the
    // single element 1.0, neither 7.0 nor 9.0.
    Runtime::listAt(copy, 0) = 7.0;
    Runtime::listPush(copy, 8.0);
    const auto again = state.getList("l");
    ASSERT_EQ(again.length, 1u);
    EXPECT_EQ(again[0], 1.0);
}

TEST(PatcherState, SharedSubStateOutlivesItsParent)
{
    std::shared_ptr<PatcherState> kept;
    {
        auto parent = std::make_unique<PatcherState>();
        parent->getSubState("child").addDouble("value", 2);
        // The child is held by a shared pointer inside its parent, which shared_from_this needs;
        // this takes a second share of it.
        kept = parent->getSubState("child").shared_from_this();
    }
    // The parent's share went with the parent, so exactly one owner is left and the child must not
    // depend on its parent.
    ASSERT_EQ(kept.use_count(), 1);
    EXPECT_EQ(kept->getDouble("value"), 2.0);
}

TEST(PatcherState, VeryDeepStatesAreDestroyedWithoutRecursion)
{
    auto root = std::make_unique<PatcherState>();
    PatcherState* level = root.get();
    // Even depths nest through a plain sub-state and odd depths through a list element, so the
    // chain mixes both kinds of link and teardown has to flatten both.
    for (int depth = 0; depth < 200000; ++depth)
        level = depth % 2 == 0 ? &level->getSubState("__sps") : &level->getSubStateAt("list", 0);
    level->addDouble("leaf", 1);
    // A weak pointer watches the deepest state without keeping it alive; if it expires,
    // destruction got all the way down.
    const std::weak_ptr<PatcherState> deepest = level->shared_from_this();
    root.reset(); // would overflow the stack if each level destroyed the next
    EXPECT_TRUE(deepest.expired());
}

} // namespace
