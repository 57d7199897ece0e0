#include "resources/EmbeddedResources.h"

#include "QmvEmbeddedData.h"

#include <array>
#include <cstring>

namespace
{
using HashTable = std::array<std::int32_t, static_cast<std::size_t>(QmvEmbedded::namedResourceListSize)>;

// Built once, on first use (thread-safe initialisation of a local static); no allocation.
const HashTable& identifierHashes() noexcept
{
    static const HashTable hashes = [] {
        HashTable table {};
        for (std::size_t i = 0; i < table.size(); ++i)
            table[i] = embeddedIdentifierHash(QmvEmbedded::namedResourceList[i]);
        return table;
    }();
    return hashes;
}
} // namespace

std::int32_t embeddedIdentifierHash(const char* identifier) noexcept
{
    std::uint32_t hash = 0;
    for (; *identifier != '\0'; ++identifier)
        hash =
            hash * 31u + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(*identifier)));
    return static_cast<std::int32_t>(hash);
}

const char* findEmbeddedResource(const char* identifier, int& sizeInBytes) noexcept
{
    sizeInBytes = 0;
    if (identifier == nullptr || *identifier == '\0')
        return nullptr;

    const auto hash = embeddedIdentifierHash(identifier);
    const auto& hashes = identifierHashes();
    for (std::size_t i = 0; i < hashes.size(); ++i)
    {
        // The generated lookup compares hashes only; a colliding name must not be served this file.
        const char* name = QmvEmbedded::namedResourceList[i];
        if (hashes[i] == hash && std::strcmp(name, identifier) == 0)
            return QmvEmbedded::getNamedResource(name, sizeInBytes);
    }
    return nullptr;
}
