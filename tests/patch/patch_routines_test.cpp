// The shared arithmetic rules and list and signal routines of the patch.
#include "patch/core/PatchArithmetic.h"
#include "patch/core/PatchRoutines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace
{

// Copies the used items only, not the spare capacity, so that lists compare by content. An empty
// list gives an empty vector.
std::vector<double> valuesOf(const Runtime::list& l)
{
    return std::vector<double>(l.data, l.data + l.length);
}

std::vector<uint64_t> valuesOf(const Runtime::IndexList& l)
{
    return std::vector<uint64_t>(l.data, l.data + l.length);
}

TEST(PatchArithmetic, RoundsHalvesAwayFromZero)
{
    // 0.49999999999999994 is the largest double below one half. Adding 0.5 to it rounds up to 1.0,
    // so a plain floor(x + 0.5) would give 1 here instead of 0. 1e300 is far outside the 64-bit
    // integer range and must come back unchanged.
    const struct
    {
        double x, expected;
    } cases[] = { { 0.5, 1 },
                  { 1.5, 2 },
                  { 2.5, 3 },
                  { -0.5, -1 },
                  { -1.5, -2 },
                  { -2.5, -3 },
                  { 0.49999999999999994, 0 },
                  { 2.4999999999999996, 2 },
                  { 7.0, 7 },
                  { -7.0, -7 },
                  { 1e300, 1e300 } };
    for (const auto& c : cases)
        EXPECT_EQ(Runtime::roundHalfAway(c.x), c.expected) << c.x;

    const double negativeZero = Runtime::roundHalfAway(-0.2);
    // Negative and positive zero compare equal, so this check alone cannot tell them apart;
    // signbit shows that the sign is kept.
    EXPECT_EQ(negativeZero, 0.0);
    EXPECT_TRUE(std::signbit(negativeZero));
}

TEST(PatchArithmetic, DivisionByZeroGivesZero)
{
    EXPECT_EQ(Runtime::divideOrZero(5.0, 0.0), 0.0);
    // Negative zero as a divisor counts as zero too; plain division would give negative infinity.
    EXPECT_EQ(Runtime::divideOrZero(5.0, -0.0), 0.0);
    EXPECT_EQ(Runtime::divideOrZero(6.0, 4.0), 1.5);
}

TEST(PatchArithmetic, PowersThatOverflowOrAreNotNumbersGiveZero)
{
    EXPECT_EQ(Runtime::powerOrZero(10.0, 2.0), 100.0);
    // 2^1023 is still a finite double, yet it already counts as overflow here, while 2^1022 passes
    // through.
    EXPECT_EQ(Runtime::powerOrZero(2.0, 1023.0), 0.0); // exactly 2^1023
    EXPECT_EQ(Runtime::powerOrZero(2.0, 1022.0), std::ldexp(1.0, 1022));
    // Three ways for a power to fail: overflow to negative infinity, a NaN from the root of a
    // negative number, and infinity from zero to a negative power. Each becomes 0.
    EXPECT_EQ(Runtime::powerOrZero(-2.0, 1025.0), 0.0);
    EXPECT_EQ(Runtime::powerOrZero(-1.0, 0.5), 0.0);
    EXPECT_EQ(Runtime::powerOrZero(0.0, -1.0), 0.0);
    EXPECT_NEAR(Runtime::decibelsToGain(-6.0), 0.501187233627272, 1e-15);
}

TEST(PatchArithmetic, IntegerCastsNeverSeeNonFiniteValues)
{
    // The second argument is the fallback for values with no integer form; casting them directly
    // is undefined behaviour in C++. Finite values are cut toward zero, so -3.9 gives -3 and not
    // -4.
    EXPECT_EQ(Runtime::truncateToInt64(std::numeric_limits<double>::quiet_NaN(), -1), -1);
    EXPECT_EQ(Runtime::truncateToInt64(std::numeric_limits<double>::infinity(), -1), -1);
    EXPECT_EQ(Runtime::truncateToInt64(-3.9), -3);
}

TEST(PatchRoutines, SizeArraysTruncateTheSize)
{
    const auto sizes = Runtime::makeSizeArray(4410.9, 8192);
    EXPECT_EQ(sizes.values[0], 4410u);
    EXPECT_EQ(sizes.values[1], 8192u);
    // 2^63 is one more than the largest signed 64-bit value, so the size has to be converted as
    // unsigned to survive.
    EXPECT_EQ(Runtime::makeSizeArray(std::ldexp(1.0, 63), 1).values[0], uint64_t(1) << 63);
    EXPECT_EQ(sizes[2], 0u); // the spare element
}

TEST(PatchRoutines, MakeListGrowsCapacityInStepsOfEight)
{
    // Three items take one step of 8, and the ninth item calls for a second step, giving 16.
    EXPECT_EQ(Runtime::makeList({ 1, 2, 3 }).capacity, 8u);
    EXPECT_EQ(Runtime::makeList({ 1, 2, 3, 4, 5, 6, 7, 8, 9 }).capacity, 16u);
    EXPECT_EQ(valuesOf(Runtime::makeList({ 4, 5, 6 })), std::vector<double>({ 4, 5, 6 }));
}

TEST(PatchRoutines, SpliceTakesTheHeadAndLeavesTheTail)
{
    Runtime::list l = Runtime::makeList({ 1, 2, 3, 4, 5 });
    // The call changes its argument: the items taken are removed from l. The later steps therefore
    // start from the three items left here.
    Runtime::list head = Runtime::listSplice(l, 2);
    EXPECT_EQ(valuesOf(head), std::vector<double>({ 1, 2 }));
    EXPECT_EQ(valuesOf(l), std::vector<double>({ 3, 4, 5 }));

    Runtime::list none = Runtime::listSplice(l, 0);
    EXPECT_EQ(none.length, 0u);
    EXPECT_EQ(valuesOf(l), std::vector<double>({ 3, 4, 5 }));

    // Asking for more than the list holds is allowed: it takes the three remaining items and
    // leaves the source empty.
    Runtime::list all = Runtime::listSplice(l, 10);
    EXPECT_EQ(valuesOf(all), std::vector<double>({ 3, 4, 5 }));
    EXPECT_EQ(l.length, 0u);
}

TEST(PatchRoutines, AssignKeepsStorageWhenItFitsAndConcatJoins)
{
    Runtime::list destination = Runtime::makeList({ 1, 2, 3, 4 });
    double* storage = destination.data;
    // Self-assignment must not clear the list before copying from it.
    Runtime::listAssign(destination, destination);
    EXPECT_EQ(valuesOf(destination), std::vector<double>({ 1, 2, 3, 4 }));
    Runtime::listAssign(destination, Runtime::list());
    EXPECT_EQ(destination.length, 0u);
    // An empty source sets the length to 0 but keeps the buffer, so later assignments that fit
    // need no new one.
    EXPECT_EQ(destination.data, storage);

    const Runtime::list joined =
        Runtime::listConcat(Runtime::makeList({ 1, 2, 3, 4, 5, 6 }), Runtime::makeList({ 7, 8, 9 }));
    EXPECT_EQ(valuesOf(joined), std::vector<double>({ 1, 2, 3, 4, 5, 6, 7, 8, 9 }));
    // Six and three items make nine, one more than a single step of 8, so the result has room for
    // 16.
    EXPECT_EQ(joined.capacity, 16u);

    Runtime::list bounded;
    // Reserving 2 rounds up to a capacity of 8. Assigning nine items then keeps the first eight
    // and returns false to report the cut, where listAssign would have grown the list.
    Runtime::listReserve(bounded, 2);
    EXPECT_FALSE(Runtime::listAssignWithinCapacity(bounded, Runtime::makeList({ 1, 2, 3, 4, 5, 6, 7, 8, 9 })));
    EXPECT_EQ(bounded.length, 8u); // the reserved capacity, never more
}

TEST(PatchRoutines, ListPairsCopyBothParts)
{
    Runtime::ListPair source, destination;
    // A pair is set up and released by explicit calls, so each init here has its destroy at the
    // end of the test.
    Runtime::listPairInit(source);
    Runtime::listPairInit(destination);
    Runtime::listAssign(source.values[0], Runtime::makeList({ 1 }));
    Runtime::listAssign(source.values[1], Runtime::makeList({ 2, 3 }));
    Runtime::listPairCopy(destination, source);
    EXPECT_EQ(valuesOf(destination.values[0]), std::vector<double>({ 1 }));
    EXPECT_EQ(valuesOf(destination.values[1]), std::vector<double>({ 2, 3 }));
    Runtime::listPairDestroy(source);
    Runtime::listPairDestroy(destination);
}

struct SortCase
{
    std::vector<uint64_t> keys;
    std::vector<uint64_t> sortedKeys;
    std::vector<uint64_t> sortedCompanion;
};

TEST(PatchRoutines, SortsIndexListsTogether)
{
    // Equal keys may change places: in { 3, 3, 0 } the companion ends as 2, 1, 0, with the second
    // 3 ahead of the first. The cases fix this exact order, so a stable sort would fail them.
    const SortCase cases[] = {
        { { 0, 3, 3 }, { 0, 3, 3 }, { 0, 1, 2 } },
        { { 3, 3, 0 }, { 0, 3, 3 }, { 2, 1, 0 } },
        { { 2, 1, 2, 0 }, { 0, 1, 2, 2 }, { 3, 1, 2, 0 } },
    };
    for (const SortCase& c : cases)
    {
        Runtime::IndexList keys, companion;
        for (size_t i = 0; i < c.keys.size(); ++i)
        {
            Runtime::indexListPush(keys, c.keys[i]);
            // The companion starts as the original positions, so after sorting it tells where each
            // key came from.
            Runtime::indexListPush(companion, i);
        }
        // Both bounds are inclusive, hence the size minus one.
        Runtime::sortIndexLists(keys, companion, 0, static_cast<int64_t>(c.keys.size()) - 1);
        EXPECT_EQ(valuesOf(keys), c.sortedKeys);
        EXPECT_EQ(valuesOf(companion), c.sortedCompanion);
    }
}

TEST(PatchRoutines, ResizeSignalKeepsValuesAndZeroesTheNewTail)
{
    // A null pointer with length 0 makes a new signal, zeroed throughout.
    double* signal = Runtime::resizeSignal(nullptr, 0, 4);
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(signal[i], 0.0);
        signal[i] = i + 1.0;
    }
    // The result replaces the old pointer, since growing may move the samples. Index 3 is the last
    // old value, and indexes 4 and 99 are the ends of the new tail.
    signal = Runtime::resizeSignal(signal, 4, 100);
    EXPECT_EQ(signal[3], 4.0);
    EXPECT_EQ(signal[4], 0.0);
    EXPECT_EQ(signal[99], 0.0);
    // The caller owns the raw buffer and returns it through the platform interface, not with
    // delete.
    platformInterface->freeMemory(signal);
}

TEST(PatchRoutines, AddAndSubtractWorkInPlace)
{
    std::vector<double> a = { 1, 2, 3 }, b = { 10, 20, 30 };
    // The output is the first operand here and the second one in the subtraction below, so both
    // kinds of overlap are covered. Subtracting brings back the original 1, 2, 3.
    Runtime::addSignals(a.data(), b.data(), a.data(), 3);
    EXPECT_EQ(a, std::vector<double>({ 11, 22, 33 }));
    Runtime::subtractSignals(a.data(), b.data(), b.data(), 3);
    EXPECT_EQ(b, std::vector<double>({ 1, 2, 3 }));
    // A length of zero must leave the output untouched.
    Runtime::addSignals(a.data(), b.data(), a.data(), 0);
    EXPECT_EQ(a, std::vector<double>({ 11, 22, 33 }));
}

TEST(PatchRoutines, InitDataRefNamesTagsAndHidesTheBuffer)
{
    Runtime::DataRef reference;
    // Starting from index 4 makes the later check for -1 meaningful: initialising has to reset the
    // index.
    reference.setIndex(4);
    Runtime::initDataRef(reference, "gen_05_delay_1_bufferobj");
    EXPECT_STREQ(reference.getName(), "gen_05_delay_1_bufferobj");
    EXPECT_STREQ(reference.getTag(), "buffer~");
    EXPECT_EQ(reference.getFile(), nullptr);
    EXPECT_TRUE(reference.isInternal());
    EXPECT_EQ(reference.getIndex(), -1);
    EXPECT_EQ(reference.getSizeInBytes(), 0u);
}

} // namespace
