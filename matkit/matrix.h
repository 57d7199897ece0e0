/*
 * Stores dense matrices row by row in one vector and builds element-wise arithmetic, reductions,
 * index views, products and sorting on top of that storage. The binary operators, minimum and
 * maximum all pass through elementwise(), which settles empty and 1 x 1 operands before it
 * compares shapes. mtimes() shapes a zero result and leaves the arithmetic to tgemm(), while
 * argunique() builds on argsort(), which in turn permutes the positions made by range(). Shape and
 * argument errors are reported through MATKIT_FAIL, but plain element access is unchecked, so
 * callers must keep indices in range.
 */
#pragma once

#include "matkit/error.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <numeric>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace matkit
{

/** Single-precision complex value laid out like KISS FFT's complex type,
    so spectra can be handed to the transforms without copying. */
struct ckiss
{
    // The two floats must stay the only members and in this order: the transform sources assert
    // the size and the offset of i at compile time, then reinterpret arrays of this type as the
    // library's own.
    float r = 0.0f;
    float i = 0.0f;
};

// Complex product: { 1, 2 } times { 3, 4 } gives r = 3 - 8 = -5 and i = 4 + 6 = 10.
inline ckiss operator*(ckiss a, ckiss b) noexcept
{
    return { a.r * b.r - a.i * b.i, a.r * b.i + a.i * b.r };
}

inline ckiss operator+(ckiss a, ckiss b) noexcept
{
    return { a.r + b.r, a.i + b.i };
}

// The sparse products and the merging of equal positions in smatrix accumulate with +=, so complex
// elements need it as well as + and *.
inline ckiss& operator+=(ckiss& a, ckiss b) noexcept
{
    a.r += b.r;
    a.i += b.i;
    return a;
}

// Exact comparison of both parts. smatrix::check() relies on it to drop an entry only when r and i
// are both zero.
inline bool operator==(ckiss a, ckiss b) noexcept
{
    return a.r == b.r && a.i == b.i;
}

/** Element type names as they appear in the function part of a report. */
template <typename T>
const char* typeName();
// The primary template has no body, so a further element type needs its own specialisation before
// code that names it in an error report can link.
template <>
inline const char* typeName<float>()
{
    return "float";
}
template <>
inline const char* typeName<double>()
{
    return "double";
}
template <>
inline const char* typeName<int>()
{
    return "int";
}
template <>
inline const char* typeName<std::uint64_t>()
{
    return "uint64_t";
}
template <>
inline const char* typeName<ckiss>()
{
    return "ckiss";
}

inline constexpr const char* dimensionsMustAgree = "Matrix dimensions must agree.";

/** Dense row-major matrix with value semantics. A 1 x 1 matrix acts as a scalar in
    element-wise operations. Note that braces build a row vector: matrix<float>{2, 3} is [2 3],
    matrix<float>(2, 3) is 2 x 3 zeros. */
template <typename T>
class matrix
{
public:
    using value_type = T;

    matrix() = default;

    matrix(std::size_t numRows, std::size_t numCols, T fill = T {})
        : m(numRows), n(numCols), elements(numRows * numCols, fill)
    {
        // A request such as 0 x 5 collapses to 0 x 0, so it compares equal to a
        // default-constructed matrix. Code that needs the other dimension of an empty matrix has
        // to keep it elsewhere.
        if (elements.empty())
            m = n = 0;
    }

    /** Row vector. */
    matrix(std::initializer_list<T> values) : m(values.size() == 0 ? 0 : 1), n(values.size()), elements(values) {}

    /** One row per list; every row takes the first row's length (missing values are 0). */
    matrix(std::initializer_list<std::initializer_list<T>> rowLists)
    {
        // The first list alone decides the width, so an empty first list gives a 0 x 0 matrix even
        // when later lists hold values.
        if (rowLists.size() == 0 || rowLists.begin()->size() == 0)
            return;
        m = rowLists.size();
        n = rowLists.begin()->size();
        elements.assign(m * n, T {});
        std::size_t i = 0;
        for (const auto& rowList : rowLists)
        {
            // Longer lists are cut to n and shorter ones leave the zeros assigned above: {{1, 2},
            // {3}, {4, 5, 6}} becomes the rows 1 2, 3 0 and 4 5.
            std::copy_n(rowList.begin(), std::min(n, rowList.size()),
                        elements.begin() + static_cast<std::ptrdiff_t>(i * n));
            ++i;
        }
    }

    /** Element-wise conversion (double to float and the like). */
    template <typename U, typename = std::enable_if_t<!std::is_same_v<U, T>>>
    explicit matrix(const matrix<U>& other) : m(other.rows()), n(other.cols()), elements(other.numel())
    {
        // Each element is cast by itself, so 2.7 becomes 2 in an int matrix.
        for (std::size_t k = 0; k < elements.size(); ++k)
            elements[k] = static_cast<T>(other[k]);
    }

    static matrix zeros(std::size_t size) { return matrix(size, size); }
    static matrix scalar(T value) { return matrix(1, 1, value); }

    std::size_t rows() const noexcept { return m; }
    std::size_t cols() const noexcept { return n; }
    std::size_t numel() const noexcept { return elements.size(); }
    bool empty() const noexcept { return elements.empty(); }
    bool isScalar() const noexcept { return elements.size() == 1; }
    // True for 1 x 1 but false for 0 x 0, which is why the row/column form of get() rejects an
    // empty index list.
    bool isVector() const noexcept { return m == 1 || n == 1; }
    bool hasShapeOf(std::size_t numRows, std::size_t numCols) const noexcept { return m == numRows && n == numCols; }
    template <typename U>
    bool hasShapeOf(const matrix<U>& other) const noexcept
    {
        return m == other.rows() && n == other.cols();
    }

    /** dim 0: element count, 1: rows, 2: columns. */
    std::size_t size(int dim) const
    {
        // Dimensions count from 1 here, unlike row and column indices, which start at 0.
        switch (dim)
        {
            case 0:
                return elements.size();
            case 1:
                return m;
            case 2:
                return n;
            default:
                break;
        }
        // No return follows, so this relies on MATKIT_FAIL leaving the function.
        MATKIT_FAIL(std::string("matkit::matrix<") + typeName<T>() + ">::size",
                    "When dimension is set, dim=0 count for all elements, dim=1 count for rows and dim=2 for column.");
    }

    // n is the stride between rows: in a 2 x 3 matrix, (1, 2) is element 1 * 3 + 2 = 5. Neither
    // index is checked, and a column of n or more would land in a later row.
    T& operator()(std::size_t i, std::size_t j) noexcept { return elements[i * n + j]; }
    const T& operator()(std::size_t i, std::size_t j) const noexcept { return elements[i * n + j]; }
    T& operator[](std::size_t k) noexcept { return elements[k]; }
    const T& operator[](std::size_t k) const noexcept { return elements[k]; }

    T* data() noexcept { return elements.data(); }
    const T* data() const noexcept { return elements.data(); }
    // The pointer covers n consecutive elements and stops being valid once resize() or an
    // assignment replaces the storage.
    T* row(std::size_t i) noexcept { return elements.data() + i * n; }
    const T* row(std::size_t i) const noexcept { return elements.data() + i * n; }

    auto begin() noexcept { return elements.begin(); }
    auto end() noexcept { return elements.end(); }
    auto begin() const noexcept { return elements.begin(); }
    auto end() const noexcept { return elements.end(); }

    void fill(T value) noexcept { std::fill(elements.begin(), elements.end(), value); }

    /** New shape; values stay where they exist in both shapes, new places hold fill. */
    void resize(std::size_t numRows, std::size_t numCols, T fill = T {})
    {
        // Any zero dimension gives 0 x 0, in line with the constructors, and drops all values.
        if (numRows * numCols == 0)
        {
            m = n = 0;
            elements.clear();
            return;
        }
        // With the width unchanged, every kept element stays at its linear position, so the vector
        // only grows or shrinks at its end: 2 x 3 to 4 x 3 appends six elements.
        if (elements.empty() || numCols == n)
        {
            elements.resize(numRows * numCols, fill);
        }
        else
        {
            // A new width moves the start of every row after the first: going from 2 x 3 to 2 x 5,
            // element (1, 0) moves from position 3 to 5. The rows are therefore copied one by one
            // into fresh storage, cut to the smaller width.
            std::vector<T> reshaped(numRows * numCols, fill);
            const auto keepRows = std::min(m, numRows);
            const auto keepCols = std::min(n, numCols);
            for (std::size_t i = 0; i < keepRows; ++i)
                std::copy_n(elements.begin() + static_cast<std::ptrdiff_t>(i * n), keepCols,
                            reshaped.begin() + static_cast<std::ptrdiff_t>(i * numCols));
            elements.swap(reshaped);
        }
        m = numRows;
        n = numCols;
    }

    explicit operator float() const { return static_cast<float>(singleValue("float")); }
    explicit operator double() const { return static_cast<double>(singleValue("double")); }
    explicit operator std::uint64_t() const { return static_cast<std::uint64_t>(singleValue("uint64_t")); }

    /** Element-wise product in place; a 1 x 1 operand scales every element. */
    matrix& operator*=(const matrix& other)
    {
        // Tested before the shapes, so a 1 x 1 operand fits any matrix, and an empty one simply
        // stays empty.
        if (other.isScalar())
        {
            const T factor = other[0];
            for (auto& x : elements)
                x = x * factor;
            return *this;
        }
        // A 1 x 1 left side is not broadcast against a larger operand here, since the product
        // would need a different shape; the free operator * does handle that case.
        if (!hasShapeOf(other))
            MATKIT_FAIL(std::string("matkit::matrix<") + typeName<T>() + ">::operator *=", dimensionsMustAgree);
        for (std::size_t k = 0; k < elements.size(); ++k)
            elements[k] = elements[k] * other.elements[k];
        return *this;
    }

    // Shapes count as well as values: a 1 x 4 and a 2 x 2 matrix with the same elements differ. A
    // matrix holding NaN is unequal even to itself.
    friend bool operator==(const matrix& a, const matrix& b)
    {
        return a.m == b.m && a.n == b.n && a.elements == b.elements;
    }
    friend bool operator!=(const matrix& a, const matrix& b) { return !(a == b); }

private:
    // Shared by the conversion operators; targetType only completes the operator's name in the
    // report. An empty matrix fails just as one with several elements does.
    const T& singleValue(const char* targetType) const
    {
        if (elements.size() != 1)
            MATKIT_FAIL(std::string("matkit::matrix<") + typeName<T>() + ">::operator " + targetType,
                        "Can't convert implicitly matrix to value because does not have a single element.");
        return elements[0];
    }

    // The constructors and resize() keep m * n equal to elements.size(), and (i, j) and row()
    // depend on it. Anything that changes one of the three has to change the others with it.
    std::size_t m = 0;
    std::size_t n = 0;
    std::vector<T> elements;
};

using indices = matrix<std::uint64_t>;

/** Element-wise combination with scalar broadcasting: empty if either operand is empty,
    a 1 x 1 operand meets every element of the other, otherwise the shapes must agree. */
template <typename R, typename A, typename B, typename Op>
matrix<R> elementwise(const matrix<A>& a, const matrix<B>& b, Op op, const char* function)
{
    // Comes before the shape check, so an empty operand combined with a 2 x 3 one gives an empty
    // result and no error.
    if (a.empty() || b.empty())
        return {};
    // The operands keep their sides, which matters for subtraction: 10 - [1 2 3] is [9 8 7]. Both
    // are converted to R before op sees them, so mixed float and double inputs are combined in
    // double.
    if (a.isScalar())
    {
        matrix<R> result(b.rows(), b.cols());
        for (std::size_t k = 0; k < b.numel(); ++k)
            result[k] = op(static_cast<R>(a[0]), static_cast<R>(b[k]));
        return result;
    }
    if (b.isScalar())
    {
        matrix<R> result(a.rows(), a.cols());
        for (std::size_t k = 0; k < a.numel(); ++k)
            result[k] = op(static_cast<R>(a[k]), static_cast<R>(b[0]));
        return result;
    }
    // Neither operand is empty or 1 x 1 from here on, so a row and a column of equal length are
    // refused rather than expanded.
    if (!a.hasShapeOf(b))
        MATKIT_FAIL(function, dimensionsMustAgree);
    matrix<R> result(a.rows(), a.cols());
    for (std::size_t k = 0; k < a.numel(); ++k)
        result[k] = op(static_cast<R>(a[k]), static_cast<R>(b[k]));
    return result;
}

// Keeps the mixed matrix and number overloads from accepting a matrix as S. A ckiss factor is not
// arithmetic either and has to be wrapped with matrix<ckiss>::scalar().
template <typename S>
using EnableIfScalar = std::enable_if_t<std::is_arithmetic_v<S>, int>;

// Defines three overloads per symbol; the two that take a number wrap it as a 1 x 1 matrix and
// call the first. The number is cast to T beforehand, so a matrix<int> times 2.5 is multiplied by
// 2.
#define MATKIT_ELEMENTWISE_OPERATOR(symbol, name)                                                                      \
    template <typename T>                                                                                              \
    matrix<T> operator symbol(const matrix<T>& a, const matrix<T>& b)                                                  \
    {                                                                                                                  \
        return elementwise<T>(                                                                                         \
            a, b, [](T x, T y) { return x symbol y; }, name);                                                          \
    }                                                                                                                  \
    template <typename T, typename S, EnableIfScalar<S> = 0>                                                           \
    matrix<T> operator symbol(const matrix<T>& a, S b)                                                                 \
    {                                                                                                                  \
        return a symbol matrix<T>::scalar(static_cast<T>(b));                                                          \
    }                                                                                                                  \
    template <typename T, typename S, EnableIfScalar<S> = 0>                                                           \
    matrix<T> operator symbol(S a, const matrix<T>& b)                                                                 \
    {                                                                                                                  \
        return matrix<T>::scalar(static_cast<T>(a)) symbol b;                                                          \
    }

MATKIT_ELEMENTWISE_OPERATOR(+, "matkit::operator +")
MATKIT_ELEMENTWISE_OPERATOR(-, "matkit::operator -")
MATKIT_ELEMENTWISE_OPERATOR(*, "matkit::operator *")

#undef MATKIT_ELEMENTWISE_OPERATOR

/** Element-wise minimum; a float operand with a double one gives double. */
template <typename A, typename B>
matrix<std::common_type_t<A, B>> minimum(const matrix<A>& a, const matrix<B>& b)
{
    using R = std::common_type_t<A, B>;
    // The element of a is kept unless b's is strictly smaller. With NaN the comparison is false,
    // so a NaN in a survives while a NaN in b is ignored, and swapping the arguments can change
    // the result.
    return elementwise<R>(
        a, b, [](R x, R y) { return y < x ? y : x; }, "matkit::minimum");
}

template <typename A, typename B>
matrix<std::common_type_t<A, B>> maximum(const matrix<A>& a, const matrix<B>& b)
{
    using R = std::common_type_t<A, B>;
    // Same rule as minimum(): a's element stays on ties and whenever either value is NaN.
    return elementwise<R>(
        a, b, [](R x, R y) { return x < y ? y : x; }, "matkit::maximum");
}

template <typename T>
matrix<T> abs(const matrix<T>& a)
{
    matrix<T> result(a);
    for (auto& x : result)
        x = static_cast<T>(std::abs(x));
    return result;
}

template <typename T>
matrix<T> sqrt(const matrix<T>& a)
{
    matrix<T> result(a);
    // For int elements the root is computed in double and truncated by the cast, so 8 gives 2. A
    // negative floating-point element gives NaN.
    for (auto& x : result)
        x = static_cast<T>(std::sqrt(x));
    return result;
}

/** 1 x 1 sum of all elements in double, added in storage order. */
template <typename T>
matrix<double> sum(const matrix<T>& a)
{
    // An empty matrix sums to a 1 x 1 zero, whereas max() returns an empty matrix for it.
    double total = 0.0;
    for (const auto& x : a)
        total += static_cast<double>(x);
    return matrix<double>::scalar(total);
}

/** 1 x 1 largest element; later elements replace the current maximum only when larger,
    so NaNs after the first element are skipped. Empty for an empty matrix. */
template <typename T>
matrix<T> max(const matrix<T>& a)
{
    if (a.empty())
        return {};
    T best = a[0];
    for (std::size_t k = 1; k < a.numel(); ++k)
        if (best < a[k])
            best = a[k];
    return matrix<T>::scalar(best);
}

/** All elements taken as one vector: "1", "2" or "inf" (also "INF", "Inf"). */
template <typename T>
matrix<double> norm(const matrix<T>& a, const std::string& kind)
{
    double result = 0.0;
    // With no elements the result stays 0 for each accepted kind.
    if (kind == "1")
    {
        for (const auto& x : a)
            result += std::abs(static_cast<double>(x));
    }
    else if (kind == "2")
    {
        // Squares are added in double and the root is taken once at the end: [3 4] gives 9 + 16 =
        // 25, then 5.
        for (const auto& x : a)
            result += static_cast<double>(x) * static_cast<double>(x);
        result = std::sqrt(result);
    }
    else if (kind == "inf" || kind == "INF" || kind == "Inf")
    {
        // std::max returns its first argument when the comparison is false, so NaN elements are
        // skipped here, while kinds 1 and 2 carry them into the result.
        for (const auto& x : a)
            result = std::max(result, std::abs(static_cast<double>(x)));
    }
    else
    {
        MATKIT_FAIL("matkit::norm", "The only norms available are 1, 2 and inf.");
    }
    return matrix<double>::scalar(result);
}

/** 1 x n holding 0 .. n-1. */
inline indices range(std::size_t count)
{
    indices result(1, count);
    std::iota(result.begin(), result.end(), std::uint64_t { 0 });
    return result;
}

/** Linear view: result[k] = a[index[k]], shaped like index. Indices are not checked. */
template <typename T>
matrix<T> get(const matrix<T>& a, const indices& index)
{
    // Indices may repeat and come in any order: with a = [10 20 30], the index [2 0 2] gives [30
    // 10 30].
    matrix<T> result(index.rows(), index.cols());
    for (std::size_t k = 0; k < index.numel(); ++k)
        result[k] = a[index[k]];
    return result;
}

/** Row/column view: element (r, c) = a(rowIndex[r], colIndex[c]). Indices are not checked. */
template <typename T>
matrix<T> get(const matrix<T>& a, const indices& rowIndex, const indices& colIndex)
{
    if (!rowIndex.isVector() || !colIndex.isVector())
        MATKIT_FAIL("matkit::get", "Array indices must be vectors.");
    // Only the number of indices shapes the result, not whether they come as a row or a column.
    // From {{1, 2}, {3, 4}}, row [1] with columns [1 0] gives [4 3].
    matrix<T> result(rowIndex.numel(), colIndex.numel());
    for (std::size_t r = 0; r < rowIndex.numel(); ++r)
        for (std::size_t c = 0; c < colIndex.numel(); ++c)
            result(r, c) = a(rowIndex[r], colIndex[c]);
    return result;
}

/** In place c := alpha * a * b + beta * c. */
template <typename T>
void tgemm(T alpha, const matrix<T>& a, const matrix<T>& b, T beta, matrix<T>& c)
{
    // c is never resized here; the caller has to supply it in the shape of the product.
    if (a.cols() != b.rows() || c.rows() != a.rows() || c.cols() != b.cols())
        MATKIT_FAIL("matkit::tgemm", dimensionsMustAgree);
    // Zero is written outright instead of multiplying by beta, because 0 * NaN and 0 * infinity
    // are NaN and old contents would leak into the result. A beta of 1 leaves c untouched.
    if (beta == T {})
        c.fill(T {});
    else if (beta != T { 1 })
        c *= matrix<T>::scalar(beta);
    // Row i of c gathers multiples of the rows of b, so the inner loop runs along contiguous
    // memory in both. Since c is written while a and b are still being read, it must be a separate
    // matrix from either.
    for (std::size_t i = 0; i < a.rows(); ++i)
    {
        T* out = c.row(i);
        for (std::size_t k = 0; k < a.cols(); ++k)
        {
            const T factor = alpha * a(i, k);
            const T* in = b.row(k);
            for (std::size_t j = 0; j < b.cols(); ++j)
                out[j] += factor * in[j];
        }
    }
}

/** Matrix product (the * operator is element-wise). */
template <typename T>
matrix<T> mtimes(const matrix<T>& a, const matrix<T>& b)
{
    matrix<T> c(a.rows(), b.cols());
    tgemm(T { 1 }, a, b, T { 0 }, c);
    return c;
}

/** Positions that sort v ascending; equal values keep their order. */
template <typename T>
indices argsort(const matrix<T>& v)
{
    auto order = range(v.numel());
    // Only the positions move, never v itself: the row [5 3 5 1] gives [3 1 0 2]. The sort needs
    // values that < orders consistently, which excludes NaN.
    std::stable_sort(order.begin(), order.end(), [&v](std::uint64_t x, std::uint64_t y) { return v[x] < v[y]; });
    if (order.numel() > 0)
        order.resize(v.rows(), v.cols());
    return order;
}

/** For the ascending unique values of v: the position of the first element (in sorted order)
    holding each, and for every element of v the rank of its value among the unique values. */
template <typename T>
std::tuple<indices, indices> argunique(const matrix<T>& v)
{
    // Walks the values in ascending order and opens a new group at each increase. For the row [5 3
    // 5 1] the order is [3 1 0 2], the first positions are [3 1 0] and the ranks [2 1 2 0].
    const auto order = argsort(v);
    std::vector<std::uint64_t> firsts;
    indices ranks(v.rows(), v.cols());
    for (std::size_t k = 0; k < order.numel(); ++k)
    {
        const auto position = order[k];
        // Equal values are adjacent after sorting, so comparing with the latest group's first
        // element is enough. As the sort is stable, that element is also the earliest one in v
        // with this value.
        if (firsts.empty() || v[firsts.back()] < v[position])
            firsts.push_back(position);
        else if (v[position] < v[firsts.back()])
            MATKIT_FAIL("matkit::argunique", "Unavailable case.");
        ranks[position] = firsts.size() - 1;
    }
    indices firstPositions(firsts.empty() ? 0 : 1, firsts.size());
    std::copy(firsts.begin(), firsts.end(), firstPositions.begin());
    return { firstPositions, ranks };
}

} // namespace matkit
