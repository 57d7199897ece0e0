/*
 * Keeps sparse matrices as two parallel vectors, linear positions and values, and offers element
 * access, arithmetic and products on them. Lookups are binary searches, so they depend on the
 * positions being strictly ascending. Constructors given index lists sort and merge them in
 * assignMerged(), and the compound operators finish with check(), which drops zeros and verifies
 * order and range. Products with a dense matrix scatter each stored entry into a dense result,
 * whereas the sparse tgemm() collects all contributions and rebuilds c through the constructor.
 * Dividing a position by the column count gives the row, and the remainder gives the column.
 */
#pragma once

#include "matkit/matrix.h"

namespace matkit
{

/** Sparse matrix: stored entries as strictly ascending linear positions (row * cols + column)
    with their values; check() keeps no stored zeros. */
template <typename T>
class smatrix
{
public:
    smatrix() = default;

    /** m x n of zeros. */
    smatrix(std::size_t numRows, std::size_t numCols) : m(numRows), n(numCols) {}

    /** Entries at linear positions; values of equal positions are added. */
    smatrix(std::size_t numRows, std::size_t numCols, const indices& linear, const matrix<T>& entryValues)
        : m(numRows), n(numCols)
    {
        // Only the counts are compared, so positions and values may come in different shapes.
        if (linear.numel() != entryValues.numel())
            MATKIT_FAIL(functionName("smatrix"), dimensionsMustAgree);
        // Every index is tested here, including those whose value is zero; check() removes such
        // entries before its own range test and would not notice them.
        for (std::size_t k = 0; k < linear.numel(); ++k)
            if (linear[k] >= m * n)
                MATKIT_FAIL(functionName("smatrix"), "Index exceeds array bounds.");
        assignMerged(std::vector<std::uint64_t>(linear.begin(), linear.end()),
                     std::vector<T>(entryValues.begin(), entryValues.end()));
    }

    /** Entries at (row, column) pairs; values of equal places are added. */
    smatrix(std::size_t numRows, std::size_t numCols, const indices& rowIndex, const indices& colIndex,
            const matrix<T>& entryValues)
        : m(numRows), n(numCols)
    {
        for (std::size_t k = 0; k < rowIndex.numel(); ++k)
            if (rowIndex[k] >= m)
                MATKIT_FAIL(functionName("smatrix"), "Index exceeds array bounds.");
        // Columns need their own test because a bad one can still give a valid linear position: in
        // a 2 x 3 matrix, (0, 3) becomes 3, which is the place (1, 0).
        for (std::size_t k = 0; k < colIndex.numel(); ++k)
            if (colIndex[k] >= n)
                MATKIT_FAIL(functionName("smatrix"), "Index exceeds array bounds.");
        // Has to precede the loop below, which reads both index lists with one counter.
        if (rowIndex.numel() != colIndex.numel() || rowIndex.numel() != entryValues.numel())
            MATKIT_FAIL(functionName("smatrix"), dimensionsMustAgree);
        std::vector<std::uint64_t> linear(rowIndex.numel());
        for (std::size_t k = 0; k < linear.size(); ++k)
            linear[k] = rowIndex[k] * n + colIndex[k];
        assignMerged(std::move(linear), std::vector<T>(entryValues.begin(), entryValues.end()));
    }

    template <typename U, typename = std::enable_if_t<!std::is_same_v<U, T>>>
    explicit smatrix(const smatrix<U>& other)
        : m(other.rows()), n(other.cols()), positions(other.storedPositions()), values(other.storedValues().size())
    {
        // The cast can turn a non-zero value into zero, such as 0.3 into an int 0, so check() has
        // to run afterwards to remove the entry.
        for (std::size_t k = 0; k < values.size(); ++k)
            values[k] = static_cast<T>(other.storedValues()[k]);
        check();
    }

    /** Ones at (i, i) for i < min(m, n). */
    static smatrix speye(std::size_t numRows, std::size_t numCols)
    {
        smatrix result(numRows, numCols);
        // The positions come out ascending and the values are non-zero, so neither sorting nor
        // check() is needed: speye(2, 3) stores ones at 0 and 4.
        for (std::size_t i = 0; i < std::min(numRows, numCols); ++i)
        {
            result.positions.push_back(i * numCols + i);
            result.values.push_back(T { 1 });
        }
        return result;
    }
    static smatrix speye(std::size_t size) { return speye(size, size); }

    std::size_t rows() const noexcept { return m; }
    std::size_t cols() const noexcept { return n; }
    // Counts stored entries, including zeros left by operator() until the next check().
    std::size_t nnz() const noexcept { return values.size(); }
    // Judged by the dimensions, not by the entries: a 1 x 1 zero stores nothing, so its value is
    // read with at(0, 0) rather than from the values vector.
    bool isScalar() const noexcept { return m == 1 && n == 1; }
    const std::vector<std::uint64_t>& storedPositions() const noexcept { return positions; }
    const std::vector<T>& storedValues() const noexcept { return values; }

    /** Removes stored zeros and checks the positions' order and range. */
    void check()
    {
        // Compacts both vectors in place. kept never runs ahead of k, so no unread entry is
        // overwritten: values 4 0 7 at positions 1 2 5 become 4 7 at 1 5.
        std::size_t kept = 0;
        for (std::size_t k = 0; k < values.size(); ++k)
        {
            if (values[k] == T {})
                continue;
            positions[kept] = positions[k];
            values[kept] = values[k];
            ++kept;
        }
        positions.resize(kept);
        values.resize(kept);
        // Equal neighbours fail as well as descending ones, since the searches and the merge in
        // addScaled() expect each position once.
        for (std::size_t k = 1; k < positions.size(); ++k)
            if (positions[k] <= positions[k - 1])
                MATKIT_FAIL(functionName("check"), "Sparse matrix indices are not sorted.");
        // The positions are known to ascend at this point, so testing the last one covers them
        // all.
        if (!positions.empty() && positions.back() >= m * n)
            MATKIT_FAIL(functionName("check"), "Index exceeds array bounds.");
    }

    /** Entry at a linear position, created as 0 when absent. */
    T& operator()(std::uint64_t linear)
    {
        // Even a mere read through this operator stores an entry, so at() is the one to use for
        // reading. The returned reference is good only until the next insertion or check(), which
        // may move the values.
        if (linear >= m * n)
            MATKIT_FAIL(functionName("operator ()"), "Index exceeds array bounds.");
        return entryAt(linear);
    }

    T& operator()(std::size_t i, std::size_t j)
    {
        // With i < m and j < n, i * n + j is below m * n, which entryAt() takes for granted.
        if (i >= m || j >= n)
            MATKIT_FAIL(functionName("operator ()"), "Indices exceed array bounds.");
        return entryAt(i * n + j);
    }

    /** Value at a place, 0 when not stored (never creates an entry). */
    T at(std::size_t i, std::size_t j) const noexcept
    {
        // The indices are not checked: a column equal to n would read the first place of the next
        // row.
        const auto linear = i * n + j;
        const auto found = std::lower_bound(positions.begin(), positions.end(), linear);
        return found != positions.end() && *found == linear
                   ? values[static_cast<std::size_t>(found - positions.begin())]
                   : T {};
    }

    matrix<T> full() const
    {
        // The dense matrix starts as zeros and only the stored entries are written. A shape with a
        // zero dimension becomes 0 x 0, as matrix does not keep such shapes.
        matrix<T> result(m, n);
        for (std::size_t k = 0; k < values.size(); ++k)
            result[positions[k]] = values[k];
        return result;
    }

    smatrix& operator+=(const smatrix& other) { return addScaled(other, T { 1 }, "operator +="); }
    smatrix& operator-=(const smatrix& other) { return addScaled(other, T { -1 }, "operator -="); }

    /** Element-wise product; a 1 x 1 operand scales every entry, entries absent from other vanish. */
    smatrix& operator*=(const smatrix& other)
    {
        // A 1 x 1 zero turns every finite value into zero, and check() then removes those entries.
        if (other.isScalar())
        {
            const T factor = other.at(0, 0);
            for (auto& value : values)
                value = value * factor;
        }
        else
        {
            if (m != other.m || n != other.n)
                MATKIT_FAIL(functionName("operator *="), dimensionsMustAgree);
            // Only the entries of this matrix are visited, because a place it does not store is
            // zero in the product whatever other holds there.
            for (std::size_t k = 0; k < values.size(); ++k)
            {
                const auto found = std::lower_bound(other.positions.begin(), other.positions.end(), positions[k]);
                const bool present = found != other.positions.end() && *found == positions[k];
                // Unmatched entries are set to zero rather than erased, which keeps the indices
                // steady during the loop; check() removes them all in one pass.
                values[k] = present
                                ? values[k] * other.values[static_cast<std::size_t>(found - other.positions.begin())]
                                : T {};
            }
        }
        check();
        return *this;
    }

    smatrix operator-() const
    {
        // Negation leaves positions alone and makes no new zeros, so check() is not needed.
        smatrix result(*this);
        for (auto& value : result.values)
            value = -value;
        return result;
    }

private:
    static std::string functionName(const char* operation)
    {
        return std::string("matkit::smatrix<") + typeName<T>() + ">::" + operation;
    }

    void assignMerged(std::vector<std::uint64_t> linear, std::vector<T> entryValues)
    {
        // Sorts a permutation instead of the positions themselves, so each value stays paired with
        // its position. The sort is stable, so values sharing a position are added in the order
        // given, which fixes the rounding of floating-point sums.
        std::vector<std::size_t> order(linear.size());
        std::iota(order.begin(), order.end(), std::size_t { 0 });
        std::stable_sort(order.begin(), order.end(),
                         [&linear](std::size_t a, std::size_t b) { return linear[a] < linear[b]; });
        positions.clear();
        values.clear();
        for (const auto k : order)
        {
            // Equal positions are adjacent in this order: positions 4 1 4 with values 2 3 5 become
            // 1 4 with 3 7.
            if (!positions.empty() && positions.back() == linear[k])
                values.back() += entryValues[k];
            else
            {
                positions.push_back(linear[k]);
                values.push_back(entryValues[k]);
            }
        }
        // Merged values can cancel, such as 2 and -2, and leave a zero to remove.
        check();
    }

    T& entryAt(std::uint64_t linear)
    {
        const auto found = std::lower_bound(positions.begin(), positions.end(), linear);
        // The index is taken before the insertion because inserting into positions invalidates
        // found.
        const auto k = static_cast<std::size_t>(found - positions.begin());
        if (found == positions.end() || *found != linear)
        {
            // Both vectors grow at the same index to stay parallel. All later entries shift, so
            // filling a matrix this way costs more than passing complete index lists to a
            // constructor.
            positions.insert(found, linear);
            values.insert(values.begin() + static_cast<std::ptrdiff_t>(k), T {});
        }
        return values[k];
    }

    smatrix& addScaled(const smatrix& other, T sign, const char* operation)
    {
        if (other.isScalar() && !isScalar())
        {
            // A scalar reaches every place, stored or not.
            const T offset = sign * other.at(0, 0);
            // Every place becomes an entry for the moment, so this needs memory for m * n
            // positions and values. If the scalar is zero, check() brings the matrix back to its
            // former entries.
            std::vector<std::uint64_t> merged(m * n);
            std::vector<T> mergedValues(m * n, offset);
            std::iota(merged.begin(), merged.end(), std::uint64_t { 0 });
            // For a 1 x 3 matrix holding 5 at position 1, subtracting 2 starts from -2 -2 -2 and
            // ends as -2 3 -2.
            for (std::size_t k = 0; k < values.size(); ++k)
                mergedValues[positions[k]] += values[k];
            positions.swap(merged);
            values.swap(mergedValues);
            check();
            return *this;
        }
        // A 1 x 1 left side with a larger right side also fails here; operator- below turns that
        // case round before calling.
        if (m != other.m || n != other.n)
            MATKIT_FAIL(functionName(operation), dimensionsMustAgree);
        std::vector<std::uint64_t> merged;
        std::vector<T> mergedValues;
        merged.reserve(positions.size() + other.positions.size());
        mergedValues.reserve(merged.capacity());
        std::size_t a = 0;
        std::size_t b = 0;
        // Merges two ascending lists in one pass, each step taking the smaller position, so the
        // result needs no sorting. It is built in separate vectors, which lets other be this same
        // matrix.
        while (a < positions.size() || b < other.positions.size())
        {
            // The end-of-list tests come first in both conditions, so neither list is read past
            // its end.
            if (b == other.positions.size() || (a < positions.size() && positions[a] < other.positions[b]))
            {
                merged.push_back(positions[a]);
                mergedValues.push_back(values[a++]);
            }
            else if (a == positions.size() || other.positions[b] < positions[a])
            {
                merged.push_back(other.positions[b]);
                mergedValues.push_back(sign * other.values[b++]);
            }
            else
            {
                // Both matrices store this place. The two values may cancel, and check() then
                // drops the entry.
                merged.push_back(positions[a]);
                mergedValues.push_back(values[a++] + sign * other.values[b++]);
            }
        }
        positions.swap(merged);
        values.swap(mergedValues);
        check();
        return *this;
    }

    // positions[k] belongs to values[k], and a position only has meaning together with n, so
    // changing n would require recomputing every position.
    std::size_t m = 0;
    std::size_t n = 0;
    std::vector<std::uint64_t> positions;
    std::vector<T> values;
};

/** Copy of a minus b; a 1 x 1 a gives -b + a. */
template <typename T>
smatrix<T> operator-(const smatrix<T>& a, const smatrix<T>& b)
{
    // operator-= would refuse a 1 x 1 left side against a larger right side, so the larger matrix
    // is negated first and the scalar added to it. Two 1 x 1 operands take the ordinary path.
    if (a.isScalar() && !b.isScalar())
    {
        auto result = -b;
        result += a;
        return result;
    }
    auto result = a;
    result -= b;
    return result;
}

/** Sparse times dense, dense result. */
template <typename T>
matrix<T> mtimes(const smatrix<T>& a, const matrix<T>& b)
{
    if (a.cols() != b.rows())
        MATKIT_FAIL("matkit::mtimes", dimensionsMustAgree);
    matrix<T> c(a.rows(), b.cols());
    const auto& positions = a.storedPositions();
    const auto& values = a.storedValues();
    for (std::size_t k = 0; k < values.size(); ++k)
    {
        // With 3 columns, position 5 is row 1, column 2, so row 2 of b, scaled by the value, is
        // added to row 1 of c. The division is reached only when an entry exists, so the column
        // count is not zero.
        const auto i = positions[k] / a.cols();
        const auto inner = positions[k] % a.cols();
        T* out = c.row(i);
        const T* in = b.row(inner);
        for (std::size_t j = 0; j < b.cols(); ++j)
            out[j] += values[k] * in[j];
    }
    return c;
}

/** Dense times sparse, dense result. */
template <typename T>
matrix<T> mtimes(const matrix<T>& a, const smatrix<T>& b)
{
    if (a.cols() != b.rows())
        MATKIT_FAIL("matkit::mtimes", dimensionsMustAgree);
    matrix<T> c(a.rows(), b.cols());
    const auto& positions = b.storedPositions();
    const auto& values = b.storedValues();
    for (std::size_t k = 0; k < values.size(); ++k)
    {
        // The entry sits at row inner, column j of b, so it adds a multiple of column inner of a
        // to column j of c.
        const auto inner = positions[k] / b.cols();
        const auto j = positions[k] % b.cols();
        for (std::size_t i = 0; i < a.rows(); ++i)
            c(i, j) += a(i, inner) * values[k];
    }
    return c;
}

/** Sparse form of c := alpha * a * b + beta * c. */
template <typename T>
void tgemm(T alpha, const smatrix<T>& a, const smatrix<T>& b, T beta, smatrix<T>& c)
{
    if (a.cols() != b.rows() || c.rows() != a.rows() || c.cols() != b.cols())
        MATKIT_FAIL("matkit::tgemm", dimensionsMustAgree);
    // These two lists collect every contribution to c, and one place may appear many times; adding
    // them up is left to the constructor at the end.
    std::vector<std::uint64_t> linear;
    std::vector<T> products;
    // With beta 0 the old entries are left out entirely, so a NaN among them cannot reach the
    // result.
    if (beta != T {})
    {
        linear = c.storedPositions();
        for (const auto value : c.storedValues())
            products.push_back(beta * value);
    }
    const auto& bPositions = b.storedPositions();
    const auto& aValues = a.storedValues();
    for (std::size_t k = 0; k < aValues.size(); ++k)
    {
        const auto i = a.storedPositions()[k] / a.cols();
        const auto inner = a.storedPositions()[k] % a.cols();
        // Row `inner` of b is one contiguous run of positions.
        auto entry = std::lower_bound(bPositions.begin(), bPositions.end(), inner * b.cols());
        // The run is half-open: with 3 columns, row 1 covers the positions from 3 up to but not
        // including 6. Searching from entry onwards skips the part already passed, and an empty
        // row gives an empty run.
        const auto rowEnd = std::lower_bound(entry, bPositions.end(), (inner + 1) * b.cols());
        for (; entry != rowEnd; ++entry)
        {
            const auto e = static_cast<std::size_t>(entry - bPositions.begin());
            // The row comes from a's entry and the column from b's.
            linear.push_back(i * c.cols() + *entry % b.cols());
            products.push_back(alpha * aValues[k] * b.storedValues()[e]);
        }
    }
    // The constructor takes its lists as matrices, so they are wrapped as 1 x count rows, or as 0
    // x 0 when nothing was collected.
    indices linearMatrix(linear.empty() ? 0 : 1, linear.size());
    matrix<T> valueMatrix(products.empty() ? 0 : 1, products.size());
    std::copy(linear.begin(), linear.end(), linearMatrix.begin());
    std::copy(products.begin(), products.end(), valueMatrix.begin());
    // Sorting, adding up equal places and removing zeros all happen in this construction. c is
    // replaced only after a and b have been read for the last time, so it may be the same object
    // as either.
    c = smatrix<T>(c.rows(), c.cols(), linearMatrix, valueMatrix);
}

/** Sparse times sparse, sparse result. */
template <typename T>
smatrix<T> mtimes(const smatrix<T>& a, const smatrix<T>& b)
{
    // tgemm() would catch the mismatch too, but testing here makes the report name mtimes.
    if (a.cols() != b.rows())
        MATKIT_FAIL("matkit::mtimes", dimensionsMustAgree);
    // Holds no entries yet; it only gives tgemm() the shape it insists on.
    smatrix<T> c(a.rows(), b.cols());
    tgemm(T { 1 }, a, b, T { 0 }, c);
    return c;
}

} // namespace matkit
