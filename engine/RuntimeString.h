#pragma once

#include <cstddef>
#include <cstdint>

namespace Runtime
{

// Growable NUL-terminated text: the key type of patcher states and the holder of
// their text values. Its buffer comes from the general-purpose heap. Not
// thread-safe: each instance belongs to one thread at a time.
class String
{
public:
    String() noexcept = default;
    explicit String(const char* text) { append(text); }
    String(const String& other);
    String(String&& other) noexcept;
    String& operator=(const String& other);
    String& operator=(String&& other) noexcept;
    ~String();

    // Grows to at least 16 bytes, doubling while the new text does not fit with its NUL.
    void append(const char* text);

    // A non-owning view of text that outlives it: lets a lookup compare and hash
    // a key without copying it. Appending to a view copies it into an own buffer.
    static String view(const char* text) noexcept;

    // Never null: "" while nothing was appended.
    const char* c_str() const noexcept { return data != nullptr ? data : ""; }
    // Null while nothing was appended.
    const char* getData() const noexcept { return data; }
    uint64_t getLength() const noexcept { return length; }
    uint64_t getCapacity() const noexcept { return capacity; }
    bool isEmpty() const noexcept { return length == 0; }

    bool operator==(const String& other) const noexcept;
    bool operator!=(const String& other) const noexcept { return !(*this == other); }
    bool operator==(const char* other) const noexcept;
    bool operator!=(const char* other) const noexcept { return !(*this == other); }

private:
    void release() noexcept;

    // An owned buffer always has capacity > length; a view has data but capacity 0.
    char* data = nullptr;
    uint64_t length = 0;
    uint64_t capacity = 0;
};

// Hash and equality of text-keyed maps: hashString and stringCompare.
struct StringHash
{
    size_t operator()(const String& text) const noexcept;
};

struct StringEqual
{
    bool operator()(const String& a, const String& b) const noexcept { return a == b; }
};

} // namespace Runtime
