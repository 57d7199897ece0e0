#pragma once

// A VST3 host that knows nothing of the plug-in's framework, as most DAWs are: the SDK's module
// loader, the SDK's plain host application as the context (it offers no run loop, so a plug-in
// that needs one has to bring its own), and instances made, connected, prepared and called with
// silent blocks while the transport stands still. Free of JUCE, so that the only framework in the
// process is the plug-in's.

#include <public.sdk/source/vst/hosting/module.h>

#include <pluginterfaces/base/funknown.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qmvtool
{

// The .vst3 folder that holds `path` (the bundle itself, or a file inside it such as the library
// a build made); `path` itself where no folder does.
std::filesystem::path vst3BundleOf(const std::filesystem::path& path);

// One instance of a module's audio effect: its component and controller, connected, with a
// component handler of the host's that takes and drops what the controller tells it.
class Vst3Instance
{
public:
    ~Vst3Instance();
    Vst3Instance(const Vst3Instance&) = delete;
    Vst3Instance& operator=(const Vst3Instance&) = delete;

    // As a host prepares a track's plug-in: stereo in and out where the plug-in takes them, this
    // rate and largest block, the main buses active, active, processing. False, with `error`
    // saying why, where the plug-in refused a step.
    bool prepare(double rate, int maxBlock, std::string& error);

    // One block of `samples` silent samples (at most the prepared largest block) with no parameter
    // change and no event, the transport stopped: what a DAW sends while nothing plays. Allocates
    // nothing and makes no system call of its own.
    Steinberg::tresult processSilence(int samples);

private:
    friend class Vst3Module;
    struct Calls;
    Vst3Instance(VST3::Hosting::Module::Ptr module, Steinberg::FUnknown* context, const VST3::UID& effect,
                 std::string& error);
    bool made() const { return processor; }
    // Component and controller connected to each other (or parted), where both can be.
    void connect(bool connected);

    VST3::Hosting::Module::Ptr module; // stays loaded while the instance lives
    Steinberg::IPtr<Steinberg::Vst::IComponent> component;
    Steinberg::IPtr<Steinberg::Vst::IEditController> controller;
    Steinberg::FUnknownPtr<Steinberg::Vst::IAudioProcessor> processor;
    Steinberg::FUnknownPtr<Steinberg::Vst::IConnectionPoint> componentPoint;
    Steinberg::FUnknownPtr<Steinberg::Vst::IConnectionPoint> controllerPoint;
    std::unique_ptr<Calls> calls;           // what process calls are given, made once
    bool initialised[2] = { false, false }; // component, controller
    bool active = false;
    bool processing = false;
};

// The module of one VST3 bundle, loaded through the SDK's module loader; the instances made of
// it keep it loaded.
class Vst3Module
{
public:
    // Loads the module of the bundle that holds `path` (see vst3BundleOf); nullptr, with `error`
    // saying why, where it cannot be loaded or holds no audio effect.
    static std::unique_ptr<Vst3Module> load(const std::filesystem::path& path, std::string& error);
    ~Vst3Module();

    const std::filesystem::path& getBundle() const { return bundle; }
    // The name of the audio effect it makes.
    const std::string& getName() const { return name; }

    // A new instance, initialised and connected but not prepared; nullptr, with `error` saying
    // why, where the plug-in could not make one.
    std::unique_ptr<Vst3Instance> createInstance(std::string& error);

private:
    Vst3Module() = default;

    std::filesystem::path bundle;
    Steinberg::IPtr<Steinberg::FUnknown> context; // the SDK's host application
    VST3::Hosting::Module::Ptr module;
    VST3::UID effect;
    std::string name;
};

} // namespace qmvtool
