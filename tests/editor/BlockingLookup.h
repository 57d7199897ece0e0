#pragma once

#include <chrono>

// A name lookup that hangs, as with a name server that never answers: the test executable defines
// getaddrinfo, so libcurl's resolver calls this one (the executable must export the symbol). For
// blockingHost it blocks until released or for at most the hold time (10 s unless set), then fails
// as for an unknown name; every other name goes to the system's getaddrinfo.
// Threads: lookups run on libcurl's resolver threads; the functions may be called from any thread.
namespace BlockingLookup
{
// A reserved name, so nothing is ever looked up for real.
constexpr const char* blockingHost = "hanging-lookup.invalid";
// The thread a lookup of blockingHost blocks is renamed to this, so it is not taken for one of
// the threads that started it (a new thread inherits its creator's name).
constexpr const char* lookupThreadName = "test lookup";

void setHoldTime(std::chrono::milliseconds holdTime);
// Ends every lookup blocked now; later ones block again.
void releaseAll();
// Lookups of blockingHost begun / returned so far.
int started();
int finished();
// True once that many began / returned; false after the time-out.
bool waitForStarted(int count, std::chrono::milliseconds timeout);
bool waitForFinished(int count, std::chrono::milliseconds timeout);
} // namespace BlockingLookup
