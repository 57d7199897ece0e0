/*
 * Checks the growable list of doubles through its length, data and capacity fields. makeList
 * builds the input by pushing 1, 2, 3 and so on; the tests then push, copy, free, index, assign or
 * move lists and compare storage and contents. Pushing and copying follow different capacity
 * rules, so each has its own table of lengths and expected capacities.
 */
#include "engine/ListBase.h"

#include <gtest/gtest.h>

namespace
{

using Runtime::list;

// Element i holds i + 1, so a value tells its place and none of them is 0.
list makeList(int count)
{
    list values;
    for (int i = 0; i < count; ++i)
        Runtime::listPush(values, double(i + 1));
    return values;
}

TEST(ListBase, EmptyListHasNoStorage)
{
    list values;
    EXPECT_EQ(values.length, 0u);
    EXPECT_EQ(values.data, nullptr);
    EXPECT_EQ(values.capacity, 0u);
}

struct PushCase
{
    int count;
    uint64_t expectedCapacity;
};

TEST(ListBase, PushGrowsByEightSlots)
{
    // Counts on both sides of the boundaries: 8 pushes still fit in 8 slots, the ninth makes 16,
    // the seventeenth 24.
    const PushCase cases[] = { { 1, 8 }, { 7, 8 }, { 8, 8 }, { 9, 16 }, { 16, 16 }, { 17, 24 }, { 25, 32 } };
    for (const auto& testCase : cases)
    {
        list values = makeList(testCase.count);
        EXPECT_EQ(values.length, uint64_t(testCase.count));
        EXPECT_EQ(values.capacity, testCase.expectedCapacity) << testCase.count;
        for (int i = 0; i < testCase.count; ++i)
            EXPECT_EQ(values.data[i], double(i + 1));
    }
}

TEST(ListBase, PushReallocatesOnlyWhenFull)
{
    list values = makeList(7);
    // Kept to show that a push into spare capacity leaves the elements where they are.
    const double* storage = values.data;
    Runtime::listPush(values, 8.0); // length 7, capacity 8: fits
    EXPECT_EQ(values.data, storage);
    EXPECT_EQ(values.capacity, 8u);
    Runtime::listPush(values, 9.0); // length 8, capacity 8: grows
    EXPECT_EQ(values.capacity, 16u);
    EXPECT_EQ(values.data[7], 8.0);
    EXPECT_EQ(values.data[8], 9.0);
}

struct CopyCase
{
    int count;
    uint64_t expectedCapacity;
};

TEST(ListBase, CopyTakesTheNextMultipleOfEightAboveTheLength)
{
    // A copy gets (length / 8 + 1) * 8 slots, so a full list of 8 is copied into 16, where pushing
    // leaves 8; an empty list is copied without storage.
    const CopyCase cases[] = { { 0, 0 }, { 1, 8 }, { 7, 8 }, { 8, 16 }, { 15, 16 }, { 16, 24 } };
    for (const auto& testCase : cases)
    {
        const list source = makeList(testCase.count);
        list copy(source);
        EXPECT_EQ(copy.length, source.length);
        EXPECT_EQ(copy.capacity, testCase.expectedCapacity) << testCase.count;
        if (testCase.count == 0)
            EXPECT_EQ(copy.data, nullptr);
        else
            EXPECT_NE(copy.data, source.data);
        for (int i = 0; i < testCase.count; ++i)
            EXPECT_EQ(copy.data[i], source.data[i]);
    }
}

TEST(ListBase, FreeEmptiesTheListSoAPushStartsAfresh)
{
    list values = makeList(3);
    Runtime::listFree(values);
    EXPECT_EQ(values.data, nullptr);
    EXPECT_EQ(values.length, 0u);
    EXPECT_EQ(values.capacity, 0u);

    Runtime::listFree(values); // nothing to free
    Runtime::listPush(values, 4.0);
    EXPECT_EQ(values.length, 1u);
    EXPECT_EQ(values.capacity, 8u);
    EXPECT_EQ(Runtime::listAt(values, 0), 4.0);
}

TEST(ListBase, ElementsAreReadAndWrittenInPlace)
{
    list values = makeList(3);
    Runtime::listAt(values, 1) = 20.0;
    EXPECT_EQ(values[1], 20.0);
    const list& readOnly = values;
    EXPECT_EQ(Runtime::listAt(readOnly, 2), 3.0);
}

TEST(ListBase, AssignmentCopiesAndMoveLeavesTheSourceEmpty)
{
    list target = makeList(2);
    const list source = makeList(9);
    target = source;
    EXPECT_EQ(target.length, 9u);
    EXPECT_EQ(target.capacity, 16u);
    EXPECT_EQ(target[8], 9.0);

    // Reading target after the move is intended: its empty state is part of what is checked.
    list moved(std::move(target));
    EXPECT_EQ(moved.length, 9u);
    EXPECT_EQ(target.length, 0u);
    EXPECT_EQ(target.data, nullptr);
}

} // namespace
