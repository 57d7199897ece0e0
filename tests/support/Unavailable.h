#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace qmvtest
{

// CI sets CI (to "true"); a developer's machine usually leaves it unset.
inline bool runningInCi()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0' && std::strcmp(ci, "false") != 0 && std::strcmp(ci, "0") != 0;
}

} // namespace qmvtest

// A case that cannot run on this machine: where CI runs, the missing facility fails it (a check
// that silently passed there would prove nothing); elsewhere the case is skipped, visibly (the
// CTest test of such cases reports "[  SKIPPED ]" as skipped).
#define QMV_UNAVAILABLE_HERE(what)                                                                                     \
    do                                                                                                                 \
    {                                                                                                                  \
        if (::qmvtest::runningInCi())                                                                                  \
            FAIL() << "cannot run where CI runs: " << (what);                                                          \
        else                                                                                                           \
            GTEST_SKIP() << (what);                                                                                    \
    } while (false)
