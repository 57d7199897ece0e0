#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

// Serving the embedded page files to the browser view. Reads constant data only; the MIME table
// is built once, safely against concurrent first use.

// The MIME type of a file extension (case-insensitive); empty for an extension outside the table.
const char* getMimeForExtension(const juce::String& extension);

// The whole stream, from position 0, as bytes.
std::vector<std::byte> streamToVector(juce::InputStream& stream);

// The resource path a request path stands for: what follows the first occurrence of the root
// prefix ("" when it does not occur), or the whole request without a prefix; "index.html" when empty.
juce::String resourcePathForRequest(const juce::String& rootPrefix, const juce::String& url);

struct EmbeddedFileAnswer
{
    std::vector<std::byte> data;
    juce::String mimeType;
};

// The embedded file a resource path names: its last path component, with "." turned into "_",
// is the identifier. Nothing for a file that is not embedded; logFailure then receives the
// "Failed to load resource " line.
std::optional<EmbeddedFileAnswer> serveEmbeddedFile(const juce::String& path,
                                                    const std::function<void(const juce::String&)>& logFailure);
