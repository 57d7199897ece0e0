// The plug-in's processor in a module of its own, which a test loads and unloads as a host does:
// the entry starts the framework and a processor with its usage event and a version check under
// way; the exit destroys both, as a host's last release and the module's exit entry point do.

#include "editor/OnlineServices.h"
#include "plugin/CustomAudioProcessor.h"

#include <memory>

namespace
{
std::unique_ptr<juce::ScopedJuceInitialiser_GUI> framework;
std::unique_ptr<CustomAudioProcessor> processor;
} // namespace

extern "C" void servicesModuleEntry()
{
    framework = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    processor.reset(static_cast<CustomAudioProcessor*>(createDefaultProcessor()));
    // What a processor built with the usage statistic sends, and what the editor's page asks for.
    juce::DynamicObject::Ptr params(new juce::DynamicObject());
    params->setProperty("ov_type", "load");
    processor->backend->sendStat("G-TEST", "secret", params);
    processor->backend->checkForUpdate();
}

extern "C" void servicesModuleExit()
{
    processor.reset();
    framework.reset();
}

extern "C" const char* servicesModuleRequestThreadName()
{
    return OV::Backend::requestThreadName;
}
