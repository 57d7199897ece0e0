/*
 * Turns a browser request into the bytes and MIME type of a file compiled into the program. A
 * request path is first reduced to a resource path, which is then mapped to an identifier and
 * looked up; the bytes found are copied out through a stream. Nothing here keeps state between
 * calls except the constant MIME table.
 */
#include "editor/EditorResources.h"

#include "resources/EmbeddedResources.h"

#include <unordered_map>

const char* getMimeForExtension(const juce::String& extension)
{
    static const std::unordered_map<juce::String, const char*> table {
        { "htm", "text/html" },
        { "html", "text/html" },
        { "txt", "text/plain" },
        { "jpg", "image/jpeg" },
        { "jpeg", "image/jpeg" },
        { "svg", "image/svg+xml" },
        { "ico", "image/vnd.microsoft.icon" },
        { "json", "application/json" },
        { "png", "image/png" },
        { "css", "text/css" },
        { "map", "application/json" },
        { "js", "text/javascript" },
        { "woff", "font/woff" },
        { "woff2", "font/woff2" },
    };

    // The table's keys are lower case and have no dot, so "PNG" matches but ".png" does not.
    const auto found = table.find(extension.toLowerCase());
    return found != table.end() ? found->second : "";
}

std::vector<std::byte> streamToVector(juce::InputStream& stream)
{
    const auto total = stream.getTotalLength();
    // A stream that reports an unknown length (-1) gives an empty result, and the loop below never
    // runs.
    std::vector<std::byte> result(total > 0 ? static_cast<size_t>(total) : 0);
    stream.setPosition(0);

    // One read takes an int count, so larger streams are read in pieces that fit one.
    constexpr juce::int64 largestRead = 0x70000000;
    size_t done = 0;
    while (done < result.size())
    {
        const auto wanted = static_cast<int>(std::min<juce::int64>(largestRead, (juce::int64)(result.size() - done)));
        const auto got = stream.read(result.data() + done, wanted);
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    return result;
}

juce::String resourcePathForRequest(const juce::String& rootPrefix, const juce::String& url)
{
    juce::String path = url;
    if (rootPrefix.isNotEmpty())
    {
        const auto at = url.indexOf(rootPrefix);
        // With the prefix "/", "/js/app.js" becomes "js/app.js": later occurrences stay in the
        // path.
        path = at < 0 ? juce::String() : url.substring(at + rootPrefix.length());
    }
    return path.isEmpty() ? juce::String("index.html") : path;
}

std::optional<EmbeddedFileAnswer> serveEmbeddedFile(const juce::String& path,
                                                    const std::function<void(const juce::String&)>& logFailure)
{
    // Folders are dropped: "js/app.min.js" is looked up as "app_min_js", so files of the same name
    // in different folders share one identifier.
    const auto name = path.fromLastOccurrenceOf("/", false, false);
    const auto identifier = name.replaceCharacter('.', '_');

    int size = 0;
    const char* bytes = findEmbeddedResource(identifier.toRawUTF8(), size);
    if (bytes == nullptr || size <= 0)
    {
        if (logFailure)
            logFailure("Failed to load resource " + path);
        return std::nullopt;
    }

    // The stream reads the embedded bytes in place (false: no copy of its own); streamToVector
    // makes the answer's copy.
    juce::MemoryInputStream stream(bytes, static_cast<size_t>(size), false);
    // The whole path counts as the extension when it has no ".".
    const auto extension = path.containsChar('.') ? path.fromLastOccurrenceOf(".", false, false) : path;
    return EmbeddedFileAnswer { streamToVector(stream), getMimeForExtension(extension) };
}
