/*
 * Manages a NUL-terminated character buffer that is either owned or borrowed, with capacity 0
 * marking a borrowed or absent one. Copying goes through append, so a copy of a view owns its
 * text, while a move hands over pointer, length and capacity as they are. The release step deletes
 * nothing but owned buffers, which lets views and owned texts share one destructor and one
 * assignment path.
 */
#include "engine/RuntimeString.h"

#include "engine/Platform.h"

#include <utility>

namespace Runtime
{

String::String(const String& other)
{
    // append allocates 16 bytes even for empty text, so a source without a buffer is skipped and
    // getData stays null here too.
    if (other.data != nullptr)
        append(other.data);
}

String::String(String&& other) noexcept : data(other.data), length(other.length), capacity(other.capacity)
{
    other.data = nullptr;
    other.length = 0;
    other.capacity = 0;
}

String& String::operator=(const String& other)
{
    if (this != &other)
    {
        // The copy is complete before the old buffer goes, so a failed allocation leaves this text
        // as it was.
        String copy(other);
        *this = std::move(copy);
    }
    return *this;
}

String& String::operator=(String&& other) noexcept
{
    if (this != &other)
    {
        release();
        data = other.data;
        length = other.length;
        capacity = other.capacity;
        other.data = nullptr;
        other.length = 0;
        other.capacity = 0;
    }
    return *this;
}

String::~String()
{
    release();
}

void String::release() noexcept
{
    if (capacity != 0)
        delete[] data;
    data = nullptr;
    length = 0;
    capacity = 0;
}

String String::view(const char* text) noexcept
{
    String result;
    if (text != nullptr)
    {
        result.data = const_cast<char*>(text);
        result.length = platformInterface->stringLength(text);
    }
    return result;
}

void String::append(const char* text)
{
    const uint64_t addedLength = text != nullptr ? platformInterface->stringLength(text) : 0;
    const uint64_t newLength = length + addedLength;

    if (newLength >= capacity)
    {
        // With capacity 16, a new length of 16 leaves no room for the NUL and gives 32; a new
        // length of 40 gives 64.
        uint64_t newCapacity = capacity < 16 ? 16 : capacity;
        while (newLength >= newCapacity)
            newCapacity *= 2;

        auto* newData = new char[newCapacity];
        if (length != 0)
            platformInterface->copyMemory(newData, data, length);
        if (capacity != 0)
            delete[] data;
        data = newData;
        capacity = newCapacity;
    }

    if (addedLength != 0)
        platformInterface->copyMemory(data + length, text, addedLength);
    data[newLength] = '\0';
    length = newLength;
}

bool String::operator==(const String& other) const noexcept
{
    return length == other.length && platformInterface->stringCompare(c_str(), other.c_str()) == 0;
}

bool String::operator==(const char* other) const noexcept
{
    return platformInterface->stringCompare(c_str(), other != nullptr ? other : "") == 0;
}

size_t StringHash::operator()(const String& text) const noexcept
{
    // Widened without sign.
    return static_cast<size_t>(hashString(text.c_str()));
}

} // namespace Runtime
