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

#include <chrono>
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

// A Linux host's run loop, as it offers it to plug-ins: the descriptors and timers the plug-in
// registers, served on the thread that calls runFor (the host's UI thread).
class HostRunLoop : public Steinberg::Linux::IRunLoop
{
public:
    tresult PLUGIN_API registerEventHandler(Steinberg::Linux::IEventHandler* handler,
                                            Steinberg::Linux::FileDescriptor fd) override;
    tresult PLUGIN_API unregisterEventHandler(Steinberg::Linux::IEventHandler* handler) override;
    tresult PLUGIN_API registerTimer(Steinberg::Linux::ITimerHandler* handler,
                                     Steinberg::Linux::TimerInterval milliseconds) override;
    tresult PLUGIN_API unregisterTimer(Steinberg::Linux::ITimerHandler* handler) override;
    tresult PLUGIN_API queryInterface(const Steinberg::TUID, void** object) override;
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }

    // Serves what is ready for this long; returns how many descriptor calls it made.
    long runFor(std::chrono::milliseconds duration);

private:
    struct Handler
    {
        Steinberg::Linux::IEventHandler* handler;
        Steinberg::Linux::FileDescriptor fd;
        bool operator==(const Handler& other) const { return handler == other.handler && fd == other.fd; }
    };
    struct Timer
    {
        Steinberg::Linux::ITimerHandler* handler;
        Steinberg::Linux::TimerInterval interval;
        std::chrono::steady_clock::time_point due;
    };
    std::vector<Handler> handlers;
    std::vector<Timer> timers;
};

// The frame a host gives the editor's view: it offers the run loop (where it is given one) and takes
// the size the view asks for.
class HostFrame : public Steinberg::IPlugFrame
{
public:
    explicit HostFrame(Steinberg::Linux::IRunLoop* loop) : runLoop(loop) {}
    tresult PLUGIN_API resizeView(Steinberg::IPlugView* view, Steinberg::ViewRect* newSize) override;
    tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** object) override;
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }

private:
    Steinberg::Linux::IRunLoop* const runLoop;
};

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
    // first sample. The plug-in's output parameter changes of the call (the last point of each)
    // go to outputChanges when it is given.
    tresult process(const std::vector<ParameterChange>& changes, int samples,
                    std::vector<ParameterChange>* outputChanges = nullptr);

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
    // The plain value of "bypass", "SPHERE" or "CONTOUR" in the component's state now.
    double savedValue(const std::string& name);

    Steinberg::IPtr<Steinberg::Vst::IEditController> controller;
    Steinberg::IPtr<Steinberg::Vst::IComponent> component;

private:
    tresult processData(const std::vector<ParameterChange>& changes, Steinberg::Vst::ProcessData& data,
                        std::vector<ParameterChange>* outputChanges = nullptr);

    VST3::Hosting::Module::Ptr module;
    Steinberg::FUnknownPtr<Steinberg::Vst::IAudioProcessor> processor;
    Steinberg::FUnknownPtr<Steinberg::Vst::IConnectionPoint> componentPoint;
    Steinberg::FUnknownPtr<Steinberg::Vst::IConnectionPoint> controllerPoint;
    std::vector<float> silence;
    // Parameters the controller lists: the most a process call can report.
    size_t outputRoom = 0;
    bool prepared = false;
};

} // namespace qmvvst3
