// Its own executable: the message is printed once per process.
#include "engine/ListBase.h"

#include <gtest/gtest.h>

namespace
{

TEST(ListOutOfRange, ReportedOnceAndYieldsZero)
{
    Runtime::list values;
    Runtime::listPush(values, 1.0);
    Runtime::listPush(values, 2.0);

    testing::internal::CaptureStdout();
    const double first = Runtime::listAt(values, 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "list index out of range\n");
    EXPECT_EQ(first, 0.0);

    // Later accesses on any list print nothing and still read 0.
    Runtime::list other;
    testing::internal::CaptureStdout();
    Runtime::listAt(values, 5) = 5.0; // lands in the spare element
    const double afterWrite = Runtime::listAt(values, 5);
    const double fromEmpty = Runtime::listAt(other, 0);
    const Runtime::list& readOnly = values;
    const double fromConst = Runtime::listAt(readOnly, uint64_t(-1));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(afterWrite, 0.0);
    EXPECT_EQ(fromEmpty, 0.0);
    EXPECT_EQ(fromConst, 0.0);

    // The write never became part of the list.
    EXPECT_EQ(values.length, 2u);
    EXPECT_EQ(values[0], 1.0);
    EXPECT_EQ(values[1], 2.0);
}

} // namespace
