#pragma once

// Which vector width the hot loops run on. The library is built for the baseline x86-64 instruction
// set; the loops that pay for wider registers are built a second and a third time for AVX2 and
// AVX-512 and chosen once per process, by what the processor offers: the plug-in loads and runs on
// any x86-64. Every path computes each value with the same operations in the same order (no fused
// multiply-add), so all of them give the same output to the last bit.
//
// QMV_VECTOR_PATH=baseline|avx2|avx512 in the environment forces a path (the tests run on each); a
// path the processor lacks falls back to the widest it has.
//
// Threads: the path is chosen before the first use (at load); reading it is a relaxed atomic load
// on any thread. choose() is for tests and benchmarks, between blocks.
#include <atomic>

namespace Runtime::vectorpath
{

enum class Path
{
    baseline, // SSE2: two doubles, four floats
    avx2,     // four doubles, eight floats
    avx512    // eight doubles, sixteen floats
};

constexpr int numPaths = 3;

// The widest path this processor and its operating system support.
Path widestSupported() noexcept;
bool isSupported(Path path) noexcept;

namespace detail
{
// The active path's number, -1 until chosen (it is chosen while the library loads).
extern std::atomic<int> chosen;
Path chooseFromEnvironment() noexcept;
} // namespace detail

// The path the hot loops take (always one the processor supports).
inline Path active() noexcept
{
    const int path = detail::chosen.load(std::memory_order_relaxed);
    return path >= 0 ? static_cast<Path>(path) : detail::chooseFromEnvironment();
}

// Makes `path` the active one (the widest supported one when the processor lacks it) and returns
// the path now active.
Path choose(Path path) noexcept;

const char* nameOf(Path path) noexcept;
// "baseline", "avx2" or "avx512"; false for anything else.
bool parse(const char* text, Path& path) noexcept;

// The environment variable that forces a path.
constexpr const char* environmentVariable = "QMV_VECTOR_PATH";

} // namespace Runtime::vectorpath
