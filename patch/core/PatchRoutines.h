#pragma once

#include "engine/DataRef.h"
#include "engine/ListBase.h"
#include "patch/core/PatchArithmetic.h"
#include "patch/core/PatchArray.h"

#include <cstdint>
#include <initializer_list>

// The small routines every generated patch class is built from: list handling,
// signal buffers, data-reference naming. They run on whichever thread drives the
// patch and take all memory through the platform interface.
namespace Runtime
{

using IndexList = listbase<uint64_t>;
using ListPair = array<list, 2>;

// Copies length and values; grows (without carrying old values) only when the
// capacity is too small.
list& listAssign(list& destination, const list& source);

// Makes sure the list can hold `capacity` values without allocating again.
// Keeps its values. Used to prepare lists that are later filled on the audio thread.
void listReserve(list& target, uint64_t capacity);

// As listAssign, but never allocates: values beyond the capacity are dropped.
// Returns false when it had to drop any.
bool listAssignWithinCapacity(list& destination, const list& source) noexcept;

list listConcat(const list& first, const list& second);

// Removes the first min(count, length) values and returns them as a new list.
list listSplice(list& source, uint64_t count);

list makeList(std::initializer_list<double> values);

void listPairInit(ListPair& pair) noexcept;
ListPair& listPairCopy(ListPair& destination, const ListPair& source);
void listPairDestroy(ListPair& pair) noexcept;

void indexListPush(IndexList& list, uint64_t value);
void swapListItems(IndexList& list, int64_t a, int64_t b) noexcept;
int64_t partitionIndexLists(IndexList& keys, IndexList& companion, int64_t lo, int64_t hi) noexcept;
void sortIndexLists(IndexList& keys, IndexList& companion, int64_t lo, int64_t hi) noexcept;

// Reallocates to newSize doubles, keeping the first values and zeroing the new tail.
double* resizeSignal(double* buffer, uint64_t oldSize, uint64_t newSize);

void addSignals(const double* a, const double* b, double* out, int64_t n) noexcept;
void subtractSignals(const double* a, const double* b, double* out, int64_t n) noexcept;

// Resets the reference, names it, tags it "buffer~" and marks it internal.
DataRef& initDataRef(DataRef& reference, const char* name);

} // namespace Runtime
