// The heap one instance holds, counted by the allocator itself (so what the framework and the
// libraries allocate for it counts too): after construction and after preparation, for the first
// instance of a freshly loaded module and for a second one, which must not hold again what the
// module shares between its instances (the HRIR set and its spectra of the rate).
//
// Each rate runs in a process of its own (see CMakeLists.txt), with one malloc arena and no
// per-thread caches, so the processor's threads allocate where the statistics see it and no freed
// block is kept aside as if in use.
#include "ProcessorTestSupport.h"

#include "binaural/BinauralRenderer.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

namespace
{

const auto* juceEnvironment = ::testing::AddGlobalTestEnvironment(new qmvtest::JuceEnvironment);

// Before any thread of the test exists: every thread allocates from the one arena the statistics
// read (the test's environment also sets this, with per-thread caches off).
const bool oneArena = mallopt(M_ARENA_MAX, 1) == 1;

constexpr double mebibyte = 1024.0 * 1024.0;

// Bytes the allocator has handed out and not had back, on every thread.
std::size_t heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// The heap in use once what construction or preparation started has settled: the processor's
// threads have started and what it posted to the message thread has run.
std::size_t settledHeapInUse()
{
    qmvtest::runMessageLoopFor(std::chrono::milliseconds(100));
    return heapInUse();
}

double mib(std::ptrdiff_t bytes)
{
    return static_cast<double>(bytes) / mebibyte;
}

// At most half of what an instance of the plug-in held before its lines were sized by what the
// settings ask for and the module shared its read-only data (7.29 MiB after construction, 9.99 MiB
// after preparation at 48 kHz and 30.41 MiB at 192 kHz, 512-sample blocks); since each delay line
// holds its own longest delay and a block, 3.6 and 7.0 MiB prepared (2.93 and 5.80 measured); since
// each early line holds only what its own line is asked for and the stages of the patch share their
// block signals, 3.0 and 6.0 MiB (2.74 and 5.53 measured). A second instance: at most 2.04 and 4.3
// MiB since the states every instance holds alike are kept once per process (2.00 and 4.26
// measured; the first instance keeps them, so its own figure stays).
struct Limits
{
    double constructedMib;
    double preparedMib;
    double sharedAtLeastMib;
    double secondPreparedMib;
};

void measure(double rate, const Limits& limits)
{
    ASSERT_TRUE(oneArena);
    constexpr int hostBlock = 512;

    // What the module shares at this rate: what a first renderer of the module makes there that a
    // second does not. Both are gone again before the instances come, and the shared data with
    // them (it lives while some renderer uses it).
    std::ptrdiff_t shared = 0;
    {
        const std::size_t start = heapInUse();
        auto first = std::make_unique<binauralrenderer>();
        first->prepare(rate, hostBlock);
        const std::size_t afterFirst = heapInUse();
        auto second = std::make_unique<binauralrenderer>();
        second->prepare(rate, hostBlock);
        ASSERT_TRUE(second->hasHrirSet());
        shared =
            static_cast<std::ptrdiff_t>(afterFirst - start) - static_cast<std::ptrdiff_t>(heapInUse() - afterFirst);
    }

    const std::size_t start = settledHeapInUse();
    auto first = qmvtest::makeProcessor();
    const auto constructed = static_cast<std::ptrdiff_t>(settledHeapInUse() - start);
    first->setRateAndBufferSizeDetails(rate, hostBlock);
    first->prepareToPlay(rate, hostBlock);
    const std::size_t afterFirst = settledHeapInUse();
    const auto prepared = static_cast<std::ptrdiff_t>(afterFirst - start);

    auto second = qmvtest::makeProcessor();
    second->setRateAndBufferSizeDetails(rate, hostBlock);
    second->prepareToPlay(rate, hostBlock);
    const auto secondPrepared = static_cast<std::ptrdiff_t>(settledHeapInUse() - afterFirst);

    std::printf("heap per instance at %.0f Hz, %d-sample blocks: constructed %.3f MiB, prepared %.3f MiB; "
                "a second instance %.3f MiB; shared by the module %.3f MiB\n",
                rate, hostBlock, mib(constructed), mib(prepared), mib(secondPrepared), mib(shared));

    EXPECT_LE(mib(constructed), limits.constructedMib);
    EXPECT_LE(mib(prepared), limits.preparedMib);
    EXPECT_GE(mib(shared), limits.sharedAtLeastMib) << "the module shares the HRIR set of the rate";
    EXPECT_LE(secondPrepared, prepared - shared) << "a second instance holds the shared data again";
    EXPECT_LE(mib(secondPrepared), limits.secondPreparedMib);

    second.reset();
    first.reset();
}

} // namespace

TEST(InstanceMemory, At48000Hz)
{
    measure(48000.0, { 3.6, 3.0, 0.3, 2.04 });
}

TEST(InstanceMemory, At192000Hz)
{
    measure(192000.0, { 3.6, 6.0, 0.7, 4.3 });
}
