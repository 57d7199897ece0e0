/*
 * Reads hosting settings, resolves a path to its enclosing .vst3 folder and makes plug-in
 * instances through JUCE. The constructor scans the bundle and keeps the descriptions found;
 * createInstance loads the first of them, and createPreparedInstances repeats that and prepares
 * each result. Failures come back as an empty list or a null pointer, with the text kept in the
 * error member.
 */
#include "HostedPlugin.h"

namespace qmvtool
{

bool readHostSetting(HostSettings& settings, const juce::String& option, const juce::String& value)
{
    if (option == "--plugin")
        settings.plugin = juce::File::getCurrentWorkingDirectory().getChildFile(value);
    else if (option == "--rate" && value.getDoubleValue() > 0.0)
        settings.rate = value.getDoubleValue();
    else if (option == "--block" && value.getIntValue() > 0)
        settings.maxBlock = value.getIntValue();
    else if (option == "--instances" && value.getIntValue() > 0)
        settings.instances = value.getIntValue();
    else
        return false;
    return true;
}

juce::File bundleOf(const juce::File& path)
{
    // A root folder is its own parent, which ends the walk. A plain file that merely has the
    // extension is passed over.
    for (auto f = path; f != f.getParentDirectory(); f = f.getParentDirectory())
        if (f.hasFileExtension(".vst3") && f.isDirectory())
            return f;
    return path;
}

HostedPlugin::HostedPlugin(const juce::File& path) : bundle(bundleOf(path))
{
    format.findAllTypesForFile(types, bundle.getFullPathName());
    if (types.isEmpty())
        error = "no VST3 plug-in in " + bundle.getFullPathName();
}

std::unique_ptr<juce::AudioPluginInstance> HostedPlugin::createInstance(double rate, int maxBlock)
{
    if (!isFound())
        return nullptr;
    juce::String message;
    auto instance = format.createInstanceFromDescription(*types[0], rate, maxBlock, message);
    if (instance == nullptr)
        error = "cannot load the plug-in: " + message;
    return instance;
}

std::vector<std::unique_ptr<juce::AudioPluginInstance>> HostedPlugin::createPreparedInstances(int count, double rate,
                                                                                              int maxBlock)
{
    std::vector<std::unique_ptr<juce::AudioPluginInstance>> instances;
    for (int i = 0; i < count; ++i)
    {
        auto instance = createInstance(rate, maxBlock);
        // All or nothing: the instances made so far are destroyed on return.
        if (instance == nullptr)
            return {};
        // Sets what getSampleRate and getBlockSize report before prepareToPlay runs, so that the
        // two agree.
        instance->setRateAndBufferSizeDetails(rate, maxBlock);
        instance->prepareToPlay(rate, maxBlock);
        instances.push_back(std::move(instance));
    }
    return instances;
}

} // namespace qmvtool
