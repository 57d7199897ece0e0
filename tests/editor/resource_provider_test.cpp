/*
 * Checks how the page's embedded files are served: a request URL becomes a resource path, the last
 * part of that path selects the file, and the extension selects the MIME type. The expected bytes
 * are read from the source files listed in QMV_UI_FILES, so an embedded copy that differs from its
 * source fails. A lookup that finds nothing returns an empty optional and reports one line through
 * the callback. The helper functions for paths, MIME types and streams are also tested on their
 * own.
 */
#include "editor/EditorResources.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
// Compares file names without their folders and takes the first match, so two listed files with
// the same name could not be told apart. With no match it returns an empty File, which fails the
// caller's existsAsFile check.
juce::File fileOnDisk(const juce::String& name)
{
    for (const auto& path : juce::StringArray::fromTokens(QMV_UI_FILES, "|", ""))
        if (juce::File(path).getFileName() == name)
            return juce::File(path);
    return {};
}

// Collects the reported lines in failures. Without a list they are dropped, which suits tests that
// look only at the answer.
std::optional<EmbeddedFileAnswer> serve(const juce::String& path, juce::StringArray* failures = nullptr)
{
    return serveEmbeddedFile(path, [failures](const juce::String& line) {
        if (failures != nullptr)
            failures->add(line);
    });
}
} // namespace

// Every page file, requested as the page does, comes back byte for byte with its MIME type.
TEST(ResourceProvider, ServesEveryPageFileWithItsMimeType)
{
    struct Case
    {
        const char* request;
        const char* file;
        const char* mime;
    };
    const Case cases[] = {
        { "index.html", "index.html", "text/html" },
        { "css/style.css", "style.css", "text/css" },
        { "js/main.js", "main.js", "text/javascript" },
        { "js/juce/index.js", "index.js", "text/javascript" },
        { "js/juce/check_native_interop.js", "check_native_interop.js", "text/javascript" },
        { "package.json", "package.json", "application/json" },
        { "img/button_on.png", "button_on.png", "image/png" },
        { "img/bypass_demo.png", "bypass_demo.png", "image/png" },
        { "img/bypass_on_demo.png", "bypass_on_demo.png", "image/png" },
        { "img/bypass_on.png", "bypass_on.png", "image/png" },
        { "img/bypass.png", "bypass.png", "image/png" },
        { "img/contour.png", "contour.png", "image/png" },
        { "img/led_on.png", "led_on.png", "image/png" },
        { "img/led.png", "led.png", "image/png" },
        { "img/logo.png", "logo.png", "image/png" },
        { "img/noise.jpg", "noise.jpg", "image/jpeg" },
        { "img/sphere.png", "sphere.png", "image/png" },
        { "img/stainless_steel.jpg", "stainless_steel.jpg", "image/jpeg" },
        { "font/coolvetica.woff", "coolvetica.woff", "font/woff" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.request);
        const auto source = fileOnDisk(c.file);
        // ASSERT leaves the whole test, so the rows after a missing source file are not run.
        ASSERT_TRUE(source.existsAsFile());
        juce::MemoryBlock expected;
        ASSERT_TRUE(source.loadFileAsData(expected));

        juce::StringArray failures;
        const auto answer = serve(c.request, &failures);
        ASSERT_TRUE(answer.has_value());
        EXPECT_TRUE(failures.isEmpty());
        EXPECT_EQ(answer->mimeType, c.mime);
        // The sizes must agree before memcmp runs, or it could read past the end of the shorter
        // buffer.
        ASSERT_EQ(answer->data.size(), expected.getSize());
        EXPECT_EQ(std::memcmp(answer->data.data(), expected.getData(), expected.getSize()), 0);
    }
}

// The page's font is a WOFF file (signature "wOFF", its header's length the file's length) that
// wraps a whole OpenType font.
TEST(ResourceProvider, FontIsAWoffFile)
{
    const auto answer = serve("font/coolvetica.woff");
    ASSERT_TRUE(answer.has_value());
    // A WOFF header is 44 bytes long, so this check keeps the fixed offsets read below inside the
    // data.
    ASSERT_GT(answer->data.size(), 44u);
    const auto* bytes = reinterpret_cast<const unsigned char*>(answer->data.data());
    // WOFF stores its numbers with the highest byte first. Building them byte by byte gives the
    // same result on any machine and needs no alignment: 00 01 00 00 becomes 0x00010000. Each byte
    // is widened before the shift, so shifting by 24 cannot overflow a signed int.
    const auto bigEndian32 = [bytes](size_t at) {
        return (uint32_t(bytes[at]) << 24) | (uint32_t(bytes[at + 1]) << 16) | (uint32_t(bytes[at + 2]) << 8)
               | uint32_t(bytes[at + 3]);
    };
    EXPECT_EQ(std::memcmp(bytes, "wOFF", 4), 0);
    EXPECT_EQ(bigEndian32(8), answer->data.size());
    const auto flavour = bigEndian32(4);
    EXPECT_TRUE(flavour == 0x4F54544Fu || flavour == 0x00010000u) << "OpenType (CFF) or TrueType outlines";
    // The table count is a 16-bit field, so it is put together from two bytes and not read with
    // bigEndian32.
    const auto numTables = (uint32_t(bytes[12]) << 8) | bytes[13];
    EXPECT_GE(numTables, 9u) << "a whole font: cmap, head, hhea, hmtx, maxp, name, OS/2, post and outlines";
}

TEST(ResourceProvider, OnlyTheLastPathComponentCounts)
{
    // The folders are ignored even when they do not exist, so page files in different folders need
    // different names.
    const auto a = serve("css/style.css");
    const auto b = serve("style.css");
    const auto c = serve("any/where/else/style.css");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->data, b->data);
    EXPECT_EQ(a->data, c->data);
}

// A name without "." is found through its identifier but has no extension to type it.
TEST(ResourceProvider, IdentifierFormHasNoMimeType)
{
    const auto answer = serve("style_css");
    ASSERT_TRUE(answer.has_value());
    // A missing type is not a failure: the file is still served, with an empty string as its type.
    EXPECT_EQ(answer->mimeType, "");
}

TEST(ResourceProvider, UnknownFileIsNotFoundAndLogged)
{
    for (const juce::String path : { "img/title.png", "nothing.html", "hrtf_22050.bino", "" })
    {
        SCOPED_TRACE(path);
        juce::StringArray failures;
        EXPECT_FALSE(serve(path, &failures).has_value());
        // The line repeats the path as requested, folders included. For the empty path it ends in
        // the space after "resource".
        EXPECT_EQ(failures, juce::StringArray("Failed to load resource " + path));
    }
}

TEST(ResourceProvider, RequestPathToResourcePath)
{
    struct Case
    {
        const char* prefix;
        const char* url;
        const char* path;
    };
    // The prefix is removed from the front of the URL. If nothing is left, or the URL lacks the
    // prefix as "no-slash" does, the answer is index.html. An empty prefix removes nothing, so
    // "/css/style.css" keeps its leading slash.
    const Case cases[] = {
        { "/", "/", "index.html" },
        { "/", "", "index.html" },
        { "/", "/css/style.css", "css/style.css" },
        { "/", "/level.json", "level.json" },
        { "/", "no-slash", "index.html" },
        { "", "/css/style.css", "/css/style.css" },
        { "", "", "index.html" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(resourcePathForRequest(c.prefix, c.url), c.path) << c.prefix << " " << c.url;
}

TEST(ResourceProvider, MimeTable)
{
    // Extensions come without the dot and match in any case. An unknown or empty one gives an
    // empty string, not a null pointer.
    const std::pair<const char*, const char*> cases[] = {
        { "htm", "text/html" },
        { "html", "text/html" },
        { "HTML", "text/html" },
        { "txt", "text/plain" },
        { "jpg", "image/jpeg" },
        { "JPEG", "image/jpeg" },
        { "svg", "image/svg+xml" },
        { "ico", "image/vnd.microsoft.icon" },
        { "json", "application/json" },
        { "png", "image/png" },
        { "css", "text/css" },
        { "map", "application/json" },
        { "js", "text/javascript" },
        { "woff2", "font/woff2" },
        { "woff", "font/woff" },
        { "WOFF", "font/woff" },
        { "", "" },
        { "exe", "" },
    };
    // Both sides are C strings, so STREQ is needed to compare the characters; EXPECT_EQ would
    // compare the pointers.
    for (const auto& [extension, mime] : cases)
        EXPECT_STREQ(getMimeForExtension(extension), mime) << extension;
}

TEST(ResourceProvider, StreamToVectorReadsFromTheStart)
{
    const char bytes[] = "0123456789";
    // The length of 10 leaves out the terminating zero. The false makes the stream refer to the
    // array instead of copying it, so the array must outlive the stream.
    juce::MemoryInputStream stream(bytes, 10, false);
    // Moves away from the start on purpose: reading from here would give 3 bytes, not the 10
    // expected below.
    stream.setPosition(7);
    const auto data = streamToVector(stream);
    ASSERT_EQ(data.size(), 10u);
    EXPECT_EQ(std::memcmp(data.data(), bytes, 10), 0);
}
