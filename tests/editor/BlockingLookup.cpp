/*
 * Replaces getaddrinfo for the whole executable and holds back lookups of one host until a test
 * lets them go. A held lookup counts itself as started, sleeps on the condition variable, then
 * counts itself as finished. One mutex guards the counters and the hold time, and each counter
 * change wakes all sleepers, which then recheck their own conditions.
 */
#include "BlockingLookup.h"

#include <dlfcn.h>
#include <netdb.h>
#include <sys/prctl.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace
{
std::mutex mutex;
std::condition_variable changed;
std::chrono::milliseconds holdTime { 10000 };
int releases = 0;
int lookupsStarted = 0;
int lookupsFinished = 0;

int blockedLookup()
{
    prctl(PR_SET_NAME, BlockingLookup::lookupThreadName);
    std::unique_lock<std::mutex> lock(mutex);
    ++lookupsStarted;
    changed.notify_all();
    // Waiting for a change from this value, not for a flag, lets one release end every lookup
    // blocked now without needing a reset, and lets later lookups block again.
    const int releasesAtStart = releases;
    changed.wait_for(lock, holdTime, [&] { return releases != releasesAtStart; });
    ++lookupsFinished;
    changed.notify_all();
    return EAI_NONAME;
}
} // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result)
{
    if (node != nullptr && std::strcmp(node, BlockingLookup::blockingHost) == 0)
        return blockedLookup();
    using Getaddrinfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    // RTLD_NEXT finds the next definition after this executable's own; a plain call by name would
    // come back here and recurse without end.
    static const auto systemGetaddrinfo = reinterpret_cast<Getaddrinfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return systemGetaddrinfo(node, service, hints, result);
}

namespace BlockingLookup
{
void setHoldTime(std::chrono::milliseconds newHoldTime)
{
    std::lock_guard<std::mutex> lock(mutex);
    holdTime = newHoldTime;
}

void releaseAll()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++releases;
    }
    changed.notify_all();
}

int started()
{
    std::lock_guard<std::mutex> lock(mutex);
    return lookupsStarted;
}

int finished()
{
    std::lock_guard<std::mutex> lock(mutex);
    return lookupsFinished;
}

bool waitForStarted(int count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return lookupsStarted >= count; });
}

bool waitForFinished(int count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return lookupsFinished >= count; });
}
} // namespace BlockingLookup
