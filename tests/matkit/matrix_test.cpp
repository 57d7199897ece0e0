// Dense matrices: the operations with hand-computed results, and every check's report.
#include "ExpectFailure.h"

#include "matkit/matrix.h"

#include <gmock/gmock.h>

#include <functional>
#include <limits>

using namespace matkit;

namespace
{
// One operation and its result worked out by hand. The operation is stored as a function and runs
// inside its own test, so an exception fails that case alone. Results are compared as
// matrix<double>; other element types are converted on the way out.
struct ValueCase
{
    const char* name;
    std::function<matrix<double>()> compute;
    matrix<double> expected;
};

// Widening float or small index values to double is exact, so the comparison still sees the value
// the operation produced.
template <typename T>
matrix<double> asDouble(const matrix<T>& m)
{
    return matrix<double>(m);
}

// Braces of one-element lists read as a row vector, so columns are built here.
matrix<double> column(std::initializer_list<double> values)
{
    // With a single column, storage order is the order of the rows, so the values can be copied
    // straight in.
    matrix<double> result(values.size(), 1);
    std::copy(values.begin(), values.end(), result.begin());
    return result;
}

// The operands are shared by many cases and are const, so a case that changes a matrix in place
// works on a copy.
const matrix<double> a22 { { 1, 2 }, { 3, 4 } };
const matrix<double> b22 { { 2, 0 }, { 1, 3 } };

// Operands and results are small enough to follow by hand. The expected braces also state the
// shape: a flat list is one row, nested lists are rows, and empty braces are the empty matrix,
// which is what an empty operand gives instead of a dimension error.
const ValueCase valueCases[] = {
    { "construct with a fill value", [] { return matrix<double>(2, 3, 7); }, { { 7, 7, 7 }, { 7, 7, 7 } } },
    { "zeros of one size is square", [] { return matrix<double>::zeros(2); }, { { 0, 0 }, { 0, 0 } } },
    { "rows take the first row's length",
      [] {
          // The first row fixes two columns. The short row is filled with 0 and the 6 of the long
          // row is dropped.
          return matrix<double> { { 1, 2 }, { 3 }, { 4, 5, 6 } };
      },
      { { 1, 2 }, { 3, 0 }, { 4, 5 } } },
    { "row plus scalar",
      [] {
          return matrix<double> { 1, 2, 3 } + 10;
      },
      { 11, 12, 13 } },
    { "scalar minus row",
      [] {
          // The scalar is on the left, so the order matters: 10 - 1 = 9, where swapped operands
          // would give -9.
          return 10 - matrix<double> { 1, 2, 3 };
      },
      { 9, 8, 7 } },
    { "scalar matrix broadcast", [] { return matrix<double>::scalar(2) * a22; }, { { 2, 4 }, { 6, 8 } } },
    { "element-wise product", [] { return a22 * b22; }, { { 2, 0 }, { 3, 12 } } },
    { "element-wise difference", [] { return a22 - b22; }, { { -1, 2 }, { 2, 1 } } },
    { "empty times anything", [] { return matrix<double>() * a22; }, {} },
    { "in-place product by scalar",
      [] {
          auto m = a22;
          m *= matrix<double>::scalar(-1);
          return m;
      },
      { { -1, -2 }, { -3, -4 } } },
    { "minimum of float and double",
      [] {
          // The operands differ in element type, and each result comes from a different one: 1
          // from the float row, 2 from the double row.
          return minimum(matrix<float> { 1, 5 }, matrix<double> { 3, 2 });
      },
      { 1, 2 } },
    { "maximum with a scalar",
      [] {
          return maximum(matrix<double> { 1, 5, 3 }, matrix<double>::scalar(2));
      },
      { 2, 5, 3 } },
    { "absolute value",
      [] {
          return abs(matrix<double> { -1.5, 2 });
      },
      { 1.5, 2 } },
    { "square root",
      [] {
          return sqrt(matrix<double> { 4, 9 });
      },
      { 2, 3 } },
    { "resize 2x2 to 3x3",
      [] {
          // Elements keep their row and column, not their place in storage. Carrying the storage
          // over unchanged would put the 3 at the end of the first row.
          auto m = a22;
          m.resize(3, 3);
          return m;
      },
      { { 1, 2, 0 }, { 3, 4, 0 }, { 0, 0, 0 } } },
    { "resize 2x2 to 1x1",
      [] {
          // Shrinking keeps the top left element.
          auto m = a22;
          m.resize(1, 1);
          return m;
      },
      { 1 } },
    { "resize empty fills",
      [] {
          // The third argument fills places that did not exist before; without it, as in the 3x3
          // case, they become 0.
          matrix<double> m;
          m.resize(1, 2, 7);
          return m;
      },
      { 7, 7 } },
    { "sum in storage order",
      [] {
          return sum(matrix<float> { { 1, 2 }, { 3, 4.5f } });
      },
      { 10.5 } },
    { "max",
      [] {
          return max(matrix<double> { 1, 7, 3 });
      },
      { 7 } },
    { "max skips a later NaN",
      [] {
          // Comparisons with NaN are false, so a running maximum that starts at 1 passes over it
          // and reaches 3. The case settles nothing for a NaN in first place.
          return max(matrix<double> { 1, std::numeric_limits<double>::quiet_NaN(), 3 });
      },
      { 3 } },
    { "norm 1",
      [] {
          // The three norms of the same row differ: 3 + 4 = 7, the root of 9 + 16 = 5, and the
          // largest magnitude 4. The negative element shows that magnitudes are used.
          return norm(matrix<float> { 3, -4 }, "1");
      },
      { 7 } },
    { "norm 2",
      [] {
          return norm(matrix<float> { 3, -4 }, "2");
      },
      { 5 } },
    { "norm inf",
      [] {
          return norm(matrix<float> { 3, -4 }, "inf");
      },
      { 4 } },
    { "norm INF",
      [] {
          // The name of the infinity norm is accepted in three spellings: inf, INF and Inf.
          return norm(matrix<float> { 3, -4 }, "INF");
      },
      { 4 } },
    { "norm Inf",
      [] {
          return norm(matrix<float> { 3, -4 }, "Inf");
      },
      { 4 } },
    { "index range", [] { return asDouble(range(4)); }, { 0, 1, 2, 3 } },
    { "linear view takes the index shape",
      [] {
          // Linear indices count along the rows, so 3 is the 4 in the corner and 1 is the 2 beside
          // the first element. An index may repeat, and the result takes its shape from the
          // indices, not from the source.
          return get(a22, indices { { 3, 0 }, { 1, 1 } });
      },
      { { 4, 1 }, { 2, 2 } } },
    { "row and column view",
      [] {
          // Rows are taken in the order given, 1 before 0, so column 1 comes out as 4, then 2.
          return get(a22, indices { 1, 0 }, indices { 1 });
      },
      column({ 4, 2 }) },
    { "matrix product",
      [] {
          // 1 * 5 + 2 * 6 = 17 and 3 * 5 + 4 * 6 = 39.
          return mtimes(a22, column({ 5, 6 }));
      },
      column({ 17, 39 }) },
    { "tgemm scales both terms",
      [] {
          // The last argument is both input and output, so it starts as a copy of b22. Its first
          // element becomes 2 * (1 * 2 + 2 * 1) + 3 * 2 = 14; a call that overwrote it would leave
          // 8.
          auto c = b22;
          tgemm(2.0, a22, b22, 3.0, c);
          return c;
      },
      { { 14, 12 }, { 23, 33 } } },
    { "argsort keeps ties in order",
      [] {
          // The two ones stand at positions 1 and 3 and must come out in that order, which a sort
          // that is not stable would not guarantee.
          return asDouble(argsort(matrix<double> { 3, 1, 2, 1 }));
      },
      { 1, 3, 2, 0 } },
    { "argunique first positions",
      [] {
          // The distinct values in ascending order are 1, 2, 3, first seen at positions 1, 2 and
          // 0.
          return asDouble(std::get<0>(argunique(indices { 3, 1, 2, 1 })));
      },
      { 1, 2, 0 } },
    { "argunique ranks",
      [] {
          // Each element is replaced by the rank of its value among the distinct ones: 3 has rank
          // 2, and both ones have rank 0.
          return asDouble(std::get<1>(argunique(indices { 3, 1, 2, 1 })));
      },
      { 2, 0, 1, 0 } },
    { "double to float",
      [] { return asDouble(matrix<float>(matrix<double> { 0.1 })); },
      { static_cast<double>(0.1f) } },
};

class DenseValues : public testing::TestWithParam<ValueCase>
{
};

TEST_P(DenseValues, MatchHandComputedResults)
{
    const auto result = GetParam().compute();
    // The shape must be settled first, because the loop runs over the result's elements and would
    // index past a smaller expected matrix.
    ASSERT_EQ(result.rows(), GetParam().expected.rows());
    ASSERT_EQ(result.cols(), GetParam().expected.cols());
    for (std::size_t k = 0; k < result.numel(); ++k)
        EXPECT_DOUBLE_EQ(result[k], GetParam().expected[k]) << "element " << k;
}

INSTANTIATE_TEST_SUITE_P(Matrix, DenseValues, testing::ValuesIn(valueCases),
                         [](const auto& info) { return caseName(info.param.name); });

struct FailureCase
{
    const char* name;
    std::function<void()> operation;
    const char* function;
    const char* message;
};

constexpr const char* mustAgree = "Matrix dimensions must agree.";

// Members report their class with its element type, while free functions report a bare name. A
// product through mtimes is reported under tgemm, where the inner dimensions are compared.
const FailureCase failureCases[] = {
    { "plus", [] { matrix<float>(2, 3) + matrix<float>(3, 2); }, "matkit::operator +", mustAgree },
    { "minus", [] { matrix<float>(2, 3) - matrix<float>(3, 2); }, "matkit::operator -", mustAgree },
    { "times", [] { matrix<float>(2, 3) * matrix<float>(3, 2); }, "matkit::operator *", mustAgree },
    { "in-place times",
      [] {
          matrix<float> m(2, 2);
          // A 1x2 row is not repeated over the rows of a 2x2 matrix; apart from equal shapes, the
          // value cases broadcast single elements only.
          m *= matrix<float>(1, 2);
      },
      "matkit::matrix<float>::operator *=", mustAgree },
    { "minimum", [] { minimum(matrix<float>(1, 2), matrix<double>(1, 3)); }, "matkit::minimum", mustAgree },
    { "maximum", [] { maximum(matrix<float>(1, 2), matrix<float>(2, 1)); }, "matkit::maximum", mustAgree },
    { "tgemm",
      [] {
          matrix<double> c(2, 2);
          // The inner dimensions are 2 and 3. The factor 0 on the last term does not excuse the
          // mismatch.
          tgemm(1.0, a22, matrix<double>(3, 2), 0.0, c);
      },
      "matkit::tgemm", mustAgree },
    { "product", [] { mtimes(a22, matrix<double>(1, 2)); }, "matkit::tgemm", mustAgree },
    { "size with dim 3", [] { matrix<float>(2, 2).size(3); }, "matkit::matrix<float>::size",
      "When dimension is set, dim=0 count for all elements, dim=1 count for rows and dim=2 for column." },
    { "float from 1x2",
      [] {
          (void)static_cast<float>(matrix<float> { 1, 2 });
      },
      "matkit::matrix<float>::operator float",
      "Can't convert implicitly matrix to value because does not have a single element." },
    { "double from empty", [] { (void)static_cast<double>(matrix<double>()); },
      "matkit::matrix<double>::operator double",
      "Can't convert implicitly matrix to value because does not have a single element." },
    { "unsigned from a 1x3 int matrix",
      [] {
          (void)static_cast<std::uint64_t>(matrix<int> { 1, 2, 3 });
      },
      "matkit::matrix<int>::operator uint64_t",
      "Can't convert implicitly matrix to value because does not have a single element." },
    { "norm max",
      [] {
          norm(matrix<float> { 3, -4 }, "max");
      },
      "matkit::norm", "The only norms available are 1, 2 and inf." },
    { "view with a matrix of rows", [] { get(a22, indices(2, 2), indices { 0 }); }, "matkit::get",
      "Array indices must be vectors." },
};

class DenseFailures : public testing::TestWithParam<FailureCase>
{
};

TEST_P(DenseFailures, ReportTheirFunctionAndMessage)
{
    expectFailure(GetParam().operation, GetParam().function, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Matrix, DenseFailures, testing::ValuesIn(failureCases),
                         [](const auto& info) { return caseName(info.param.name); });

TEST(MatrixReport, IsPrintedOnStandardOutputInItsFixedForm)
{
    testing::internal::CaptureStdout();
    EXPECT_THROW(matrix<float>(2, 3) - matrix<float>(3, 2), matkit::Error);
    // Reading the text also ends the capture, so it comes before the match; a failed match can
    // then print normally.
    const auto printed = testing::internal::GetCapturedStdout();
    // The expression must match the whole output, blank lines included. The line is given as any
    // number, so edits to the header do not break the test.
    EXPECT_THAT(printed,
                testing::MatchesRegex("\nError in matrix\\.h at line [0-9]+ with function 'matkit::operator -':\n"
                                      "Matrix dimensions must agree\\.\n\n"));
}

TEST(MatrixShape, SizeCountsElementsRowsAndColumns)
{
    // Rows and columns differ, so swapping them would show.
    const matrix<std::uint64_t> m(2, 3);
    EXPECT_EQ(m.size(0), 6u);
    EXPECT_EQ(m.size(1), 2u);
    EXPECT_EQ(m.size(2), 3u);
}

TEST(MatrixConversion, SingleElementsConvertToValues)
{
    EXPECT_EQ(static_cast<float>(matrix<float>::scalar(2.5f)), 2.5f);
    EXPECT_EQ(static_cast<std::uint64_t>(matrix<int>::scalar(7)), 7u);
    // This is checked at compile time and the call is never run: mixing float and double must give
    // double.
    static_assert(std::is_same_v<decltype(minimum(matrix<float>(), matrix<double>())), matrix<double>>);
}

TEST(MatrixValues, CopiesAreDeep)
{
    matrix<float> original { 1, 2 };
    auto copy = original;
    // Writing through the copy would change the original if the two shared storage.
    copy[0] = 5;
    EXPECT_EQ(original[0], 1.0f);
}
} // namespace
