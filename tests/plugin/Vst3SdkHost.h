// The built VST3 driven through its own interfaces, as a VST3 host (and Steinberg's validator)
// drives it: the SDK's module loader, the plug-in's component and controller, process calls with
// parameter changes, states in the SDK's memory stream.
#pragma once

#include <public.sdk/source/common/memorystream.h>
#include <public.sdk/source/vst/hosting/hostclasses.h>
#include <public.sdk/source/vst/hosting/module.h>

#include <pluginterfaces/base/funknown.h>
#include <pluginterfaces/gui/iplugview.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>

#include <string>
#include <utility>
#include <vector>

namespace qmvvst3
{

using Steinberg::tresult;
using Steinberg::Vst::ParamID;
using Steinberg::Vst::ParamValue;

// One value for one parameter at a block's first sample.
struct ParameterChange
{
    ParamID id;
    ParamValue value;
};

// A Linux host's context: the SDK's plain host application, with the host's run loop beside it.
class ContextWithRunLoop : public Steinberg::Vst::HostApplication
{
public:
    explicit ContextWithRunLoop(Steinberg::Linux::IRunLoop& loop) : runLoop(loop) {}
    tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** object) override;

private:
    Steinberg::Linux::IRunLoop& runLoop;
};

// What a host's editor frame answers to: the frame itself, and the host's run loop where it
// offers one (runLoop not null).
tresult queryFrame(Steinberg::IPlugFrame& frame, Steinberg::Linux::IRunLoop* runLoop, const Steinberg::TUID iid,
                   void** object);

// The text of a parameter's title.
std::string titleOf(const Steinberg::Vst::ParameterInfo& info);

// The plug-in's component and controller, made, initialised, connected, set up for 48 kHz and
// blocks of up to 512 samples, and activated as a host does; torn down in the reverse order.
class Vst3Host
{
public:
    enum class Start
    {
        prepared,
        unprepared
    };
    // The host's context is the SDK's plain host application unless the caller gives its own (one
    // that offers a run loop, say).
    explicit Vst3Host(Start start = Start::prepared, Steinberg::FUnknown* context = nullptr);
    ~Vst3Host();
    Vst3Host(const Vst3Host&) = delete;
    Vst3Host& operator=(const Vst3Host&) = delete;

    static constexpr int maxBlock = 512;

    // Set up for 48 kHz and blocks of up to maxBlock samples, buses active, processing, as a host
    // prepares an instance it has made.
    void prepare();

    // Every parameter the controller lists, in its order.
    std::vector<Steinberg::Vst::ParameterInfo> parameters();
    // The controller's id of the parameter with this title ("bypass", "SPHERE", "CONTOUR").
    ParamID parameterId(const std::string& title);

    // A process call with nothing but the parameter changes: no samples, no buses.
    tresult flush(const std::vector<ParameterChange>& changes);
    // A process call of this many silent stereo samples (up to maxBlock) with the changes at its
    // first sample.
    tresult process(const std::vector<ParameterChange>& changes, int samples);

    struct Preset
    {
        Steinberg::IPtr<Steinberg::MemoryStream> component = Steinberg::owned(new Steinberg::MemoryStream());
        Steinberg::IPtr<Steinberg::MemoryStream> controller = Steinberg::owned(new Steinberg::MemoryStream());
    };
    Preset save();
    // As a host loads a preset: the component's state, then the controller's copy of it and the
    // controller's own.
    void load(Preset& preset);
    // The plug-in's own text at the start of the component's state (the framework appends data of
    // its own after a zero byte).
    std::string componentStateText();

    Steinberg::IPtr<Steinberg::Vst::IEditController> controller;

private:
    tresult processData(const std::vector<ParameterChange>& changes, Steinberg::Vst::ProcessData& data);

    VST3::Hosting::Module::Ptr module;
    Steinberg::IPtr<Steinberg::Vst::IComponent> component;
    Steinberg::FUnknownPtr<Steinberg::Vst::IAudioProcessor> processor;
    Steinberg::FUnknownPtr<Steinberg::Vst::IConnectionPoint> componentPoint;
    Steinberg::FUnknownPtr<Steinberg::Vst::IConnectionPoint> controllerPoint;
    std::vector<float> silence;
    bool prepared = false;
};

} // namespace qmvvst3
