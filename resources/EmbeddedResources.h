#pragma once

/** The embedded file with this identifier (its file name with every "." replaced by "_"):
    returns its bytes and writes its size, or returns nullptr and writes 0. The identifier's hash
    narrows the search and its text decides, so a name that only shares the hash finds nothing.
    Reads constant data only: callable from any thread, allocates nothing. */
const char* findEmbeddedResource(const char* identifier, int& sizeInBytes) noexcept;
