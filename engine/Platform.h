#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Runtime
{

// Memory, text, number-formatting, message and error services of the runtime
// and of every generated class. Shared by all threads without locks: every
// operation is stateless apart from the once-only out-of-range flag, which is
// an atomic test-and-set.
class PlatformInterface
{
public:
    virtual ~PlatformInterface() = default;

    virtual void printMessage(const char* message) = 0;
    virtual void printErrorMessage(const char* message) = 0;

    virtual void* allocateMemory(size_t byteCount) = 0;
    virtual void* allocateZeroedMemory(size_t count, size_t elementSize) = 0;
    virtual void* reallocateMemory(void* pointer, size_t byteCount) = 0;
    virtual void freeMemory(void* pointer) = 0;
    virtual void* copyMemory(void* destination, const void* source, size_t byteCount) = 0;
    virtual void* moveMemory(void* destination, const void* source, size_t byteCount) = 0;
    virtual void* setMemory(void* destination, int byteValue, size_t byteCount) = 0;

    virtual uint64_t stringLength(const char* text) = 0;
    virtual int stringCompare(const char* a, const char* b) = 0;
    virtual char* stringCopy(char* destination, const char* source) = 0;

    virtual int formatNumber(char* buffer, size_t bufferSize, const void* value) = 0;
    virtual int formatNumber(char* buffer, size_t bufferSize, unsigned long long value) = 0;
    virtual int formatNumber(char* buffer, size_t bufferSize, unsigned long value) = 0;
    virtual int formatNumber(char* buffer, size_t bufferSize, long long value) = 0;
    virtual int formatNumber(char* buffer, size_t bufferSize, long value) = 0;
    virtual int formatNumber(char* buffer, size_t bufferSize, unsigned int value) = 0;
    virtual int formatNumber(char* buffer, size_t bufferSize, int value) = 0;
    virtual int formatNumber(char* buffer, size_t bufferSize, double value) = 0;

    [[noreturn]] virtual void abortProgram() = 0;
    virtual void reportError(int errorType, const char* message) = 0;
    virtual void assertTrue(bool condition, const char* message) = 0;
};

// The standard-library platform: the one implementation, one immortal instance.
class PlatformInterfaceStdLib final : public PlatformInterface
{
public:
    constexpr PlatformInterfaceStdLib() noexcept = default;

    void printMessage(const char* message) override;
    void printErrorMessage(const char* message) override;

    void* allocateMemory(size_t byteCount) override;
    void* allocateZeroedMemory(size_t count, size_t elementSize) override;
    void* reallocateMemory(void* pointer, size_t byteCount) override;
    void freeMemory(void* pointer) override;
    void* copyMemory(void* destination, const void* source, size_t byteCount) override;
    void* moveMemory(void* destination, const void* source, size_t byteCount) override;
    void* setMemory(void* destination, int byteValue, size_t byteCount) override;

    uint64_t stringLength(const char* text) override;
    int stringCompare(const char* a, const char* b) override;
    char* stringCopy(char* destination, const char* source) override;

    int formatNumber(char* buffer, size_t bufferSize, const void* value) override;
    int formatNumber(char* buffer, size_t bufferSize, unsigned long long value) override;
    int formatNumber(char* buffer, size_t bufferSize, unsigned long value) override;
    int formatNumber(char* buffer, size_t bufferSize, long long value) override;
    int formatNumber(char* buffer, size_t bufferSize, long value) override;
    int formatNumber(char* buffer, size_t bufferSize, unsigned int value) override;
    int formatNumber(char* buffer, size_t bufferSize, int value) override;
    int formatNumber(char* buffer, size_t bufferSize, double value) override;

    [[noreturn]] void abortProgram() override;
    void reportError(int errorType, const char* message) override;
    void assertTrue(bool condition, const char* message) override;

    // True when this was already set: the caller reports only on the first call.
    bool testAndSetOutOfRangeReported() noexcept
    {
        return outOfRangeReported.exchange(true, std::memory_order_relaxed);
    }

private:
    std::atomic<bool> outOfRangeReported { false };
};

// The process-wide instance. Constant-initialised and never destroyed, so it is
// usable from any static initialiser or destructor of the library.
PlatformInterfaceStdLib& getStdLibPlatform() noexcept;

// Reported once per process through printErrorMessage; lists call it for a
// read or write past their end.
void reportListIndexOutOfRange();

enum class LogLevel : int
{
    Info = 0,
    Warning = 1,
    Error = 2
};

class LoggerInterface
{
public:
    virtual ~LoggerInterface() = default;
    virtual void logMessage(LogLevel level, const char* message) = 0;
};

using LogCallback = void (*)(LogLevel level, const char* message);

// Prints "[INFO]", "[WARNING]" or "[ERROR]", a tab, the message and a line feed.
void defaultLogCallback(LogLevel level, const char* message);

// Not thread-safe: the callback is set once and then only called.
class Logger final : public LoggerInterface
{
public:
    constexpr Logger() noexcept = default;

    void logMessage(LogLevel level, const char* message) override { callback(level, message); }
    void setLogCallback(LogCallback newCallback) noexcept { callback = newCallback; }

    // The process-wide logger, like the platform object immortal.
    static Logger& getInstance() noexcept;

private:
    LogCallback callback = defaultLogCallback;
};

} // namespace Runtime

// The platform object every user calls through. Points at the standard-library
// instance from the very first moment (constant initialisation) and never changes.
extern Runtime::PlatformInterface* platformInterface;

// 32-bit text hash of message tags, object ids, state keys and host parameter
// ids: h = h * 65599 + byte, with every byte taken as signed, wrapping mod 2^32.
constexpr uint32_t hashString(const char* text) noexcept
{
    uint32_t hash = 0;
    if (text == nullptr)
        return hash;
    for (; *text != '\0'; ++text)
        hash = hash * 65599u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*text)));
    return hash;
}

namespace Runtime
{
using ::hashString;
using ::platformInterface;
} // namespace Runtime
