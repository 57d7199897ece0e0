#pragma once

// What the host-side tools share: finding a VST3 bundle, and loading and preparing instances of
// its plug-in through the framework's hosting, as a JUCE-based host does. Message thread only (the
// framework's hosting asks for it).

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <vector>

namespace qmvtool
{

// What a host that makes instances is given, as the tools read it from their command lines.
struct HostSettings
{
    juce::File plugin; // the bundle, or a file inside it
    double rate = 48000.0;
    int maxBlock = 512;
    int instances = 1;
};

// Reads one "--plugin PATH" (from the working folder), "--rate HZ" (above 0), "--block N" or
// "--instances N" (whole numbers above 0) into `settings`; false where `option` is none of these or
// `value` does not fit it.
bool readHostSetting(HostSettings& settings, const juce::String& option, const juce::String& value);

// The .vst3 folder that holds `path` (the bundle itself, or a file inside it such as the module
// the build made); `path` itself where no folder does.
juce::File bundleOf(const juce::File& path);

// The plug-in of one VST3 bundle (its first plug-in type), and the instances made of it.
class HostedPlugin
{
public:
    // Looks for the plug-in in the bundle that holds `path` (see bundleOf).
    explicit HostedPlugin(const juce::File& path);

    // False, with getError saying why, where the bundle holds no VST3 plug-in.
    bool isFound() const { return !types.isEmpty(); }
    // Why the plug-in was not found, or why the last instance could not be made.
    const juce::String& getError() const { return error; }
    const juce::File& getBundle() const { return bundle; }
    // Only where the plug-in was found.
    const juce::PluginDescription& getDescription() const { return *types[0]; }

    // A new instance told this rate and largest block, not yet prepared; nullptr, with getError
    // saying why, where the plug-in was not found or the framework could not make one.
    std::unique_ptr<juce::AudioPluginInstance> createInstance(double rate, int maxBlock);

    // `count` new instances, each prepared as a host that is not playing prepares it; none, with
    // getError saying why, where one could not be made.
    std::vector<std::unique_ptr<juce::AudioPluginInstance>> createPreparedInstances(int count, double rate,
                                                                                    int maxBlock);

private:
    juce::File bundle;
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    juce::String error;
};

} // namespace qmvtool
