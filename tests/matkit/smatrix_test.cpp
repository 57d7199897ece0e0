// Sparse matrices: construction, access, arithmetic and products against dense results.
#include "ExpectFailure.h"

#include "matkit/smatrix.h"

#include <functional>

using namespace matkit;

namespace
{
// Positions count along the rows, row * 3 + column: 1 is row 0, column 1, and 5 is row 1, column
// 2. The matrix is const and shared, so tests that modify it take a copy.
const smatrix<double> sparse23(2, 3, indices { 1, 5 }, matrix<double> { 2, -1 }); // [0 2 0; 0 0 -1]

// A wrong shape ends this helper before an element is indexed. It does not end the calling test,
// which goes on to its next check.
void expectDense(const matrix<double>& actual, const matrix<double>& expected)
{
    ASSERT_EQ(actual.rows(), expected.rows());
    ASSERT_EQ(actual.cols(), expected.cols());
    for (std::size_t k = 0; k < actual.numel(); ++k)
        EXPECT_DOUBLE_EQ(actual[k], expected[k]) << "element " << k;
}

TEST(SparseConstruction, SortsAndMergesEntries)
{
    // Position 4 is given twice, so its values add up to 1 + 3 = 4, and position 1 moves ahead of
    // it although it was given later.
    const smatrix<double> s(2, 3, indices { 4, 1, 4 }, matrix<double> { 1, 2, 3 });
    EXPECT_EQ(s.storedPositions(), (std::vector<std::uint64_t> { 1, 4 }));
    EXPECT_EQ(s.storedValues(), (std::vector<double> { 2, 4 }));
}

TEST(SparseConstruction, RowColumnFormAndIdentity)
{
    // The two lists are paired by place: 5 goes to row 1, column 2 and 6 to row 0, column 1.
    const smatrix<double> s(2, 3, indices { 1, 0 }, indices { 2, 1 }, matrix<double> { 5, 6 });
    expectDense(s.full(), { { 0, 6, 0 }, { 0, 0, 5 } });
    // The identity need not be square; its diagonal stops at the shorter side. With one argument,
    // as in the next check, both sides are equal.
    expectDense(smatrix<double>::speye(2, 3).full(), { { 1, 0, 0 }, { 0, 1, 0 } });
    expectDense(matrix<double>(smatrix<float>(smatrix<double>::speye(2)).full()), { { 1, 0 }, { 0, 1 } });
}

TEST(SparseConstruction, DropsStoredZeros)
{
    // The two values at position 0 cancel, 1 - 1 = 0. Zeros must therefore be removed after
    // merging, since neither value is zero by itself.
    const smatrix<double> s(1, 3, indices { 0, 2, 0 }, matrix<double> { 1, 4, -1 });
    EXPECT_EQ(s.storedPositions(), (std::vector<std::uint64_t> { 2 }));
}

TEST(SparseAccess, CreatesMissingEntriesAsZero)
{
    auto s = sparse23;
    EXPECT_EQ(s(0, 1), 2.0);
    // Neither this place, position 3, nor position 4 below is stored yet. Assigning through the
    // access inserts them between the stored positions 1 and 5, which must keep their values.
    s(1, 0) = 9;
    s(4) = 3;
    expectDense(s.full(), { { 0, 2, 0 }, { 9, 3, -1 } });
}

TEST(SparseArithmetic, SumDifferenceProductAndNegation)
{
    // This overlaps sparse23 at position 1 alone, with the same value 2. Places held by both, by
    // one and by neither are thus all covered.
    const smatrix<double> other(2, 3, indices { 1, 2 }, matrix<double> { 2, 7 });
    auto sum = sparse23;
    sum += other;
    expectDense(sum.full(), { { 0, 4, 7 }, { 0, 0, -1 } });

    const auto difference = sparse23 - other;
    expectDense(difference.full(), { { 0, 0, -7 }, { 0, 0, -1 } });
    EXPECT_EQ(difference.nnz(), 2u); // the cancelled entry is not stored

    auto product = sparse23;
    product *= other;
    expectDense(product.full(), { { 0, 4, 0 }, { 0, 0, 0 } });
    // Only position 1 is stored in both factors; a place missing from either gives zero and is not
    // kept.
    EXPECT_EQ(product.nnz(), 1u);

    expectDense((-sparse23).full(), { { 0, -2, 0 }, { 0, 0, 1 } });
}

TEST(SparseArithmetic, ScalarOperandsReachEveryPlace)
{
    // A stored 1x1 matrix acts as a scalar, not as a mismatched shape.
    const smatrix<double> two(1, 1, indices { 0 }, matrix<double> { 2 });
    auto shifted = sparse23;
    shifted += two;
    // Adding a scalar also reaches the places that were not stored, so the result has no zeros
    // left. Scaling leaves those places at zero.
    expectDense(shifted.full(), { { 2, 4, 2 }, { 2, 2, 1 } });

    auto scaled = sparse23;
    scaled *= two;
    expectDense(scaled.full(), { { 0, 4, 0 }, { 0, 0, -2 } });

    // With the scalar on the left, the result takes the shape of the right operand. The place
    // holding 2 cancels to 0, and the one holding -1 becomes 3.
    expectDense((two - sparse23).full(), { { 2, 0, 2 }, { 2, 2, 3 } });
}

TEST(SparseProducts, MatchTheDenseProduct)
{
    const matrix<double> dense32 { { 1, 2 }, { 3, 4 }, { 5, 6 } };
    // The first row is 2 times row 1 of the dense matrix, and the second is -1 times its row 2.
    const matrix<double> expected { { 6, 8 }, { -5, -6 } };
    expectDense(mtimes(sparse23, dense32), expected);

    const matrix<double> dense22 { { 1, 2 }, { 3, 4 } };
    // The reference here is the dense product, which the matrix tests check against hand-computed
    // values.
    expectDense(mtimes(dense22, sparse23), mtimes(dense22, sparse23.full()));

    // Positions 0, 3 and 4 are (0,0), (1,1) and (2,0) with two columns. The product is [0 8; -5 0]
    // and is itself sparse, so it is expanded before comparing.
    const smatrix<double> sparse32(3, 2, indices { 0, 3, 4 }, matrix<double> { 1, 4, 5 });
    expectDense(mtimes(sparse23, sparse32).full(), mtimes(sparse23.full(), sparse32.full()));
}

struct FailureCase
{
    const char* name;
    std::function<void()> operation;
    const char* function;
    const char* message;
};

constexpr const char* mustAgree = "Matrix dimensions must agree.";
constexpr const char* outOfBounds = "Index exceeds array bounds.";

// Linear positions and constructor lists report the singular bounds message, while access by row
// and column has its own plural wording. The binary minus is reported under operator -=, where its
// shapes are compared.
const FailureCase failureCases[] = {
    { "lists of different length",
      [] {
          smatrix<double>(2, 2, indices { 0, 1 }, matrix<double> { 1 });
      },
      "matkit::smatrix<double>::smatrix", mustAgree },
    { "linear index past the end", [] { smatrix<double>(2, 2, indices { 4 }, matrix<double> { 1 }); },
      "matkit::smatrix<double>::smatrix", outOfBounds },
    { "row past the end", [] { smatrix<double>(2, 2, indices { 2 }, indices { 0 }, matrix<double> { 1 }); },
      "matkit::smatrix<double>::smatrix", outOfBounds },
    { "row and column lists differ",
      [] {
          smatrix<double>(2, 2, indices { 1, 0 }, indices { 0 }, matrix<double> { 1, 2 });
      },
      "matkit::smatrix<double>::smatrix", mustAgree },
    { "linear access past the end",
      [] {
          auto s = sparse23;
          // A 2x3 matrix has positions 0 to 5, so 6 is the first one outside.
          s(6);
      },
      "matkit::smatrix<double>::operator ()", outOfBounds },
    { "row access past the end",
      [] {
          auto s = sparse23;
          s(2, 0);
      },
      "matkit::smatrix<double>::operator ()", "Indices exceed array bounds." },
    { "sum",
      [] {
          auto s = sparse23;
          // A 3x2 matrix also has six places, so comparing element counts would not catch this;
          // rows and columns must each agree.
          s += smatrix<double>(3, 2);
      },
      "matkit::smatrix<double>::operator +=", mustAgree },
    { "difference", [] { sparse23 - smatrix<double>(3, 2); }, "matkit::smatrix<double>::operator -=", mustAgree },
    { "product",
      [] {
          auto s = sparse23;
          s *= smatrix<double>(2, 2);
      },
      "matkit::smatrix<double>::operator *=", mustAgree },
    { "sparse times dense", [] { mtimes(sparse23, matrix<double>(2, 2)); }, "matkit::mtimes", mustAgree },
    { "dense times sparse", [] { mtimes(matrix<double>(2, 3), sparse23); }, "matkit::mtimes", mustAgree },
    { "sparse times sparse", [] { mtimes(sparse23, sparse23); }, "matkit::mtimes", mustAgree },
};

class SparseFailures : public testing::TestWithParam<FailureCase>
{
};

TEST_P(SparseFailures, ReportTheirFunctionAndMessage)
{
    expectFailure(GetParam().operation, GetParam().function, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Smatrix, SparseFailures, testing::ValuesIn(failureCases),
                         [](const auto& info) { return caseName(info.param.name); });
} // namespace
