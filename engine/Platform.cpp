/*
 * Implements the platform services on the C and C++ standard libraries: console output, memory,
 * strings, number formatting and error raising. One platform object and one logger exist for the
 * whole process, and both can be used before and after the lifetime of ordinary globals. Messages
 * from the log callback and the list index report go through the global platformInterface pointer,
 * which starts out at the standard object, so pointing it elsewhere redirects them.
 */
#include "engine/Platform.h"

#include "engine/RuntimeString.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace Runtime
{

namespace
{
// A union member is neither destroyed at exit nor dependent on initialisation
// order: the object is built at compile time and lives until the process ends.
union ImmortalPlatform
{
    constexpr ImmortalPlatform() noexcept : instance() {}
    // Written out because a union gets a deleted destructor if its member's destructor is not
    // trivial. The empty body leaves instance alone at exit.
    ~ImmortalPlatform() {}
    PlatformInterfaceStdLib instance;
};

union ImmortalLogger
{
    constexpr ImmortalLogger() noexcept : instance() {}
    ~ImmortalLogger() {}
    Logger instance;
};

} // namespace

static ImmortalPlatform standardPlatform;
static ImmortalLogger processLogger;

PlatformInterfaceStdLib& getStdLibPlatform() noexcept
{
    // The reference stays good until the process ends, so destructors of other globals may still
    // use it.
    return standardPlatform.instance;
}

Logger& Logger::getInstance() noexcept
{
    return processLogger.instance;
}

void reportListIndexOutOfRange()
{
    // The flag is kept with the standard object even when platformInterface points elsewhere; the
    // message goes to the current platform, and just when the flag call returns false.
    if (!getStdLibPlatform().testAndSetOutOfRangeReported())
        platformInterface->printErrorMessage("list index out of range");
}

void PlatformInterfaceStdLib::printMessage(const char* message)
{
    std::fputs(message, stdout);
    std::fputc('\n', stdout);
    // Flushed at once, so the message is not lost in the buffer if the program aborts next.
    std::fflush(stdout);
}

void PlatformInterfaceStdLib::printErrorMessage(const char* message)
{
    printMessage(message);
}

void* PlatformInterfaceStdLib::allocateMemory(size_t byteCount)
{
    // Failure comes back as null, not as an exception, so callers must test the result.
    return std::malloc(byteCount);
}

void* PlatformInterfaceStdLib::allocateZeroedMemory(size_t count, size_t elementSize)
{
    return std::calloc(count, elementSize);
}

void* PlatformInterfaceStdLib::reallocateMemory(void* pointer, size_t byteCount)
{
    // realloc(p, 0) is implementation-defined; size 0 always means "free it".
    if (byteCount == 0)
    {
        if (pointer != nullptr)
            std::free(pointer);
        return nullptr;
    }
    // A null pointer makes this a plain allocation. On failure the result is null and the old
    // block is still allocated, so the caller must not overwrite its pointer before testing.
    return std::realloc(pointer, byteCount);
}

void PlatformInterfaceStdLib::freeMemory(void* pointer)
{
    std::free(pointer);
}

void* PlatformInterfaceStdLib::copyMemory(void* destination, const void* source, size_t byteCount)
{
    // The two ranges must not overlap; moveMemory is the one that allows it.
    return std::memcpy(destination, source, byteCount);
}

void* PlatformInterfaceStdLib::moveMemory(void* destination, const void* source, size_t byteCount)
{
    return std::memmove(destination, source, byteCount);
}

void* PlatformInterfaceStdLib::setMemory(void* destination, int byteValue, size_t byteCount)
{
    return std::memset(destination, byteValue, byteCount);
}

uint64_t PlatformInterfaceStdLib::stringLength(const char* text)
{
    return std::strlen(text);
}

int PlatformInterfaceStdLib::stringCompare(const char* a, const char* b)
{
    // Compared as unsigned bytes, so bytes from 0x80 up sort after ASCII whatever the signedness
    // of char. The result is exactly -1, 0 or 1: for "a" and "ab" the terminator meets b and gives
    // -1.
    auto* left = reinterpret_cast<const unsigned char*>(a);
    auto* right = reinterpret_cast<const unsigned char*>(b);
    for (;; ++left, ++right)
    {
        if (*left != *right)
            return *left < *right ? -1 : 1;
        if (*left == 0)
            return 0;
    }
}

char* PlatformInterfaceStdLib::stringCopy(char* destination, const char* source)
{
    return std::strcpy(destination, source);
}

// All overloads return the length the full text needs, without the terminator. A result at or
// above bufferSize means it was cut: 12345 in a buffer of 4 leaves "123" and returns 5.
int PlatformInterfaceStdLib::formatNumber(char* buffer, size_t bufferSize, const void* value)
{
    return std::snprintf(buffer, bufferSize, "%p", value);
}

int PlatformInterfaceStdLib::formatNumber(char* buffer, size_t bufferSize, unsigned long long value)
{
    return std::snprintf(buffer, bufferSize, "%llu", value);
}

int PlatformInterfaceStdLib::formatNumber(char* buffer, size_t bufferSize, unsigned long value)
{
    return std::snprintf(buffer, bufferSize, "%lu", value);
}

int PlatformInterfaceStdLib::formatNumber(char* buffer, size_t bufferSize, long long value)
{
    return std::snprintf(buffer, bufferSize, "%lld", value);
}

int PlatformInterfaceStdLib::formatNumber(char* buffer, size_t bufferSize, long value)
{
    return std::snprintf(buffer, bufferSize, "%ld", value);
}

int PlatformInterfaceStdLib::formatNumber(char* buffer, size_t bufferSize, unsigned int value)
{
    return std::snprintf(buffer, bufferSize, "%u", value);
}

int PlatformInterfaceStdLib::formatNumber(char* buffer, size_t bufferSize, int value)
{
    return std::snprintf(buffer, bufferSize, "%d", value);
}

int PlatformInterfaceStdLib::formatNumber(char* buffer, size_t bufferSize, double value)
{
    // Fixed six decimals: 0.5 gives 0.500000 and 0.0000001 gives 0.000000.
    return std::snprintf(buffer, bufferSize, "%f", value);
}

void PlatformInterfaceStdLib::abortProgram()
{
    std::abort();
}

void PlatformInterfaceStdLib::reportError(int errorType, const char* message)
{
    // std::out_of_range is not derived from std::runtime_error, so a handler for both needs
    // std::exception. Neither path returns.
    if (errorType == 0)
        throw std::out_of_range(message);
    throw std::runtime_error(message);
}

void PlatformInterfaceStdLib::assertTrue(bool condition, const char* message)
{
    // An ordinary test, so unlike the assert macro it also runs when NDEBUG is defined.
    if (!condition)
        throw std::runtime_error(message);
}

void defaultLogCallback(LogLevel level, const char* message)
{
    static constexpr const char* levelTexts[] = { "[INFO]", "[WARNING]", "[ERROR]" };
    const auto levelIndex = static_cast<int>(level);
    // The range check keeps an unknown level from indexing past the table; such a level is
    // labelled as an error. Level 1 with the message x gives [WARNING], a tab, x and a line feed.
    String line(levelIndex >= 0 && levelIndex < 3 ? levelTexts[levelIndex] : "[ERROR]");
    line.append("\t");
    line.append(message);
    line.append("\n");
    platformInterface->printMessage(line.c_str());
}

} // namespace Runtime

// Points at the standard instance from compile time on: no initialisation order
// to depend on.
Runtime::PlatformInterface* platformInterface = &Runtime::standardPlatform.instance;
