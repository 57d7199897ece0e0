/*
 * Builds the plug-in's processor from data embedded in the library. Static initialisers parse the
 * description and presets and register the resource lookup, so the factory functions need no file
 * access of their own. Each factory call constructs a processor from that data and starts its
 * worker thread.
 */
#include "plugin/CustomAudioProcessor.h"

#include "binaural/BinauralRenderer.h"
#include "resources/EmbeddedResources.h"

#include <iostream>

namespace
{

nlohmann::json parseEmbedded(const char* identifier)
{
    int size = 0;
    const char* data = findEmbeddedResource(identifier, size);
    if (data == nullptr)
    {
        std::cerr << "Failed to load resource " << identifier << std::endl;
        // A missing resource yields a JSON null.
        return {};
    }
    return nlohmann::json::parse(data, data + size);
}

// Parsed once while the library is loaded; every processor gets copies.
const nlohmann::json embeddedPatcherDescription = parseEmbedded("patcher_description_json");
const nlohmann::json embeddedPresets = parseEmbedded("patcher_presets_json");

// The renderer finds its HRIR sets among the embedded files.
const bool hrirLookupInstalled = [] {
    // The constant exists only so that its initialiser makes this call during loading.
    setHrirResourceLookup(&findEmbeddedResource);
    return true;
}();

} // namespace

juce::AudioProcessor* createDefaultProcessor()
{
    const nlohmann::json description = embeddedPatcherDescription;
    const nlohmann::json presets = embeddedPresets;
    const Runtime::BinaryDataImpl data;
    auto* processor = new CustomAudioProcessor(description, presets, data);
    // Started only once the constructor has finished, so the worker cannot meet a half-built
    // object; the destructor stops it.
    processor->startWorkerThread();
    return processor;
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return createDefaultProcessor();
}
