/*
 * Backs the patch with its small shared routines for value lists, pairs of lists, index sorting
 * and sample buffers. Each growing list takes its room from allocateValues in steps set by
 * capacityFor, and memory comes from the platform interface, with std::bad_alloc thrown when it
 * gives none. New storage is obtained before old storage is freed, so a failed growth leaves a
 * single list as it was. Routines marked noexcept do not allocate and work inside the capacity
 * they find.
 */
#include "patch/core/PatchRoutines.h"

#include <new>

namespace Runtime
{

namespace
{
// Rounds up to the next multiple of 8 strictly above count: 0 gives 8, 7 gives 8, 8 gives 16.
// There is thus room for at least one more value than asked.
constexpr uint64_t capacityFor(uint64_t count) noexcept
{
    return (count & ~uint64_t(7)) + 8;
}

// The storage comes back uninitialised, so callers write values before they count them in a
// length.
template <typename T>
T* allocateValues(uint64_t count)
{
    auto* storage = static_cast<T*>(platformInterface->allocateMemory(static_cast<size_t>(count * sizeof(T))));
    if (storage == nullptr)
        throw std::bad_alloc();
    return storage;
}
} // namespace

list& listAssign(list& destination, const list& source)
{
    if (&destination == &source)
        return destination;

    const uint64_t length = source.length;
    if (destination.capacity < length)
    {
        // Allocating first keeps the destination whole if this throws.
        const uint64_t capacity = capacityFor(length);
        double* storage = allocateValues<double>(capacity);
        if (destination.data != nullptr)
            platformInterface->freeMemory(destination.data);
        destination.data = storage;
        destination.capacity = capacity;
    }
    destination.length = length;
    for (uint64_t i = 0; i < length; ++i)
        destination.data[i] = source.data[i];
    return destination;
}

void listReserve(list& target, uint64_t capacity)
{
    if (target.capacity >= capacity)
        return;
    const uint64_t newCapacity = capacityFor(capacity);
    double* storage = allocateValues<double>(newCapacity);
    if (target.data != nullptr)
    {
        // Only the values in use are copied; the rest of the new storage stays unset, and length
        // does not change.
        if (target.length > 0)
            platformInterface->copyMemory(storage, target.data, static_cast<size_t>(target.length * sizeof(double)));
        platformInterface->freeMemory(target.data);
    }
    target.data = storage;
    target.capacity = newCapacity;
}

bool listAssignWithinCapacity(list& destination, const list& source) noexcept
{
    if (&destination == &source)
        return true;
    // The smaller of both sizes: 12 values into a capacity of 8 copies 8 and returns false.
    const uint64_t length = source.length < destination.capacity ? source.length : destination.capacity;
    for (uint64_t i = 0; i < length; ++i)
        destination.data[i] = source.data[i];
    destination.length = length;
    return length == source.length;
}

list listConcat(const list& first, const list& second)
{
    list result(first);
    // The copy of first may lack room for both, so it grows once here and the loop below can
    // append without checks.
    const uint64_t combined = first.length + second.length;
    if (result.capacity < combined)
        listReserve(result, combined);
    for (uint64_t i = 0; i < second.length; ++i)
        result.data[result.length++] = second.data[i];
    return result;
}

list listSplice(list& source, uint64_t count)
{
    // A count beyond the length takes the whole list. From {1, 2, 3} a count of 2 returns {1, 2}
    // and leaves {3}.
    const uint64_t n = count < source.length ? count : source.length;
    list head;
    if (n > 0)
    {
        head.data = allocateValues<double>(capacityFor(n));
        head.capacity = capacityFor(n);
        for (uint64_t i = 0; i < n; ++i)
            head.data[i] = source.data[i];
        head.length = n;
    }

    // Moving down from the front reads each value before it is overwritten. The source keeps its
    // capacity.
    const uint64_t remaining = source.length - n;
    for (uint64_t i = 0; i < remaining; ++i)
        source.data[i] = source.data[i + n];
    source.length = remaining;
    return head;
}

list makeList(std::initializer_list<double> values)
{
    list result;
    const uint64_t n = values.size();
    result.data = allocateValues<double>(capacityFor(n));
    result.capacity = capacityFor(n);
    for (double value : values)
        result.data[result.length++] = value;
    return result;
}

void listPairInit(ListPair& pair) noexcept
{
    for (list& part : pair.values)
    {
        listFree(part);
        listClear(part);
    }
    listFree(pair.spare);
    listClear(pair.spare);
}

ListPair& listPairCopy(ListPair& destination, const ListPair& source)
{
    if (&destination == &source)
        return destination;
    // The spare is reset, not copied, as it holds no value of the pair.
    listPairInit(destination);
    listAssign(destination.values[0], source.values[0]);
    listAssign(destination.values[1], source.values[1]);
    return destination;
}

void listPairDestroy(ListPair& pair) noexcept
{
    listFree(pair.spare);
    listFree(pair.values[0]);
    listFree(pair.values[1]);
}

void indexListPush(IndexList& target, uint64_t value)
{
    if (target.capacity < target.length + 1)
    {
        // Growth is by eight places: the ninth push onto a full list of 8 gives capacity 16.
        const uint64_t capacity = capacityFor(target.length + 1);
        uint64_t* storage = allocateValues<uint64_t>(capacity);
        if (target.data != nullptr)
        {
            if (target.length > 0)
                platformInterface->copyMemory(storage, target.data,
                                              static_cast<size_t>(target.length * sizeof(uint64_t)));
            platformInterface->freeMemory(target.data);
        }
        target.data = storage;
        target.capacity = capacity;
    }
    target.data[target.length++] = value;
}

void swapListItems(IndexList& target, int64_t a, int64_t b) noexcept
{
    // Both values are read before either is written, so a equal to b changes nothing.
    const uint64_t itemA = listAt(target, static_cast<uint64_t>(a));
    const uint64_t itemB = listAt(target, static_cast<uint64_t>(b));
    listAt(target, static_cast<uint64_t>(a)) = itemB;
    listAt(target, static_cast<uint64_t>(b)) = itemA;
}

// Takes the last key as pivot and gathers keys not above it on the left, mirroring each swap in
// companion so pairs stay matched. Returns the pivot's final index.
int64_t partitionIndexLists(IndexList& keys, IndexList& companion, int64_t lo, int64_t hi) noexcept
{
    const double pivot = static_cast<double>(listAt(keys, static_cast<uint64_t>(hi)));
    int64_t i = lo - 1;
    for (int64_t j = lo; j < hi; ++j)
    {
        if (!(static_cast<double>(listAt(keys, static_cast<uint64_t>(j))) > pivot))
        {
            ++i;
            swapListItems(keys, i, j);
            swapListItems(companion, i, j);
        }
    }
    ++i;
    swapListItems(keys, i, hi);
    swapListItems(companion, i, hi);
    return i;
}

// Sorts the left part by recursion and the right part by looping. An empty list, given as 0 and
// -1, ends at once. Equal keys may change order.
void sortIndexLists(IndexList& keys, IndexList& companion, int64_t lo, int64_t hi) noexcept
{
    while (lo < hi)
    {
        const int64_t p = partitionIndexLists(keys, companion, lo, hi);
        sortIndexLists(keys, companion, lo, p - 1);
        lo = p + 1;
    }
}

double* resizeSignal(double* buffer, uint64_t oldSize, uint64_t newSize)
{
    auto* resized = static_cast<double*>(
        platformInterface->reallocateMemory(buffer, static_cast<size_t>(newSize * sizeof(double))));
    // Null is accepted for a size of 0, where there is nothing to hold.
    if (resized == nullptr && newSize > 0)
        throw std::bad_alloc();
    for (uint64_t i = oldSize; i < newSize; ++i)
        resized[i] = 0.0;
    return resized;
}

// Each sample is read before it is written, so out may be a or b itself.
void addSignals(const double* a, const double* b, double* out, int64_t n) noexcept
{
    for (int64_t i = 0; i < n; ++i)
        out[i] = a[i] + b[i];
}

void subtractSignals(const double* a, const double* b, double* out, int64_t n) noexcept
{
    for (int64_t i = 0; i < n; ++i)
        out[i] = a[i] - b[i];
}

DataRef& initDataRef(DataRef& reference, const char* name)
{
    reference.reset();
    reference.setName(name);
    reference.setTag("buffer~");
    reference.setInternal(true);
    return reference;
}

} // namespace Runtime
