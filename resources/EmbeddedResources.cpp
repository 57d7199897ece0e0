#include "resources/EmbeddedResources.h"

#include "QmvEmbeddedData.h"

#include <cstdint>
#include <cstring>

namespace
{
// h = h * 31 + byte, bytes taken as signed: the hash the generated tables are keyed by.
std::uint32_t identifierHash(const char* text) noexcept
{
    std::uint32_t hash = 0;
    for (; *text != '\0'; ++text)
        hash = hash * 31u + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(*text)));
    return hash;
}
} // namespace

const char* findEmbeddedResource(const char* identifier, int& sizeInBytes) noexcept
{
    sizeInBytes = 0;
    if (identifier == nullptr || *identifier == '\0')
        return nullptr;

    const auto hash = identifierHash(identifier);
    for (int i = 0; i < QmvEmbedded::namedResourceListSize; ++i)
    {
        const char* name = QmvEmbedded::namedResourceList[i];
        if (identifierHash(name) == hash && std::strcmp(name, identifier) == 0)
            return QmvEmbedded::getNamedResource(name, sizeInBytes);
    }
    return nullptr;
}
