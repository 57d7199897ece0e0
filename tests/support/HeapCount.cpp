// Linking this file replaces the global allocation functions of the test
// executable, so only tests that use the counter pull it in.
#include "HeapCount.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

namespace
{
std::atomic<bool> counting { false };
std::atomic<long> allocations { 0 };
// Every allocation of this thread, counted always. Plain data, so reaching it
// from inside malloc allocates nothing itself.
thread_local long threadAllocations = 0;

void noteAllocation() noexcept
{
    ++threadAllocations;
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
}

void* allocateCounted(size_t size)
{
    noteAllocation();
    if (void* p = std::malloc(size != 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool mallocIsCounted = false;
#else
constexpr bool mallocIsCounted = true;
#endif
} // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C"
{
    void* __libc_malloc(size_t);
    void* __libc_calloc(size_t, size_t);
    void* __libc_realloc(void*, size_t);

    void* malloc(size_t size)
    {
        noteAllocation();
        return __libc_malloc(size);
    }

    void* calloc(size_t count, size_t size)
    {
        noteAllocation();
        return __libc_calloc(count, size);
    }

    void* realloc(void* pointer, size_t size)
    {
        noteAllocation();
        return __libc_realloc(pointer, size);
    }

    // The aligned forms (libraries that want vector alignment use them).
    void* __libc_memalign(size_t, size_t);

    void* memalign(size_t alignment, size_t size)
    {
        noteAllocation();
        return __libc_memalign(alignment, size);
    }

    void* aligned_alloc(size_t alignment, size_t size)
    {
        noteAllocation();
        return __libc_memalign(alignment, size);
    }

    int posix_memalign(void** result, size_t alignment, size_t size)
    {
        noteAllocation();
        if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0)
            return EINVAL;
        void* p = __libc_memalign(alignment, size);
        if (p == nullptr)
            return ENOMEM;
        *result = p;
        return 0;
    }
}
#endif

// operator new is counted here; its malloc call then is too, which changes no
// zero count. The deletes pair free with that malloc.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t size)
{
    return allocateCounted(size);
}

void* operator new[](size_t size)
{
    return allocateCounted(size);
}

void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    noteAllocation();
    return std::malloc(size != 0 ? size : 1);
}

void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    noteAllocation();
    return std::malloc(size != 0 ? size : 1);
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete[](void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p, size_t) noexcept
{
    std::free(p);
}

namespace qmvtest
{

long CountingPlatform::allocations() const
{
    return count;
}

void* CountingPlatform::allocateMemory(size_t n)
{
    ++count;
    return inner.allocateMemory(n);
}

void* CountingPlatform::allocateZeroedMemory(size_t c, size_t s)
{
    ++count;
    return inner.allocateZeroedMemory(c, s);
}

void* CountingPlatform::reallocateMemory(void* p, size_t n)
{
    ++count;
    return inner.reallocateMemory(p, n);
}

HeapCount::HeapCount() : savedPlatform(platformInterface), platform(*platformInterface)
{
    platformInterface = &platform;
    allocations = 0;
    counting = true;
}

HeapCount::~HeapCount()
{
    counting = false;
    platformInterface = savedPlatform;
}

long HeapCount::total() const
{
    // Without malloc counted, the platform's own requests are added.
    return allocations.load() + (mallocIsCounted ? 0 : platform.allocations());
}

ThreadHeapCount::ThreadHeapCount() : start(threadAllocations) {}

long ThreadHeapCount::total() const
{
    return threadAllocations - start;
}

} // namespace qmvtest
