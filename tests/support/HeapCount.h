#pragma once

#include "engine/Platform.h"

#include <cstdlib>

namespace qmvtest
{

// The platform's services passed on unchanged, with a count of its memory requests.
class CountingPlatform final : public Runtime::PlatformInterface
{
public:
    explicit CountingPlatform(Runtime::PlatformInterface& wrapped) : inner(wrapped) {}

    long allocations() const;

    void printMessage(const char* m) override { inner.printMessage(m); }
    void printErrorMessage(const char* m) override { inner.printErrorMessage(m); }
    void* allocateMemory(size_t n) override;
    void* allocateZeroedMemory(size_t count, size_t size) override;
    void* reallocateMemory(void* p, size_t n) override;
    void freeMemory(void* p) override { inner.freeMemory(p); }
    void* copyMemory(void* d, const void* s, size_t n) override { return inner.copyMemory(d, s, n); }
    void* moveMemory(void* d, const void* s, size_t n) override { return inner.moveMemory(d, s, n); }
    void* setMemory(void* d, int v, size_t n) override { return inner.setMemory(d, v, n); }
    uint64_t stringLength(const char* t) override { return inner.stringLength(t); }
    int stringCompare(const char* a, const char* b) override { return inner.stringCompare(a, b); }
    char* stringCopy(char* d, const char* s) override { return inner.stringCopy(d, s); }
    int formatNumber(char* b, size_t n, const void* v) override { return inner.formatNumber(b, n, v); }
    int formatNumber(char* b, size_t n, unsigned long long v) override { return inner.formatNumber(b, n, v); }
    int formatNumber(char* b, size_t n, unsigned long v) override { return inner.formatNumber(b, n, v); }
    int formatNumber(char* b, size_t n, long long v) override { return inner.formatNumber(b, n, v); }
    int formatNumber(char* b, size_t n, long v) override { return inner.formatNumber(b, n, v); }
    int formatNumber(char* b, size_t n, unsigned int v) override { return inner.formatNumber(b, n, v); }
    int formatNumber(char* b, size_t n, int v) override { return inner.formatNumber(b, n, v); }
    int formatNumber(char* b, size_t n, double v) override { return inner.formatNumber(b, n, v); }
    [[noreturn]] void abortProgram() override
    {
        inner.abortProgram();
        std::abort();
    }
    void reportError(int type, const char* m) override { inner.reportError(type, m); }
    void assertTrue(bool condition, const char* m) override { inner.assertTrue(condition, m); }

private:
    Runtime::PlatformInterface& inner;
    long count = 0;
};

// Counts heap allocations made on any thread while it is alive: every global
// operator new, every malloc/calloc/realloc (except under the sanitizers, which
// own malloc) and every allocation through the runtime's platform, which it
// wraps for its lifetime. One at a time.
class HeapCount
{
public:
    HeapCount();
    ~HeapCount();

    HeapCount(const HeapCount&) = delete;
    HeapCount& operator=(const HeapCount&) = delete;

    long total() const;

private:
    Runtime::PlatformInterface* savedPlatform;
    CountingPlatform platform;
};

// Counts the heap allocations of the thread that makes it, from then on: every
// global operator new and (except under the sanitizers, which own malloc) every
// malloc/calloc/realloc, the runtime platform's requests included. Other
// threads' allocations are not counted. Read it on the same thread.
class ThreadHeapCount
{
public:
    ThreadHeapCount();
    long total() const;

private:
    long start;
};

template <typename Work>
long heapAllocationsDuring(Work&& work)
{
    HeapCount count;
    work();
    return count.total();
}

} // namespace qmvtest
