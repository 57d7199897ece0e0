/*
 * Implements a growable array whose storage comes from platformInterface. The struct's members
 * forward to the free functions below, which do the work on its public fields. A list owns its
 * data: copying allocates anew, moving hands the pointer over and empties the source, and
 * destruction frees it. Elements are placed in raw storage by assignment and moved as bytes, so T
 * must be a plain type such as double.
 */
#pragma once

#include "engine/Platform.h"

#include <cstdint>
#include <new>

namespace Runtime
{

template <typename T>
struct listbase;

template <typename T>
void listClear(listbase<T>& list) noexcept;
template <typename T>
void listPush(listbase<T>& list, T value);
template <typename T>
void listCopy(listbase<T>& list, const listbase<T>& source);
template <typename T>
void listFree(listbase<T>& list) noexcept;
template <typename T>
T& listAt(listbase<T>& list, uint64_t index) noexcept;
template <typename T>
const T& listAt(const listbase<T>& list, uint64_t index) noexcept;

// The runtime's list (of doubles for messages, states and the generated patch).
// Storage comes from the platform object and grows by 8 slots at a time. Not
// thread-safe: each instance belongs to one thread at a time.
template <typename T>
struct listbase
{
    uint64_t length;
    T* data;
    uint64_t capacity;
    // Handed out by listAt for an index outside the list; always read as 0.
    mutable T spareElement;

    listbase() noexcept { listClear(*this); }
    listbase(const listbase& source) { listCopy(*this, source); }

    listbase(listbase&& source) noexcept
        : length(source.length), data(source.data), capacity(source.capacity), spareElement(0)
    {
        listClear(source);
    }

    // Copies first, then moves the copy in: if the allocation throws, this list still has its old
    // content.
    listbase& operator=(const listbase& source)
    {
        if (this != &source)
        {
            listbase copy(source);
            *this = static_cast<listbase&&>(copy);
        }
        return *this;
    }

    listbase& operator=(listbase&& source) noexcept
    {
        // Without this test, a self-move would free the storage and then keep the pointer to it.
        if (this != &source)
        {
            listFree(*this);
            length = source.length;
            data = source.data;
            capacity = source.capacity;
            spareElement = 0;
            listClear(source);
        }
        return *this;
    }

    ~listbase() { listFree(*this); }

    T& operator[](uint64_t index) noexcept { return listAt(*this, index); }
    const T& operator[](uint64_t index) const noexcept { return listAt(*this, index); }
    uint64_t size() const noexcept { return length; }
    void push(T value) { listPush(*this, value); }
};

using list = listbase<double>;

namespace detail
{
template <typename T>
T* allocateListStorage(uint64_t capacity)
{
    auto* storage = static_cast<T*>(platformInterface->allocateMemory(static_cast<size_t>(capacity * sizeof(T))));
    if (storage == nullptr)
        throw std::bad_alloc();
    return storage;
}

// Capacity for `count` elements: count rounded down to a multiple of 8, plus 8.
constexpr uint64_t listCapacityFor(uint64_t count) noexcept
{
    // The result is always above count: 7 gives 8, while 8 already gives 16.
    return (count & ~uint64_t(7)) + 8;
}
} // namespace detail

// Forgets the storage without freeing it, so it suits only a new list or one whose data has just
// been handed over; listFree is the one that releases.
template <typename T>
void listClear(listbase<T>& list) noexcept
{
    list.length = 0;
    list.data = nullptr;
    list.capacity = 0;
    list.spareElement = 0;
}

template <typename T>
void listPush(listbase<T>& list, T value)
{
    // The first push allocates 8 slots; the ninth finds 9 > 8 and moves to listCapacityFor(9),
    // which is 16.
    if (list.length + 1 > list.capacity)
    {
        const uint64_t newCapacity = detail::listCapacityFor(list.length + 1);
        // Allocated before the old block is touched, so a throw leaves the list as it was.
        T* newData = detail::allocateListStorage<T>(newCapacity);
        if (list.data != nullptr)
        {
            if (list.length != 0)
                platformInterface->copyMemory(newData, list.data, static_cast<size_t>(list.length * sizeof(T)));
            platformInterface->freeMemory(list.data);
        }
        list.data = newData;
        list.capacity = newCapacity;
    }
    list.data[list.length] = value;
    ++list.length;
}

template <typename T>
void listCopy(listbase<T>& list, const listbase<T>& source)
{
    // Overwrites the fields without freeing, so the target must own no storage yet, as in the copy
    // constructor.
    list.length = 0;
    list.data = nullptr;
    list.capacity = 0;
    list.spareElement = 0;
    if (source.length == 0)
        return;

    // Sized from the source's length, not its capacity, so spare room is not copied.
    const uint64_t newCapacity = detail::listCapacityFor(source.length);
    list.data = detail::allocateListStorage<T>(newCapacity);
    list.capacity = newCapacity;
    for (uint64_t i = 0; i < source.length; ++i)
        list.data[i] = source.data[i];
    list.length = source.length;
}

// Length and capacity go to 0 with the storage, so a later push starts afresh.
template <typename T>
void listFree(listbase<T>& list) noexcept
{
    if (list.data != nullptr)
    {
        platformInterface->freeMemory(list.data);
        list.data = nullptr;
    }
    list.length = 0;
    list.capacity = 0;
}

template <typename T>
T& listAt(listbase<T>& list, uint64_t index) noexcept
{
    // An empty list has length 0, so its null data is never read here.
    if (index < list.length)
        return list.data[index];
    reportListIndexOutOfRange();
    // Reset on each miss, because an earlier caller may have written through the reference it was
    // given.
    list.spareElement = 0;
    return list.spareElement;
}

template <typename T>
const T& listAt(const listbase<T>& list, uint64_t index) noexcept
{
    if (index < list.length)
        return list.data[index];
    reportListIndexOutOfRange();
    // Possible on a const list because spareElement is mutable.
    list.spareElement = 0;
    return list.spareElement;
}

} // namespace Runtime
