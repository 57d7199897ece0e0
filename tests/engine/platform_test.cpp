/*
 * Checks the platform object that the engine calls for memory, text, number formatting, errors and
 * messages, along with the string hash and the logger. Most tests call through the global pointer,
 * as other code does, and compare with exact values. Some also cover timing: the pointer must work
 * during static initialisation, and the hash must work in constant expressions.
 */
#include "engine/Platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace
{

// Runs during static initialisation, in whatever order the linker chose.
const uint64_t lengthSeenAtLoad = platformInterface->stringLength("load");

struct HashCase
{
    const char* text;
    uint32_t expected;
};

TEST(HashString, MatchesHandComputedTable)
{
    // 0xE9 counts as -23: 0 * 65599 - 23 wraps to 2^32 - 23.
    const char accented[] = { static_cast<char>(0xE9), '\0' };
    // "aé": 97 * 65599 - 23.
    const char letterThenAccented[] = { 'a', static_cast<char>(0xE9), '\0' };

    // Each step multiplies the hash by 65599 and adds the next character as a signed value, modulo
    // 2^32. For "ab" that is 97 * 65599 + 98 = 6363201, listed both as a formula and as a plain
    // number.
    const HashCase cases[] = {
        { "", 0u },
        { "a", 97u },
        { "ab", 97u * 65599u + 98u },
        { "ab", 6363201u },
        { "bypass", 0x22e871c8u },
        { "SPHERE", 0xa2782fadu },
        { "CONTOUR", 0x026bbd3au },
        { accented, 4294967273u },
        { letterThenAccented, 6363103u - 23u },
    };
    for (const auto& testCase : cases)
    {
        EXPECT_EQ(hashString(testCase.text), testCase.expected) << "text length " << std::strlen(testCase.text);
        // The global name and the one in Runtime must agree, so callers may use either.
        EXPECT_EQ(Runtime::hashString(testCase.text), testCase.expected);
    }
}

TEST(HashString, IsUsableAtCompileTime)
{
    static_assert(hashString("a") == 97u, "constant-evaluated hash");
    switch (hashString("bypass"))
    {
        // A case label has to be a constant expression, so this would not compile if the hash
        // could only run at run time.
        case hashString("bypass"):
            SUCCEED();
            break;
        default:
            FAIL();
    }
}

TEST(Platform, IsSetBeforeAnyUse)
{
    ASSERT_NE(platformInterface, nullptr);
    EXPECT_EQ(platformInterface, &Runtime::getStdLibPlatform());
    // Four is the length of "load": the call made during static initialisation already reached a
    // working platform.
    EXPECT_EQ(lengthSeenAtLoad, 4u);
}

struct CompareCase
{
    const char* a;
    const char* b;
    int expected;
};

TEST(Platform, StringCompareIsByUnsignedBytes)
{
    const char accented[] = { static_cast<char>(0xE9), '\0' };
    // The byte 0xE9 is 233 unsigned, above 'z' (122) and '~' (126); read as signed it would be -23
    // and both results would flip. Results are exactly -1, 0 or 1, and a prefix sorts before the
    // longer text.
    const CompareCase cases[] = {
        { "", "", 0 },       { "abc", "abc", 0 }, { "abc", "abd", -1 }, { "abd", "abc", 1 },
        { "ab", "abc", -1 }, { "abc", "ab", 1 },  { accented, "z", 1 }, { "~", accented, -1 },
    };
    for (const auto& testCase : cases)
        EXPECT_EQ(platformInterface->stringCompare(testCase.a, testCase.b), testCase.expected)
            << '"' << testCase.a << "\" vs \"" << testCase.b << '"';
}

TEST(Platform, ReallocateToZeroFreesAndReturnsNull)
{
    EXPECT_EQ(platformInterface->reallocateMemory(nullptr, 0), nullptr);

    void* block = platformInterface->allocateMemory(32);
    ASSERT_NE(block, nullptr);
    // Under ASan a leak or double free here would be reported.
    EXPECT_EQ(platformInterface->reallocateMemory(block, 0), nullptr);

    // Resizing a null pointer acts as a plain allocation.
    auto* grown = static_cast<unsigned char*>(platformInterface->reallocateMemory(nullptr, 8));
    ASSERT_NE(grown, nullptr);
    platformInterface->setMemory(grown, 0xAB, 8);
    grown = static_cast<unsigned char*>(platformInterface->reallocateMemory(grown, 64));
    ASSERT_NE(grown, nullptr);
    // Index 7 is the last byte of the old block, so its value shows that the contents were carried
    // over in full.
    EXPECT_EQ(grown[7], 0xAB);
    platformInterface->freeMemory(grown);
}

TEST(Platform, ZeroedAllocationCopyAndMove)
{
    auto* zeroed = static_cast<unsigned char*>(platformInterface->allocateZeroedMemory(4, 4));
    ASSERT_NE(zeroed, nullptr);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(zeroed[i], 0);
    platformInterface->freeMemory(zeroed);

    char text[] = "abcdef";
    // "abcd" moves one place to the right over "bcde", giving "aabcdf". A simple forward copy
    // would read bytes it had just overwritten and give "aaaaaf".
    platformInterface->moveMemory(text + 1, text, 4); // overlapping
    EXPECT_STREQ(text, "aabcdf");

    char copy[8] = {};
    EXPECT_EQ(platformInterface->stringCopy(copy, "xyz"), copy);
    EXPECT_STREQ(copy, "xyz");
    EXPECT_EQ(platformInterface->stringLength("xyz"), 3u);
}

TEST(Platform, FormatsNumbersWithStandardFormats)
{
    char buffer[64];
    EXPECT_EQ(platformInterface->formatNumber(buffer, sizeof(buffer), 18446744073709551615ull), 20);
    EXPECT_STREQ(buffer, "18446744073709551615");
    // The type of the argument picks the overload: the literals below go through long long,
    // unsigned int, int and double in turn.
    platformInterface->formatNumber(buffer, sizeof(buffer), -5ll);
    EXPECT_STREQ(buffer, "-5");
    platformInterface->formatNumber(buffer, sizeof(buffer), 7u);
    EXPECT_STREQ(buffer, "7");
    platformInterface->formatNumber(buffer, sizeof(buffer), -7);
    EXPECT_STREQ(buffer, "-7");
    platformInterface->formatNumber(buffer, sizeof(buffer), 1.5);
    EXPECT_STREQ(buffer, "1.500000");
    // A short buffer truncates but reports the full length.
    char shortBuffer[3];
    // Three bytes hold two digits and the terminator, while the returned 5 tells a caller how much
    // room the number needed.
    EXPECT_EQ(platformInterface->formatNumber(shortBuffer, sizeof(shortBuffer), 12345), 5);
    EXPECT_STREQ(shortBuffer, "12");
}

TEST(Platform, ErrorsThrowTheNamedTypes)
{
    EXPECT_THROW(platformInterface->reportError(0, "zero"), std::out_of_range);
    try
    {
        platformInterface->reportError(1, "one");
        FAIL();
    }
    catch (const std::out_of_range&)
    {
        // std::out_of_range is not derived from std::runtime_error, so the two handlers do not
        // overlap; this one only gives a wrong type a clear message.
        FAIL() << "type 1 is not an out-of-range error";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ(error.what(), "one");
    }
    EXPECT_NO_THROW(platformInterface->assertTrue(true, "fine"));
    EXPECT_THROW(platformInterface->assertTrue(false, "_dataRef must be non null"), std::runtime_error);
}

TEST(Platform, MessagesGoToStandardOutputWithALineEnd)
{
    // Capturing has to start before the first print. Both kinds of message are expected in it, in
    // call order, so error messages also go to standard output.
    testing::internal::CaptureStdout();
    platformInterface->printMessage("hello");
    platformInterface->printErrorMessage("oops");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "hello\noops\n");
}

struct LogCase
{
    Runtime::LogLevel level;
    const char* expected;
};

TEST(Logger, DefaultCallbackPrintsLevelTabMessageAndAnEmptyLine)
{
    const LogCase cases[] = {
        { Runtime::LogLevel::Info, "[INFO]\tstarted\n\n" },
        { Runtime::LogLevel::Warning, "[WARNING]\tstarted\n\n" },
        { Runtime::LogLevel::Error, "[ERROR]\tstarted\n\n" },
    };
    for (const auto& testCase : cases)
    {
        testing::internal::CaptureStdout();
        Runtime::Logger::getInstance().logMessage(testCase.level, "started");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), testCase.expected);
    }
}

TEST(Logger, PassesLevelAndMessageToItsCallbackUnchanged)
{
    // Static, so the callback can write to them without capturing anything.
    static Runtime::LogLevel seenLevel;
    static std::string seenMessage;
    // A logger of its own, so the shared instance keeps its default callback for other tests.
    Runtime::Logger logger;
    logger.setLogCallback([](Runtime::LogLevel level, const char* message) {
        seenLevel = level;
        seenMessage = message;
    });
    logger.logMessage(Runtime::LogLevel::Warning, "x\ty");
    EXPECT_EQ(seenLevel, Runtime::LogLevel::Warning);
    EXPECT_EQ(seenMessage, "x\ty");
}

} // namespace
