// Which memory goes through the platform object (lists, state list values,
// data-reference texts and blocks) and which comes from the general heap
// (runtime strings), and what a failed platform allocation does.
// Its own executable: it swaps the process-wide platform object.

#include "engine/DataRef.h"
#include "engine/ListBase.h"
#include "engine/PatcherState.h"
#include "engine/RuntimeString.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>

namespace
{

// Passes everything on to the standard platform, counting allocations; can be
// told to fail them as an exhausted allocator does (a null pointer).
class CountingPlatform final : public Runtime::PlatformInterface
{
public:
    // Counts only blocks really handed out. Refused or null results are left out, and frees do not
    // lower it.
    int allocations = 0;
    // Affects allocations only. Freeing still works, so objects built earlier can be destroyed
    // while this is set.
    bool failAllocations = false;

    void printMessage(const char* message) override { standard().printMessage(message); }
    void printErrorMessage(const char* message) override { standard().printErrorMessage(message); }
    void* allocateMemory(size_t byteCount) override { return counted(standard().allocateMemory(byteCount)); }
    void* allocateZeroedMemory(size_t count, size_t size) override
    {
        return counted(standard().allocateZeroedMemory(count, size));
    }
    void* reallocateMemory(void* pointer, size_t byteCount) override
    {
        return counted(standard().reallocateMemory(pointer, byteCount));
    }
    void freeMemory(void* pointer) override { standard().freeMemory(pointer); }
    void* copyMemory(void* d, const void* s, size_t n) override { return standard().copyMemory(d, s, n); }
    void* moveMemory(void* d, const void* s, size_t n) override { return standard().moveMemory(d, s, n); }
    void* setMemory(void* d, int value, size_t n) override { return standard().setMemory(d, value, n); }
    uint64_t stringLength(const char* text) override { return standard().stringLength(text); }
    int stringCompare(const char* a, const char* b) override { return standard().stringCompare(a, b); }
    char* stringCopy(char* d, const char* s) override { return standard().stringCopy(d, s); }
    int formatNumber(char* b, size_t n, const void* v) override { return standard().formatNumber(b, n, v); }
    int formatNumber(char* b, size_t n, unsigned long long v) override { return standard().formatNumber(b, n, v); }
    int formatNumber(char* b, size_t n, unsigned long v) override { return standard().formatNumber(b, n, v); }
    int formatNumber(char* b, size_t n, long long v) override { return standard().formatNumber(b, n, v); }
    int formatNumber(char* b, size_t n, long v) override { return standard().formatNumber(b, n, v); }
    int formatNumber(char* b, size_t n, unsigned int v) override { return standard().formatNumber(b, n, v); }
    int formatNumber(char* b, size_t n, int v) override { return standard().formatNumber(b, n, v); }
    int formatNumber(char* b, size_t n, double v) override { return standard().formatNumber(b, n, v); }
    // Ends the process directly, because a function marked noreturn must not come back to its
    // caller.
    [[noreturn]] void abortProgram() override { std::abort(); }
    void reportError(int type, const char* message) override { standard().reportError(type, message); }
    void assertTrue(bool condition, const char* message) override { standard().assertTrue(condition, message); }

private:
    static Runtime::PlatformInterface& standard() { return Runtime::getStdLibPlatform(); }

    // Every allocating override passes its result through here, so counting and simulated failure
    // follow one rule.
    void* counted(void* block)
    {
        if (block == nullptr)
            return nullptr;
        if (failAllocations)
        {
            // The standard platform has already allocated by now, so the block is given back
            // before null is reported; otherwise each simulated failure would leak.
            standard().freeMemory(block);
            return nullptr;
        }
        ++allocations;
        return block;
    }
};

// Swaps the global platform pointer for the length of one test. GoogleTest builds a new fixture
// per test, so the count starts at zero and failures start switched off. Objects local to a test
// body are destroyed before TearDown, so their blocks are freed through the platform that
// allocated them.
struct PlatformFixture : ::testing::Test
{
    CountingPlatform counting;
    // Read while the fixture is constructed, which is before SetUp replaces the pointer.
    Runtime::PlatformInterface* saved = platformInterface;

    void SetUp() override { platformInterface = &counting; }
    void TearDown() override { platformInterface = saved; }
};

// Gives 1.0, 2.0 and so on up to count. Returning the list must not allocate, or the exact counts
// expected below would be off.
Runtime::list listOf(int count)
{
    Runtime::list values;
    for (int i = 0; i < count; ++i)
        Runtime::listPush(values, i + 1.0);
    return values;
}

struct RoutingCase
{
    const char* name;
    std::function<void()> action;
    // An exact count and not an upper limit, so a needless extra allocation fails the case too.
    int platformAllocations;
};

TEST_F(PlatformFixture, ListsStateListsAndDataReferencesUseThePlatformStringsUseTheHeap)
{
    // The list counts follow from room for eight elements: push 1 allocates, pushes 2 to 8 fit,
    // and push 9 allocates again, which makes two.
    const RoutingCase cases[] = {
        { "push onto an empty list", [] { listOf(1); }, 1 },
        { "nine pushes grow twice", [] { listOf(9); }, 2 },
        { "list copy",
          [this] {
              const auto source = listOf(3);
              // Reset after the source is built, so that only the copy's own allocation is
              // counted.
              counting.allocations = 0;
              Runtime::list copy(source);
          },
          1 },
        { "runtime string", [] { Runtime::String text("a long enough text to grow past sixteen bytes"); }, 0 },
        { "state text entry",
          [] {
              Runtime::PatcherState state;
              state.addString("key", "value");
          },
          0 },
        { "state number entry",
          [] {
              Runtime::PatcherState state;
              state.addDouble("key", 1.0);
          },
          0 },
        { "state list entry",
          [this] {
              const auto values = listOf(2);
              // The list built above is left out of the count; what remains is the state's copy of
              // its values.
              counting.allocations = 0;
              Runtime::PatcherState state;
              state.addList("key", values);
          },
          1 },
        { "data reference texts",
          [] {
              Runtime::DataRef ref;
              // Each text gets its own block, so a name and a tag make two allocations.
              ref.setName("delay");
              ref.setTag("buffer~");
          },
          2 },
        { "data reference block",
          [] {
              Runtime::DataRef ref;
              // Setting the size only records the request; the memory comes with allocateIfNeeded.
              ref.setRequestedSizeInBytes(64);
              ref.allocateIfNeeded();
          },
          1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        counting.allocations = 0;
        c.action();
        EXPECT_EQ(c.platformAllocations, counting.allocations);
    }
}

TEST_F(PlatformFixture, AFailedAllocationIsBadAllocAndLeavesTheObjectAsItWas)
{
    Runtime::list values = listOf(8); // full: the next push needs new storage
    // Kept to show later that a failed push neither moved nor replaced the storage.
    const double* storage = values.data;
    Runtime::list empty;
    Runtime::DataRef ref;
    ref.setRequestedSizeInBytes(16);
    ref.allocateIfNeeded();
    char* block = ref.getData();

    // Everything that needs memory has been built above; from here on each platform allocation
    // fails until the flag is cleared.
    counting.failAllocations = true;
    EXPECT_THROW(Runtime::listPush(values, 9.0), std::bad_alloc);
    EXPECT_EQ(8u, values.length);
    EXPECT_EQ(8u, values.capacity);
    EXPECT_EQ(storage, values.data);

    // The first allocation of an empty list fails the same way and leaves it empty, with no
    // storage pointer.
    EXPECT_THROW(Runtime::listPush(empty, 1.0), std::bad_alloc);
    EXPECT_EQ(0u, empty.length);
    EXPECT_EQ(nullptr, empty.data);

    EXPECT_THROW(Runtime::list copy(values), std::bad_alloc);

    EXPECT_THROW(ref.setName("delay"), std::bad_alloc);
    EXPECT_EQ(nullptr, ref.getName());
    ref.setRequestedSizeInBytes(32);
    // The request for 32 bytes fails before the old block is given up, so the data pointer and the
    // size of 16 still describe live memory.
    EXPECT_THROW(ref.allocateIfNeeded(), std::bad_alloc);
    EXPECT_EQ(block, ref.getData());
    EXPECT_EQ(16u, ref.getSizeInBytes());

    counting.failAllocations = false;
    // The same push now succeeds, so the failed one left a list that can still grow; the ninth
    // element lands at index 8.
    Runtime::listPush(values, 9.0);
    EXPECT_EQ(9.0, values[8]);
}

} // namespace
