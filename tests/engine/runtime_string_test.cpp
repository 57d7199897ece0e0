/*
 * Checks how the string manages its buffer through three states: none at all, one it owns, and one
 * borrowed through a view. Appending is what moves a string to an owned buffer, so the tests
 * compare addresses and capacities before and after it as well as the text.
 */
#include "engine/RuntimeString.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using Runtime::String;

TEST(RuntimeString, NewStringHasNoBuffer)
{
    String text;
    EXPECT_EQ(text.getData(), nullptr);
    EXPECT_EQ(text.getLength(), 0u);
    EXPECT_EQ(text.getCapacity(), 0u);
    EXPECT_STREQ(text.c_str(), "");
}

TEST(RuntimeString, AppendingEmptyTextTakesSixteenBytes)
{
    String text;
    text.append("");
    ASSERT_NE(text.getData(), nullptr);
    EXPECT_EQ(text.getData()[0], '\0');
    EXPECT_EQ(text.getLength(), 0u);
    EXPECT_EQ(text.getCapacity(), 16u);
}

struct GrowthCase
{
    size_t totalLength;
    uint64_t expectedCapacity;
};

TEST(RuntimeString, GrowsByDoublingAtTheBoundaries)
{
    // Capacity must always exceed the length (room for the NUL).
    const GrowthCase cases[] = {
        { 1, 16 }, { 15, 16 }, { 16, 32 }, { 31, 32 }, { 32, 64 }, { 63, 64 }, { 64, 128 }, { 200, 256 },
    };
    // Doubling from 16 stops at the first capacity above the length: 15 characters plus the NUL
    // fill 16, 16 characters need 32, and 200 pass through 32, 64 and 128 to 256.
    for (const auto& testCase : cases)
    {
        // One append of the whole text ...
        const std::string expected(testCase.totalLength, 'x');
        String once;
        once.append(expected.c_str());
        EXPECT_EQ(once.getCapacity(), testCase.expectedCapacity) << testCase.totalLength;
        EXPECT_EQ(std::string(once.c_str()), expected);

        // ... and one character at a time end at the same capacity.
        String stepwise;
        for (size_t i = 0; i < testCase.totalLength; ++i)
            stepwise.append("x");
        EXPECT_EQ(stepwise.getCapacity(), testCase.expectedCapacity) << testCase.totalLength;
        EXPECT_EQ(stepwise.getLength(), testCase.totalLength);
        EXPECT_EQ(std::string(stepwise.c_str()), expected);
    }
}

TEST(RuntimeString, FifteenCharactersFitAndTheSixteenthGrows)
{
    String text;
    text.append("0123456789abcde");
    EXPECT_EQ(text.getCapacity(), 16u);
    const char* before = text.getData();
    text.append("f");
    EXPECT_EQ(text.getCapacity(), 32u);
    // Holds only if the new block is obtained while the old one is still allocated; resizing in
    // place could keep the address.
    EXPECT_NE(text.getData(), before);
    EXPECT_STREQ(text.c_str(), "0123456789abcdef");
}

TEST(RuntimeString, CopiesAndMovesOwnTheirText)
{
    String original("state");
    String copy(original);
    EXPECT_NE(copy.getData(), original.getData());
    EXPECT_TRUE(copy == original);
    EXPECT_TRUE(copy == "state");

    String moved(std::move(copy));
    EXPECT_STREQ(moved.c_str(), "state");
    // The move must leave its source with a null buffer, or two strings would hold the same one.
    EXPECT_EQ(copy.getData(), nullptr);

    original.append("s");
    EXPECT_TRUE(moved != original);
}

TEST(RuntimeString, ViewBorrowsUntilAppendedTo)
{
    const char text[] = "borrowed";
    String view = String::view(text);
    EXPECT_EQ(view.getData(), text);
    EXPECT_EQ(view.getLength(), 8u);
    EXPECT_TRUE(view == String("borrowed"));

    // The borrowed array is const and has no room beyond its NUL, so the eight characters must be
    // copied before "!" is added.
    view.append("!");
    EXPECT_NE(view.getData(), text);
    EXPECT_STREQ(view.c_str(), "borrowed!");
    EXPECT_STREQ(text, "borrowed");
}

} // namespace
