/*
 * Settles on one vector path per process and keeps its number in detail::chosen, which active()
 * reads. While that still holds unset, active() goes through chooseFromEnvironment() to
 * fromEnvironment(), which starts from the probed widest path and lets the environment variable
 * name another. choose() may overwrite the number later, and both routes fall back to the widest
 * path when the requested one is not supported.
 */
#include "patch/core/VectorPath.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace Runtime::vectorpath
{

namespace
{
constexpr int unset = -1;

// The processor's answer with the operating system's: the compiler's feature test also checks that
// the system saves the wide registers.
Path probe() noexcept
{
    __builtin_cpu_init();
    // Having avx512f alone is not enough: a processor missing one of these subsets drops to the
    // avx2 test below.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl")
        && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx2"))
        return Path::avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx"))
        return Path::avx2;
    return Path::baseline;
}

Path fromEnvironment() noexcept
{
    const Path widest = widestSupported();
    const char* forced = std::getenv(environmentVariable);
    Path path = widest;
    // An empty variable counts as unset, so it takes the widest path without a warning.
    if (forced != nullptr && *forced != '\0')
    {
        if (!parse(forced, path))
        {
            std::fprintf(stderr, "%s=%s names no vector path (baseline, avx2, avx512): taking %s\n",
                         environmentVariable, forced, nameOf(widest));
            path = widest;
        }
        else if (!isSupported(path))
        {
            std::fprintf(stderr, "%s=%s: this processor lacks it, taking %s\n", environmentVariable, forced,
                         nameOf(widest));
            path = widest;
        }
    }
    return path;
}

// Chosen while the module loads, so that no audio thread is the first to ask.
const int chosenAtLoad = static_cast<int>(active());
} // namespace

namespace detail
{
// Constant initialisation gives this its value before the dynamic initialiser of chosenAtLoad
// runs, although it is defined further down.
std::atomic<int> chosen { unset };

Path chooseFromEnvironment() noexcept
{
    int expected = unset;
    const int path = static_cast<int>(fromEnvironment());
    // If another thread stored a path first, the exchange fails and writes that path into
    // expected, so both callers return the same one.
    return static_cast<Path>(chosen.compare_exchange_strong(expected, path, std::memory_order_relaxed) ? path
                                                                                                      : expected);
}
} // namespace detail

Path widestSupported() noexcept
{
    static const Path widest = probe();
    return widest;
}

bool isSupported(Path path) noexcept
{
    // Relies on the enumerators running from narrowest to widest; a new path must keep that order.
    return static_cast<int>(path) <= static_cast<int>(widestSupported());
}

Path choose(Path path) noexcept
{
    const Path taken = isSupported(path) ? path : widestSupported();
    detail::chosen.store(static_cast<int>(taken), std::memory_order_relaxed);
    return taken;
}

const char* nameOf(Path path) noexcept
{
    switch (path)
    {
        case Path::baseline:
            return "baseline";
        case Path::avx2:
            return "avx2";
        case Path::avx512:
            return "avx512";
    }
    return "baseline";
}

bool parse(const char* text, Path& path) noexcept
{
    // The match is exact and case-sensitive. On null or unknown text, path keeps the value the
    // caller gave it.
    for (const Path candidate : { Path::baseline, Path::avx2, Path::avx512 })
        if (text != nullptr && std::strcmp(text, nameOf(candidate)) == 0)
        {
            path = candidate;
            return true;
        }
    return false;
}

} // namespace Runtime::vectorpath
