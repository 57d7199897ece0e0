// The built VST3 driven through its own interfaces, as a VST3 host (and Steinberg's validator)
// drives it, with the SDK's module loader and memory stream: values handed over in a parameter
// flush (a process call with no samples and no buses) are in the state saved next, and a state
// loaded back brings them back to the controller.
#include <public.sdk/source/common/memorystream.h>
#include <public.sdk/source/vst/hosting/hostclasses.h>
#include <public.sdk/source/vst/hosting/module.h>

#include <pluginterfaces/base/funknown.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstparameterchanges.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace
{

using namespace Steinberg;

// The .vst3 folder that holds the built module.
std::string bundlePath()
{
    std::filesystem::path path(QMV_VST3_MODULE);
    while (path.has_parent_path() && path.extension() != ".vst3" && path != path.parent_path())
        path = path.parent_path();
    return path.string();
}

// The COM face of an object that lives on the caller's stack for one call.
template <typename Interface>
class OnStack : public Interface
{
public:
    virtual ~OnStack() = default;
    tresult PLUGIN_API queryInterface(const TUID iid, void** object) override
    {
        QUERY_INTERFACE(iid, object, FUnknown::iid, Interface)
        QUERY_INTERFACE(iid, object, Interface::iid, Interface)
        *object = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
};

// One value for one parameter at the block's start.
class OnePointQueue : public OnStack<Vst::IParamValueQueue>
{
public:
    OnePointQueue(Vst::ParamID id, Vst::ParamValue value) : id(id), value(value) {}

    Vst::ParamID PLUGIN_API getParameterId() override { return id; }
    int32 PLUGIN_API getPointCount() override { return 1; }
    tresult PLUGIN_API getPoint(int32 index, int32& sampleOffset, Vst::ParamValue& pointValue) override
    {
        if (index != 0)
            return kResultFalse;
        sampleOffset = 0;
        pointValue = value;
        return kResultTrue;
    }
    tresult PLUGIN_API addPoint(int32, Vst::ParamValue, int32&) override { return kResultFalse; }

private:
    Vst::ParamID id;
    Vst::ParamValue value;
};

class OneChange : public OnStack<Vst::IParameterChanges>
{
public:
    OneChange(Vst::ParamID id, Vst::ParamValue value) : queue(id, value) {}

    int32 PLUGIN_API getParameterCount() override { return 1; }
    Vst::IParamValueQueue* PLUGIN_API getParameterData(int32 index) override { return index == 0 ? &queue : nullptr; }
    Vst::IParamValueQueue* PLUGIN_API addParameterData(const Vst::ParamID&, int32&) override { return nullptr; }

private:
    OnePointQueue queue;
};

// The plug-in's component and controller, made, initialised, connected and activated as a host
// does; torn down in the reverse order.
class Vst3Host
{
public:
    Vst3Host()
    {
        std::string error;
        module = VST3::Hosting::Module::create(bundlePath(), error);
        if (module == nullptr)
            throw std::runtime_error("cannot load the module: " + error);
        const auto& factory = module->getFactory();
        for (const auto& info : factory.classInfos())
            if (info.category() == kVstAudioEffectClass)
                component = factory.createInstance<Vst::IComponent>(info.ID());
        if (component == nullptr || component->initialize(hostContext()) != kResultOk)
            throw std::runtime_error("no audio effect component");
        TUID controllerId;
        if (component->getControllerClassId(controllerId) != kResultOk)
            throw std::runtime_error("no controller class");
        controller = factory.createInstance<Vst::IEditController>(VST3::UID::fromTUID(controllerId));
        if (controller == nullptr || controller->initialize(hostContext()) != kResultOk)
            throw std::runtime_error("no controller");
        componentPoint = FUnknownPtr<Vst::IConnectionPoint>(component);
        controllerPoint = FUnknownPtr<Vst::IConnectionPoint>(controller);
        if (componentPoint && controllerPoint)
        {
            componentPoint->connect(controllerPoint);
            controllerPoint->connect(componentPoint);
        }
        processor = FUnknownPtr<Vst::IAudioProcessor>(component);
        if (!processor)
            throw std::runtime_error("no audio processor");

        Vst::ProcessSetup setup {};
        setup.processMode = Vst::kRealtime;
        setup.symbolicSampleSize = Vst::kSample32;
        setup.maxSamplesPerBlock = 512;
        setup.sampleRate = 48000.0;
        processor->setupProcessing(setup);
        component->activateBus(Vst::kAudio, Vst::kInput, 0, 1);
        component->activateBus(Vst::kAudio, Vst::kOutput, 0, 1);
        component->setActive(1);
        processor->setProcessing(1);
    }

    ~Vst3Host()
    {
        processor->setProcessing(0);
        component->setActive(0);
        if (componentPoint && controllerPoint)
        {
            componentPoint->disconnect(controllerPoint);
            controllerPoint->disconnect(componentPoint);
        }
        componentPoint = nullptr;
        controllerPoint = nullptr;
        processor = nullptr;
        controller->terminate();
        component->terminate();
        controller = nullptr;
        component = nullptr;
    }

    Vst3Host(const Vst3Host&) = delete;
    Vst3Host& operator=(const Vst3Host&) = delete;

    // The controller's id of the parameter with this title ("bypass", "SPHERE", "CONTOUR").
    Vst::ParamID parameterId(const std::string& title)
    {
        for (int32 i = 0; i < controller->getParameterCount(); ++i)
        {
            Vst::ParameterInfo info {};
            controller->getParameterInfo(i, info);
            std::string text;
            for (const auto c : info.title)
            {
                if (c == 0)
                    break;
                text += static_cast<char>(c);
            }
            if (text == title)
                return info.id;
        }
        throw std::runtime_error("no parameter " + title);
    }

    // A process call with nothing but the parameter change: no samples, no buses.
    tresult flush(Vst::ParamID id, Vst::ParamValue value)
    {
        OneChange changes(id, value);
        Vst::ProcessData data;
        data.processMode = Vst::kRealtime;
        data.symbolicSampleSize = Vst::kSample32;
        data.numSamples = 0;
        data.numInputs = 0;
        data.numOutputs = 0;
        data.inputParameterChanges = &changes;
        return processor->process(data);
    }

    struct Preset
    {
        IPtr<MemoryStream> component = owned(new MemoryStream());
        IPtr<MemoryStream> controller = owned(new MemoryStream());
    };

    Preset save()
    {
        Preset preset;
        EXPECT_EQ(component->getState(preset.component), kResultOk);
        controller->getState(preset.controller); // a controller may keep nothing of its own
        return preset;
    }

    // As a host loads a preset: the component's state, then the controller's copy of it and the
    // controller's own.
    void load(Preset& preset)
    {
        preset.component->seek(0, IBStream::kIBSeekSet, nullptr);
        EXPECT_EQ(component->setState(preset.component), kResultOk);
        preset.component->seek(0, IBStream::kIBSeekSet, nullptr);
        EXPECT_EQ(controller->setComponentState(preset.component), kResultOk);
        preset.controller->seek(0, IBStream::kIBSeekSet, nullptr);
        controller->setState(preset.controller);
    }

    IPtr<Vst::IEditController> controller;

private:
    static FUnknown* hostContext()
    {
        static Vst::HostApplication application;
        return &application;
    }

    VST3::Hosting::Module::Ptr module;
    IPtr<Vst::IComponent> component;
    FUnknownPtr<Vst::IAudioProcessor> processor;
    FUnknownPtr<Vst::IConnectionPoint> componentPoint;
    FUnknownPtr<Vst::IConnectionPoint> controllerPoint;
};

struct Persistence
{
    const char* parameter;
    Vst::ParamValue saved;
    Vst::ParamValue changedAfterwards;
};

} // namespace

// The sequence of the validator's bypass persistence check, and the same for the settings: a value
// set in a flush, the preset saved, another value set in a flush, the preset loaded: the controller
// reads the saved value.
TEST(Vst3Flush, AValueSetInAFlushIsSavedAndComesBackWithThePreset)
{
    const Persistence cases[] = { { "bypass", 1.0, 0.0 },
                                  { "SPHERE", 1.0, 0.0 },
                                  { "SPHERE", 0.0, 1.0 },
                                  { "CONTOUR", 0.0, 1.0 },
                                  { "CONTOUR", 1.0, 0.5 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.parameter) + " saved at " + std::to_string(c.saved));
        Vst3Host host;
        const Vst::ParamID id = host.parameterId(c.parameter);
        ASSERT_EQ(host.flush(id, c.saved), kResultTrue);
        auto preset = host.save();
        ASSERT_EQ(host.flush(id, c.changedAfterwards), kResultTrue);
        host.load(preset);
        EXPECT_EQ(host.controller->getParamNormalized(id), c.saved);
    }
}
