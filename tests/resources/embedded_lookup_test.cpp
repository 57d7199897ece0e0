// Looking up embedded files by identifier.
#include "resources/EmbeddedResources.h"

#include "QmvEmbeddedData.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>

namespace
{
// Starting at the highest byte makes the result independent of the host's byte order, and reading
// single bytes needs no alignment. The unsigned char cast stops sign extension: 65160 is stored as
// 88 fe 00 00, and a signed 0x88 would set all the upper bits and give -120.
std::int32_t littleEndianInt(const char* bytes)
{
    std::uint32_t word = 0;
    for (int k = 3; k >= 0; --k)
        word = (word << 8) | static_cast<unsigned char>(bytes[k]);
    return static_cast<std::int32_t>(word);
}

TEST(EmbeddedLookup, FindsEveryHrirSetWithItsDeclaredSize)
{
    for (const char* rate : { "44100", "48000", "88200", "96000", "192000" })
    {
        const std::string identifier = std::string("hrtf_") + rate + "_bino";
        // Starts at a value no lookup should leave behind, so a size that was never written fails
        // the comparison below.
        int size = -1;
        const char* data = findEmbeddedResource(identifier.c_str(), size);
        // Must be fatal, since the header reads below dereference data.
        ASSERT_NE(data, nullptr) << identifier;
        // 16-byte header, M directions, M x L samples per ear, 65160 table entries, flag word.
        const auto m = static_cast<std::int64_t>(littleEndianInt(data + 4));
        // Both counts are 64-bit so that the size formula cannot overflow int. For M = 20 and L =
        // 512 it gives 16 + 160 + 81920 + 260640 + 4 = 342740.
        const auto l = static_cast<std::int64_t>(littleEndianInt(data + 8));
        EXPECT_EQ(size, 16 + 8 * m + 8 * m * l + 4 * 65160 + 4) << identifier;
        EXPECT_EQ(littleEndianInt(data + 12), 65160);
    }
}

TEST(EmbeddedLookup, UnknownEmptyAndNullIdentifiersFindNothing)
{
    // The second entry has a dot where the real identifier has an underscore. The cast gives the
    // null entry the same type as the others, which the braced list needs.
    for (const char* identifier : { "hrtf_22050_bino", "hrtf_44100.bino", "", static_cast<const char*>(nullptr) })
    {
        // Not 0, so the check below proves that a failed lookup resets the size itself.
        int size = -1;
        EXPECT_EQ(findEmbeddedResource(identifier, size), nullptr);
        EXPECT_EQ(size, 0);
    }
}

TEST(EmbeddedLookup, HashesIdentifiersWithSignedBytes)
{
    EXPECT_EQ(embeddedIdentifierHash("index_html"), 746801912);
    EXPECT_EQ(embeddedIdentifierHash("package_json"), -1877267135);
    // With unsigned bytes this would be 195 * 31 + 169 = 6214 instead of -1978.
    EXPECT_EQ(embeddedIdentifierHash("\xc3\xa9"), -61 * 31 - 87); // bytes 0xc3, 0xa9 count as -61, -87
    EXPECT_EQ(embeddedIdentifierHash("index_htnM"), embeddedIdentifierHash("index_html"));
}

TEST(EmbeddedLookup, ANameSharingOnlyTheHashFindsNothing)
{
    // h = h * 31 + c: "no" gives 110 * 31 + 111 = 3521 and "oP" gives 111 * 31 + 80 = 3521, so these
    // hash like the real identifiers ("ml" and "nM" likewise: 3487).
    for (const char* impostor : { "hrtf_44100_bioP", "hrtf_192000_bioP", "index_htnM" })
    {
        int size = -1;
        EXPECT_EQ(findEmbeddedResource(impostor, size), nullptr) << impostor;
        EXPECT_EQ(size, 0);
    }
    // The generated lookup compares hashes only and would serve the set.
    EXPECT_EQ(embeddedIdentifierHash("hrtf_44100_bioP"), embeddedIdentifierHash("hrtf_44100_bino"));
    int generatedSize = 0;
    EXPECT_NE(QmvEmbedded::getNamedResource("hrtf_44100_bioP", generatedSize), nullptr);
}

TEST(EmbeddedLookup, IdentifiersAreDistinctAndMatchTheGeneratedTable)
{
    std::set<std::string> identifiers;
    for (int i = 0; i < QmvEmbedded::namedResourceListSize; ++i)
    {
        const std::string identifier = QmvEmbedded::namedResourceList[i];
        // Both arrays share one index, so the file name at i must yield the identifier at i once
        // its dots become underscores.
        std::string expected = QmvEmbedded::originalFilenames[i];
        for (auto& c : expected)
            if (c == '.')
                c = '_';
        EXPECT_EQ(identifier, expected);
        // insert reports false in second for an identifier already seen.
        EXPECT_TRUE(identifiers.insert(identifier).second);

        int size = 0, generatedSize = 0;
        // Compares addresses, not contents: both lookups must return the same embedded bytes.
        EXPECT_EQ(findEmbeddedResource(identifier.c_str(), size),
                  QmvEmbedded::getNamedResource(identifier.c_str(), generatedSize));
        EXPECT_EQ(size, generatedSize);
    }
}
} // namespace
