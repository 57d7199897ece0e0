#pragma once

#include <cstdint>

/** The embedded file with this identifier (its file name with every "." replaced by "_"):
    returns its bytes and writes its size, or returns nullptr and writes 0. The identifier's hash
    narrows the search and its text decides, so a name that only shares the hash finds nothing.
    Reads constant data only: callable from any thread, allocates nothing. */
const char* findEmbeddedResource(const char* identifier, int& sizeInBytes) noexcept;

/** The hash the embedded files are keyed by: h = h * 31 + byte for each byte (taken as signed),
    from h = 0, wrapping. */
std::int32_t embeddedIdentifierHash(const char* identifier) noexcept;
