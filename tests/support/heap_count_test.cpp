// The allocation counter every real-time test relies on must see each way a
// block could reach the heap, or those tests would pass for nothing.
#include "support/HeapCount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace
{

// Keeps the optimiser from removing an allocation whose result is unused.
void* volatile escaped = nullptr;

template <typename Pointer>
void escape(const Pointer& p)
{
    escaped = static_cast<void*>(p.get());
}

struct AllocationCase
{
    const char* name;
    std::function<void()> allocate;
};

TEST(HeapCount, SeesEveryKindOfAllocation)
{
    const AllocationCase cases[] = {
        { "operator new", [] { escape(std::make_unique<int>(1)); } },
        { "operator new[]", [] { escape(std::make_unique<double[]>(16)); } },
        { "vector growth",
          [] {
              std::vector<int> v;
              v.push_back(1);
              escaped = v.data();
          } },
        { "platform memory", [] { platformInterface->freeMemory(platformInterface->allocateMemory(32)); } },
    };
    for (const auto& c : cases)
        EXPECT_GE(qmvtest::heapAllocationsDuring(c.allocate), 1) << c.name;

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The C library's forms, aligned ones included (under the sanitizers they own malloc).
    const AllocationCase libraryCases[] = {
        { "malloc", [] { std::free(escaped = std::malloc(24)); } },
        { "aligned_alloc", [] { std::free(escaped = std::aligned_alloc(64, 128)); } },
        { "posix_memalign",
          [] {
              void* p = nullptr;
              if (posix_memalign(&p, 32, 100) == 0)
                  std::free(escaped = p);
          } },
    };
    for (const auto& c : libraryCases)
        EXPECT_GE(qmvtest::heapAllocationsDuring(c.allocate), 1) << c.name;
#endif

    // A thread started before counting began allocates while it runs.
    std::atomic<int> step { 0 };
    std::thread worker([&] {
        while (step.load() == 0)
            std::this_thread::yield();
        escape(std::make_unique<int>(2));
        step = 2;
    });
    EXPECT_GE(qmvtest::heapAllocationsDuring([&] {
                  step = 1;
                  while (step.load() != 2)
                      std::this_thread::yield();
              }),
              1)
        << "another thread";
    worker.join();
}

TEST(HeapCount, APerThreadCountSeesItsOwnThreadOnly)
{
    // Started before counting: making a thread allocates on the thread that makes it.
    std::atomic<int> step { 0 };
    long onOtherThread = -1;
    std::thread other([&] {
        qmvtest::ThreadHeapCount count;
        while (step.load() == 0)
            std::this_thread::yield();
        escape(std::make_unique<int>(3));
        onOtherThread = count.total();
        step = 2;
    });

    qmvtest::ThreadHeapCount count;
    step = 1;
    while (step.load() != 2)
        std::this_thread::yield();
    const long whileOtherAllocated = count.total();
    escape(std::make_unique<int>(4));
    const long afterOwnAllocation = count.total();
    other.join();

    EXPECT_EQ(0, whileOtherAllocated);
    EXPECT_GE(afterOwnAllocation, 1);
    EXPECT_GE(onOtherThread, 1);
}

TEST(HeapCount, CountsNothingForStackWorkAndRestoresThePlatform)
{
    Runtime::PlatformInterface* const before = platformInterface;
    double sum = 0.0;
    EXPECT_EQ(qmvtest::heapAllocationsDuring([&] {
                  double values[64] = {};
                  for (double v : values)
                      sum += v;
              }),
              0);
    EXPECT_EQ(platformInterface, before);
}

} // namespace
