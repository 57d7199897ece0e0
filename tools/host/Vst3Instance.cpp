/*
 * Loads a VST3 module, makes instances of its first audio effect class and calls them with silent
 * blocks. Vst3Module supplies the module, host context and class ID; Vst3Instance builds the
 * component and controller from them, and its destructor undoes just the steps that succeeded. An
 * instance has to be prepared before processSilence, which hands the plug-in the one ProcessData
 * that prepare filled. That structure and the buffers it points to live in Calls, so the host
 * makes no new memory for a block.
 */
#include "Vst3Instance.h"

#include <public.sdk/source/vst/hosting/hostclasses.h>

#include <pluginterfaces/base/funknownimpl.h>
#include <pluginterfaces/vst/ivstevents.h>
#include <pluginterfaces/vst/ivstparameterchanges.h>
#include <pluginterfaces/vst/ivstprocesscontext.h>

#include <array>
#include <utility>

namespace qmvtool
{

using namespace Steinberg;

namespace
{

// Nothing comes in: no parameter changes, no events.
struct NoChanges : U::ImplementsNonDestroyable<U::Directly<Vst::IParameterChanges>>
{
    int32 PLUGIN_API getParameterCount() override { return 0; }
    Vst::IParamValueQueue* PLUGIN_API getParameterData(int32) override { return nullptr; }
    Vst::IParamValueQueue* PLUGIN_API addParameterData(const Vst::ParamID&, int32&) override { return nullptr; }
};

struct NoEvents : U::ImplementsNonDestroyable<U::Directly<Vst::IEventList>>
{
    int32 PLUGIN_API getEventCount() override { return 0; }
    tresult PLUGIN_API getEvent(int32, Vst::Event&) override { return kResultFalse; }
    tresult PLUGIN_API addEvent(Vst::Event&) override { return kResultFalse; }
};

// The plug-in's own changes of a block, taken in room made beforehand (the audio thread allocates
// nothing) and dropped at the next block: this host shows no parameters.
class TakenChanges : public U::ImplementsNonDestroyable<U::Directly<Vst::IParameterChanges>>
{
    // Counts the points it is given but keeps no values, which is why getPoint fails even for an
    // index that addPoint returned.
    class Queue : public U::ImplementsNonDestroyable<U::Directly<Vst::IParamValueQueue>>
    {
    public:
        Vst::ParamID id = 0;
        int32 points = 0;
        Vst::ParamID PLUGIN_API getParameterId() override { return id; }
        int32 PLUGIN_API getPointCount() override { return points; }
        tresult PLUGIN_API getPoint(int32, int32&, Vst::ParamValue&) override { return kResultFalse; }
        tresult PLUGIN_API addPoint(int32, Vst::ParamValue, int32& index) override
        {
            // Numbered as if stored: the first point of a block gets index 0, the second 1.
            index = points++;
            return kResultOk;
        }
    };

public:
    // Only the count is reset; a queue's old ID and points are overwritten when addParameterData
    // hands it out again.
    void clear() { used = 0; }
    int32 PLUGIN_API getParameterCount() override { return used; }
    Vst::IParamValueQueue* PLUGIN_API getParameterData(int32 index) override
    {
        return index >= 0 && index < used ? &queues[static_cast<size_t>(index)] : nullptr;
    }
    Vst::IParamValueQueue* PLUGIN_API addParameterData(const Vst::ParamID& id, int32& index) override
    {
        // The out-parameter is the loop counter, so a hit leaves it at the matching queue and a
        // miss at the next free one. With two queues used, a new ID leaves index 2, takes
        // queues[2] and raises used to 3.
        for (index = 0; index < used; ++index)
            if (queues[static_cast<size_t>(index)].id == id)
                return &queues[static_cast<size_t>(index)];
        // Checked after the search, so with all 64 queues taken a parameter already seen in this
        // block still gets its queue and only a new one is turned away.
        if (used == static_cast<int32>(queues.size()))
            return nullptr;
        auto& queue = queues[static_cast<size_t>(used++)];
        queue.id = id;
        queue.points = 0;
        return &queue;
    }

private:
    std::array<Queue, 64> queues;
    int32 used = 0;
};

// The host's side of the controller: edits and restarts are taken and dropped.
struct DroppingHandler : U::ImplementsNonDestroyable<U::Directly<Vst::IComponentHandler>>
{
    tresult PLUGIN_API beginEdit(Vst::ParamID) override { return kResultOk; }
    tresult PLUGIN_API performEdit(Vst::ParamID, Vst::ParamValue) override { return kResultOk; }
    tresult PLUGIN_API endEdit(Vst::ParamID) override { return kResultOk; }
    tresult PLUGIN_API restartComponent(int32) override { return kResultOk; }
};

// The channels of the main audio bus in one direction once the arrangement is settled.
int32 mainChannels(Vst::IComponent& component, Vst::BusDirection direction)
{
    // Bus 0 is the main bus. A direction without audio buses, or one whose description is refused,
    // counts as 0 channels, and prepare then offers no bus there.
    Vst::BusInfo info {};
    if (component.getBusCount(Vst::kAudio, direction) < 1
        || component.getBusInfo(Vst::kAudio, direction, 0, info) != kResultOk)
        return 0;
    return info.channelCount;
}

} // namespace

std::filesystem::path vst3BundleOf(const std::filesystem::path& path)
{
    // The walk stops at the root or at an empty relative path, as neither has a relative part
    // left. From /a/b.vst3/Contents/x.so it tries x.so, then Contents, then returns /a/b.vst3.
    for (auto folder = path; folder.has_relative_path(); folder = folder.parent_path())
        if (folder.extension() == ".vst3" && std::filesystem::is_directory(folder))
            return folder;
    return path;
}

// ProcessData points to the other members, buses into pointers, and pointers into channels, so
// none of them may move or be resized while the plug-in can still be called. Holding them behind a
// unique_ptr keeps the addresses fixed.
struct Vst3Instance::Calls
{
    DroppingHandler handler;
    NoChanges noChanges;
    NoEvents noEvents;
    TakenChanges taken;
    Vst::ProcessContext context {};
    std::vector<std::vector<float>> channels; // inputs, then outputs
    std::vector<float*> pointers;
    Vst::AudioBusBuffers buses[2] {}; // input, output
    Vst::ProcessData data;
};

// A failed step returns early and leaves processor null, which is what made() tests; the
// destructor then still runs on the half-built object.
Vst3Instance::Vst3Instance(VST3::Hosting::Module::Ptr loaded, FUnknown* context, const VST3::UID& effect,
                           std::string& error)
    : module(std::move(loaded)), calls(std::make_unique<Calls>())
{
    const auto& factory = module->getFactory();
    component = factory.createInstance<Vst::IComponent>(effect);
    if (component == nullptr || component->initialize(context) != kResultOk)
    {
        error = "the plug-in made no component";
        return;
    }
    // Set only once initialize has succeeded, so that the destructor pairs each terminate with a
    // successful initialize.
    initialised[0] = true;
    TUID controllerId;
    if (component->getControllerClassId(controllerId) != kResultOk)
    {
        error = "the component names no controller";
        return;
    }
    controller = factory.createInstance<Vst::IEditController>(VST3::UID::fromTUID(controllerId));
    if (controller == nullptr || controller->initialize(context) != kResultOk)
    {
        error = "the plug-in made no controller";
        return;
    }
    initialised[1] = true;
    // The controller gets a pointer into calls, and reference counting does not keep that handler
    // alive, so the destructor has to take it back first.
    controller->setComponentHandler(&calls->handler);
    componentPoint = FUnknownPtr<Vst::IConnectionPoint>(component);
    controllerPoint = FUnknownPtr<Vst::IConnectionPoint>(controller);
    connect(true);
    processor = FUnknownPtr<Vst::IAudioProcessor>(component);
    if (!processor)
        error = "the component is no audio processor";
}

// Undoes the set-up in reverse: processing, activity, connection, then controller and component.
// The interface pointers are released here by hand because calls is declared after them and would
// otherwise be destroyed while they were still held.
Vst3Instance::~Vst3Instance()
{
    if (processing)
        processor->setProcessing(0);
    if (active)
        component->setActive(0);
    connect(false);
    componentPoint = nullptr;
    controllerPoint = nullptr;
    processor = nullptr;
    if (initialised[1])
    {
        controller->setComponentHandler(nullptr);
        controller->terminate();
    }
    if (initialised[0])
        component->terminate();
    controller = nullptr;
    component = nullptr;
}

void Vst3Instance::connect(bool connected)
{
    if (!componentPoint || !controllerPoint)
        return; // the two talk some other way, or not at all
    // Each side is given the other: points[0] gets points[1], and points[1] gets points[0].
    Vst::IConnectionPoint* points[2] = { componentPoint, controllerPoint };
    for (int i = 0; i < 2; ++i)
        connected ? points[i]->connect(points[1 - i]) : points[i]->disconnect(points[1 - i]);
}

bool Vst3Instance::prepare(double rate, int maxBlock, std::string& error)
{
    // Arrangements and set-up are settled while the component is inactive, as VST3 requires;
    // setActive therefore comes last but one.
    Vst::SpeakerArrangement stereo[2] = { Vst::SpeakerArr::kStereo, Vst::SpeakerArr::kStereo };
    processor->setBusArrangements(&stereo[0], 1, &stereo[1], 1); // a refusal leaves the plug-in's own

    Vst::ProcessSetup setup {};
    setup.processMode = Vst::kRealtime;
    setup.symbolicSampleSize = Vst::kSample32;
    setup.maxSamplesPerBlock = maxBlock;
    setup.sampleRate = rate;
    if (processor->setupProcessing(setup) != kResultOk)
    {
        error = "setupProcessing refused";
        return false;
    }
    // Only bus 0 of each direction is switched on; side-chains and further outputs are not
    // touched.
    for (const auto direction : { Vst::kInput, Vst::kOutput })
        if (component->getBusCount(Vst::kAudio, direction) > 0)
            component->activateBus(Vst::kAudio, direction, 0, 1);
    if (component->getBusCount(Vst::kEvent, Vst::kInput) > 0)
        component->activateBus(Vst::kEvent, Vst::kInput, 0, 1);

    // Silent buffers for the main buses, made once.
    const int32 counts[2] = { mainChannels(*component, Vst::kInput), mainChannels(*component, Vst::kOutput) };
    calls->channels.assign(static_cast<size_t>(counts[0] + counts[1]),
                           std::vector<float>(static_cast<size_t>(maxBlock)));
    // The pointer list is completed before the buses take addresses in it, since push_back may
    // move its storage. With stereo both ways it holds four entries, and the outputs start at
    // entry 2.
    for (auto& channel : calls->channels)
        calls->pointers.push_back(channel.data());
    for (int i = 0; i < 2; ++i)
    {
        calls->buses[i].numChannels = counts[i];
        calls->buses[i].channelBuffers32 = calls->pointers.data() + (i == 0 ? 0 : counts[0]);
    }

    auto& context = calls->context;
    // The playing flag is left out, which tells the plug-in that the transport is stopped; tempo
    // and time signature are still marked as valid.
    context.state = Vst::ProcessContext::kTempoValid | Vst::ProcessContext::kTimeSigValid;
    context.sampleRate = rate;
    context.tempo = 120.0;
    context.timeSigNumerator = 4;
    context.timeSigDenominator = 4;

    auto& data = calls->data;
    data.processMode = Vst::kRealtime;
    data.symbolicSampleSize = Vst::kSample32;
    // An instrument without audio input is told of 0 input buses, although the inputs pointer is
    // set all the same.
    data.numInputs = counts[0] > 0 ? 1 : 0;
    data.numOutputs = counts[1] > 0 ? 1 : 0;
    data.inputs = &calls->buses[0];
    data.outputs = &calls->buses[1];
    data.inputParameterChanges = &calls->noChanges;
    data.outputParameterChanges = &calls->taken;
    data.inputEvents = &calls->noEvents;
    data.processContext = &calls->context;

    if (component->setActive(1) != kResultOk)
    {
        error = "setActive refused";
        return false;
    }
    // These flags tell the destructor what to switch off again, so each is set right after its
    // step.
    active = true;
    processor->setProcessing(1); // some plug-ins answer kNotImplemented
    processing = true;
    return true;
}

tresult Vst3Instance::processSilence(int samples)
{
    // Empties the changes of the previous block first; otherwise its queues would stay taken and
    // fill up over time. The sample count is the only other thing that varies between blocks.
    calls->taken.clear();
    calls->data.numSamples = samples;
    return processor->process(calls->data);
}

std::unique_ptr<Vst3Module> Vst3Module::load(const std::filesystem::path& path, std::string& error)
{
    // The constructor is private, so make_unique could not reach it.
    std::unique_ptr<Vst3Module> loaded(new Vst3Module());
    loaded->bundle = vst3BundleOf(path);
    loaded->module = VST3::Hosting::Module::create(loaded->bundle.string(), error);
    if (loaded->module == nullptr)
        return nullptr;
    // owned takes over the reference that the new object starts with instead of adding a second
    // one.
    loaded->context = owned(static_cast<FUnknown*>(new Vst::HostApplication()));
    const auto& factory = loaded->module->getFactory();
    // The factory learns of the host before any object is made from it.
    factory.setHostContext(loaded->context);
    for (const auto& info : factory.classInfos())
        if (info.category() == kVstAudioEffectClass)
        {
            loaded->effect = info.ID();
            loaded->name = info.name();
            return loaded;
        }
    error = "the module makes no audio effect";
    return nullptr;
}

Vst3Module::~Vst3Module() = default;

std::unique_ptr<Vst3Instance> Vst3Module::createInstance(std::string& error)
{
    // The instance takes its own share of the module pointer. When it is not made(), leaving this
    // function destroys it and unwinds the steps it did complete.
    std::unique_ptr<Vst3Instance> instance(new Vst3Instance(module, context, effect, error));
    if (!instance->made())
        return nullptr;
    return instance;
}

} // namespace qmvtool
