#include "Vst3SdkHost.h"

#include <public.sdk/source/vst/hosting/hostclasses.h>

#include <pluginterfaces/vst/ivstparameterchanges.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace qmvvst3
{

using namespace Steinberg;

namespace
{

// The .vst3 folder that holds the built module.
std::string bundlePath()
{
    std::filesystem::path path(QMV_VST3_MODULE);
    while (path.has_parent_path() && path.extension() != ".vst3" && path != path.parent_path())
        path = path.parent_path();
    return path.string();
}

FUnknown* hostContext()
{
    static Vst::HostApplication application;
    return &application;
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

class OnePointQueue : public OnStack<Vst::IParamValueQueue>
{
public:
    explicit OnePointQueue(const ParameterChange& change) : change(change) {}

    Vst::ParamID PLUGIN_API getParameterId() override { return change.id; }
    int32 PLUGIN_API getPointCount() override { return 1; }
    tresult PLUGIN_API getPoint(int32 index, int32& sampleOffset, Vst::ParamValue& pointValue) override
    {
        if (index != 0)
            return kResultFalse;
        sampleOffset = 0;
        pointValue = change.value;
        return kResultTrue;
    }
    tresult PLUGIN_API addPoint(int32, Vst::ParamValue, int32&) override { return kResultFalse; }

private:
    ParameterChange change;
};

class Changes : public OnStack<Vst::IParameterChanges>
{
public:
    explicit Changes(const std::vector<ParameterChange>& changes) : queues(changes.begin(), changes.end()) {}

    int32 PLUGIN_API getParameterCount() override { return static_cast<int32>(queues.size()); }
    Vst::IParamValueQueue* PLUGIN_API getParameterData(int32 index) override
    {
        return index >= 0 && index < getParameterCount() ? &queues[static_cast<size_t>(index)] : nullptr;
    }
    Vst::IParamValueQueue* PLUGIN_API addParameterData(const Vst::ParamID&, int32&) override { return nullptr; }

private:
    std::vector<OnePointQueue> queues;
};

} // namespace

tresult ContextWithRunLoop::queryInterface(const TUID iid, void** object)
{
    if (FUnknownPrivate::iidEqual(iid, Linux::IRunLoop::iid))
    {
        *object = &runLoop;
        return kResultOk;
    }
    return Vst::HostApplication::queryInterface(iid, object);
}

tresult queryFrame(IPlugFrame& frame, Linux::IRunLoop* runLoop, const TUID iid, void** object)
{
    if (runLoop != nullptr && FUnknownPrivate::iidEqual(iid, Linux::IRunLoop::iid))
    {
        *object = runLoop;
        return kResultOk;
    }
    if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, IPlugFrame::iid))
    {
        *object = &frame;
        return kResultOk;
    }
    *object = nullptr;
    return kNoInterface;
}

std::string titleOf(const Vst::ParameterInfo& info)
{
    std::string text;
    for (const auto c : info.title)
    {
        if (c == 0)
            break;
        text += static_cast<char>(c);
    }
    return text;
}

Vst3Host::Vst3Host(Start start, FUnknown* context) : silence(maxBlock, 0.0f)
{
    if (context == nullptr)
        context = hostContext();
    std::string error;
    module = VST3::Hosting::Module::create(bundlePath(), error);
    if (module == nullptr)
        throw std::runtime_error("cannot load the module: " + error);
    const auto& factory = module->getFactory();
    factory.setHostContext(context);
    for (const auto& info : factory.classInfos())
        if (info.category() == kVstAudioEffectClass)
            component = factory.createInstance<Vst::IComponent>(info.ID());
    if (component == nullptr || component->initialize(context) != kResultOk)
        throw std::runtime_error("no audio effect component");
    TUID controllerId;
    if (component->getControllerClassId(controllerId) != kResultOk)
        throw std::runtime_error("no controller class");
    controller = factory.createInstance<Vst::IEditController>(VST3::UID::fromTUID(controllerId));
    if (controller == nullptr || controller->initialize(context) != kResultOk)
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
    if (start == Start::prepared)
        prepare();
}

void Vst3Host::prepare()
{
    Vst::ProcessSetup setup {};
    setup.processMode = Vst::kRealtime;
    setup.symbolicSampleSize = Vst::kSample32;
    setup.maxSamplesPerBlock = maxBlock;
    setup.sampleRate = 48000.0;
    processor->setupProcessing(setup);
    component->activateBus(Vst::kAudio, Vst::kInput, 0, 1);
    component->activateBus(Vst::kAudio, Vst::kOutput, 0, 1);
    component->setActive(1);
    processor->setProcessing(1);
    prepared = true;
}

Vst3Host::~Vst3Host()
{
    if (prepared)
    {
        processor->setProcessing(0);
        component->setActive(0);
    }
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

std::vector<Vst::ParameterInfo> Vst3Host::parameters()
{
    std::vector<Vst::ParameterInfo> all(static_cast<size_t>(controller->getParameterCount()));
    for (size_t i = 0; i < all.size(); ++i)
        controller->getParameterInfo(static_cast<int32>(i), all[i]);
    return all;
}

Vst::ParamID Vst3Host::parameterId(const std::string& title)
{
    for (const auto& info : parameters())
        if (titleOf(info) == title)
            return info.id;
    throw std::runtime_error("no parameter " + title);
}

tresult Vst3Host::processData(const std::vector<ParameterChange>& changes, Vst::ProcessData& data)
{
    Changes inputChanges(changes);
    data.processMode = Vst::kRealtime;
    data.symbolicSampleSize = Vst::kSample32;
    data.inputParameterChanges = &inputChanges;
    return processor->process(data);
}

tresult Vst3Host::flush(const std::vector<ParameterChange>& changes)
{
    Vst::ProcessData data;
    data.numSamples = 0;
    data.numInputs = 0;
    data.numOutputs = 0;
    return processData(changes, data);
}

tresult Vst3Host::process(const std::vector<ParameterChange>& changes, int samples)
{
    if (samples < 0 || samples > maxBlock)
        throw std::invalid_argument("a block of more than maxBlock samples");
    std::vector<float> in[2] = { silence, silence };
    std::vector<float> out[2] = { silence, silence };
    float* inputs[2] = { in[0].data(), in[1].data() };
    float* outputs[2] = { out[0].data(), out[1].data() };
    Vst::AudioBusBuffers inputBus;
    inputBus.numChannels = 2;
    inputBus.channelBuffers32 = inputs;
    Vst::AudioBusBuffers outputBus;
    outputBus.numChannels = 2;
    outputBus.channelBuffers32 = outputs;
    Vst::ProcessData data;
    data.numSamples = samples;
    data.numInputs = 1;
    data.inputs = &inputBus;
    data.numOutputs = 1;
    data.outputs = &outputBus;
    return processData(changes, data);
}

Vst3Host::Preset Vst3Host::save()
{
    Preset preset;
    EXPECT_EQ(component->getState(preset.component), kResultOk);
    controller->getState(preset.controller); // a controller may keep nothing of its own
    return preset;
}

void Vst3Host::load(Preset& preset)
{
    preset.component->seek(0, IBStream::kIBSeekSet, nullptr);
    EXPECT_EQ(component->setState(preset.component), kResultOk);
    preset.component->seek(0, IBStream::kIBSeekSet, nullptr);
    EXPECT_EQ(controller->setComponentState(preset.component), kResultOk);
    preset.controller->seek(0, IBStream::kIBSeekSet, nullptr);
    controller->setState(preset.controller);
}

std::string Vst3Host::componentStateText()
{
    auto state = owned(new MemoryStream());
    if (component->getState(state) != kResultOk)
        return {};
    const char* bytes = state->getData();
    return std::string(bytes, strnlen(bytes, static_cast<size_t>(state->getSize())));
}

} // namespace qmvvst3
