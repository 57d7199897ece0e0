/*
 * Loads the built VST3 module and runs its component and controller in-process, so that tests can
 * send parameter changes, silent audio and presets and read back what the plug-in reports.
 * Vst3Host makes and connects the two objects. Its flush and process calls both go through
 * processData, which wraps the caller's changes in lists living on the stack and collects the
 * output changes. Processing needs prepare first, either from the constructor or called later. The
 * run loop, the context and the frame stand in for a Linux host's UI side and count no references,
 * so their owner must keep them alive while the plug-in can reach them.
 */
#include "Vst3SdkHost.h"

#include <public.sdk/source/vst/hosting/hostclasses.h>

#include <pluginterfaces/vst/ivstparameterchanges.h>

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace qmvvst3
{

using namespace Steinberg;

namespace
{

// The .vst3 folder that holds the built module, or the bundle QMV_VST3_BUNDLE names (another build,
// to compare).
std::string bundlePath()
{
    // A variable that is set but empty counts as unset.
    if (const char* other = std::getenv("QMV_VST3_BUNDLE"); other != nullptr && *other != '\0')
        return other;
    std::filesystem::path path(QMV_VST3_MODULE);
    // Climbs from the module file to the nearest folder ending in .vst3:
    // /b/X.vst3/Contents/lib/X.so gives /b/X.vst3. Without such a folder the climb stops at the
    // top of the path, because the root is its own parent and would otherwise loop for ever.
    while (path.has_parent_path() && path.extension() != ".vst3" && path != path.parent_path())
        path = path.parent_path();
    return path.string();
}

FUnknown* hostContext()
{
    // One context shared by each host that brings none of its own; being static, it outlives those
    // made inside a test.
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
        // The macro sets the pointer and returns when the id matches, so the lines after both
        // macros run only for an unknown interface.
        QUERY_INTERFACE(iid, object, FUnknown::iid, Interface)
        QUERY_INTERFACE(iid, object, Interface::iid, Interface)
        *object = nullptr;
        return kNoInterface;
    }
    // A constant count: release never deletes, since the stack frame owns the object. A pointer
    // kept by the plug-in past the call would dangle.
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
        // The change sits on the block's first sample, whatever the block's length.
        sampleOffset = 0;
        pointValue = change.value;
        return kResultTrue;
    }
    tresult PLUGIN_API addPoint(int32, Vst::ParamValue, int32&) override { return kResultFalse; }

private:
    ParameterChange change;
};

// The input list for one process call, with one queue for each change in the caller's order. Two
// changes to the same parameter make two queues and are not merged. The plug-in can only read it:
// adding a queue or a point is refused.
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

// Where the plug-in writes its output parameter changes: the last point of each parameter. Room
// for every parameter is made before the call, so that nothing is allocated inside it.
class OutputChanges : public OnStack<Vst::IParameterChanges>
{
public:
    class Queue : public OnStack<Vst::IParamValueQueue>
    {
    public:
        Vst::ParamID PLUGIN_API getParameterId() override { return id; }
        int32 PLUGIN_API getPointCount() override { return points; }
        tresult PLUGIN_API getPoint(int32 index, int32& sampleOffset, Vst::ParamValue& pointValue) override
        {
            if (index < 0 || index >= points)
                return kResultFalse;
            sampleOffset = 0;
            pointValue = value;
            return kResultTrue;
        }
        tresult PLUGIN_API addPoint(int32, Vst::ParamValue pointValue, int32& index) override
        {
            // A later point replaces the earlier one and its sample offset is dropped: after 0.2
            // and then 0.7 the queue holds one point, 0.7, at index 0.
            value = pointValue;
            index = points == 0 ? 0 : points - 1;
            points = 1;
            return kResultTrue;
        }

        Vst::ParamID id = 0;
        Vst::ParamValue value = 0.0;
        int32 points = 0;
    };

    explicit OutputChanges(size_t room) { queues.reserve(room); }

    int32 PLUGIN_API getParameterCount() override { return static_cast<int32>(queues.size()); }
    Vst::IParamValueQueue* PLUGIN_API getParameterData(int32 index) override
    {
        return index >= 0 && index < getParameterCount() ? &queues[static_cast<size_t>(index)] : nullptr;
    }
    Vst::IParamValueQueue* PLUGIN_API addParameterData(const Vst::ParamID& id, int32& index) override
    {
        // A parameter reported twice in a call gets its existing queue back, so each id appears
        // once in lastPoints.
        for (size_t i = 0; i < queues.size(); ++i)
            if (queues[i].id == id)
            {
                index = static_cast<int32>(i);
                return &queues[i];
            }
        // Refuses instead of growing. Growth would allocate inside the process call and move the
        // queues, leaving the pointers already handed out dangling.
        if (queues.size() == queues.capacity())
            return nullptr;
        queues.emplace_back();
        queues.back().id = id;
        index = static_cast<int32>(queues.size() - 1);
        return &queues.back();
    }

    std::vector<ParameterChange> lastPoints() const
    {
        // A queue that was added but never given a point is left out, as its value is just the
        // initial 0.
        std::vector<ParameterChange> points;
        for (const auto& queue : queues)
            if (queue.points > 0)
                points.push_back({ queue.id, queue.value });
        return points;
    }

private:
    std::vector<Queue> queues;
};

} // namespace

tresult PLUGIN_API HostRunLoop::registerEventHandler(Linux::IEventHandler* handler, Linux::FileDescriptor fd)
{
    handlers.push_back({ handler, fd });
    return kResultTrue;
}

tresult PLUGIN_API HostRunLoop::unregisterEventHandler(Linux::IEventHandler* handler)
{
    // Drops each entry of this handler, whatever its descriptor, so one call undoes several
    // registrations.
    handlers.erase(std::remove_if(handlers.begin(), handlers.end(),
                                  [handler](const auto& entry) { return entry.handler == handler; }),
                   handlers.end());
    return kResultTrue;
}

tresult PLUGIN_API HostRunLoop::registerTimer(Linux::ITimerHandler* handler, Linux::TimerInterval milliseconds)
{
    // The first call comes one full interval after registration, not at once.
    timers.push_back({ handler, milliseconds,
                       std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds) });
    return kResultTrue;
}

tresult PLUGIN_API HostRunLoop::unregisterTimer(Linux::ITimerHandler* handler)
{
    timers.erase(std::remove_if(timers.begin(), timers.end(),
                                [handler](const auto& timer) { return timer.handler == handler; }),
                 timers.end());
    return kResultTrue;
}

tresult PLUGIN_API HostRunLoop::queryInterface(const TUID, void** object)
{
    *object = nullptr;
    return kNoInterface;
}

// Each pass polls the registered descriptors, then calls the due timers, until the duration is
// over. Handlers and timers run on the calling thread and may register or unregister from inside
// their calls; for that reason the lists are read afresh on each pass and copied before they are
// walked.
long HostRunLoop::runFor(std::chrono::milliseconds duration)
{
    using Clock = std::chrono::steady_clock;
    long calls = 0;
    const auto until = Clock::now() + duration;
    while (Clock::now() < until)
    {
        std::vector<pollfd> descriptors;
        for (const auto& entry : handlers)
            descriptors.push_back({ entry.fd, POLLIN, 0 });
        // Sleeps until the end of the run or the earliest timer, whichever comes first: with 100
        // ms left and a timer due in 16 ms, the wait is 16 ms.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        for (const auto& timer : timers)
            wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(timer.due - Clock::now()));
        // An overdue timer makes the wait negative, which poll would take as no time limit;
        // clamping to 0 makes it return at once.
        poll(descriptors.data(), descriptors.size(), static_cast<int>(std::max<long>(0, wait.count())));
        // Walks the descriptors as polled, not the live list. An entry is called only if it is
        // still registered, since an earlier handler in the same pass may have removed it. Any
        // returned event counts, including the errors and hang-ups that poll reports unasked.
        for (const auto& descriptor : descriptors)
            if (descriptor.revents != 0)
                for (const auto& entry : std::vector<Handler>(handlers))
                    if (entry.fd == descriptor.fd && std::find(handlers.begin(), handlers.end(), entry) != handlers.end())
                    {
                        ++calls;
                        entry.handler->onFDIsSet(entry.fd);
                    }
        const auto now = Clock::now();
        for (auto timer : std::vector<Timer>(timers))
            if (timer.due <= now)
            {
                // The next due time is set in the live list, not in the copy, and before the call,
                // so that it stands even if the handler changes the list. It counts from now: a 10
                // ms timer due at 100 and served at 135 is next due at 145, with no burst to catch
                // up.
                for (auto& registered : timers)
                    if (registered.handler == timer.handler)
                        registered.due = now + std::chrono::milliseconds(registered.interval);
                timer.handler->onTimer();
            }
    }
    return calls;
}

tresult ContextWithRunLoop::queryInterface(const TUID iid, void** object)
{
    // Only the run loop is answered here; the other interfaces stay with the SDK's host
    // application.
    if (FUnknownPrivate::iidEqual(iid, Linux::IRunLoop::iid))
    {
        *object = &runLoop;
        return kResultOk;
    }
    return Vst::HostApplication::queryInterface(iid, object);
}

tresult queryFrame(IPlugFrame& frame, Linux::IRunLoop* runLoop, const TUID iid, void** object)
{
    // With a null run loop the request falls through to kNoInterface, as from a host that offers
    // none.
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

tresult PLUGIN_API HostFrame::resizeView(IPlugView* view, ViewRect* newSize)
{
    // The view gets its new size inside its own resize request, before that request returns.
    return view->onSize(newSize);
}

tresult PLUGIN_API HostFrame::queryInterface(const TUID iid, void** object)
{
    return queryFrame(*this, runLoop, iid, object);
}

std::string titleOf(const Vst::ParameterInfo& info)
{
    std::string text;
    for (const auto c : info.title)
    {
        // The title is a fixed-size array; what follows its terminating zero is not part of the
        // text.
        if (c == 0)
            break;
        text += static_cast<char>(c);
    }
    return text;
}

// Throws when the module, the component, its controller or the audio processor cannot be had, so a
// constructed host has them all.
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
    // The loop does not stop at a match: with several audio effect classes the last one is used.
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
    // Connected both ways, so that either side can send messages to the other, and only when both
    // offer a connection point. The destructor tests the same condition.
    if (componentPoint && controllerPoint)
    {
        componentPoint->connect(controllerPoint);
        controllerPoint->connect(componentPoint);
    }
    // The controller lists its parameters once it knows its component.
    outputRoom = static_cast<size_t>(std::max<int32>(0, controller->getParameterCount()));
    processor = FUnknownPtr<Vst::IAudioProcessor>(component);
    if (!processor)
        throw std::runtime_error("no audio processor");
    if (start == Start::prepared)
        prepare();
}

// The order is the VST3 one: setup and bus activation happen while the component is inactive, then
// it is activated, and processing starts last. The flag tells the destructor to undo the last two
// steps.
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
    // The extra interface pointers go first, then both objects are terminated and released.
    // Releasing controller and component here matters: they are declared before module, so left to
    // the members' own destruction they would be released after the module pointer, with their
    // code possibly unloaded.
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
    // The title must match exactly; the first match in the controller's order wins.
    for (const auto& info : parameters())
        if (titleOf(info) == title)
            return info.id;
    throw std::runtime_error("no parameter " + title);
}

// The one path to the plug-in's process call. The caller fills in the sample count and buses, and
// this adds the mode and the change lists. Both lists end with this function, so data's change
// pointers must not be used after it returns.
tresult Vst3Host::processData(const std::vector<ParameterChange>& changes, Vst::ProcessData& data,
                              std::vector<ParameterChange>* outputChanges)
{
    Changes inputChanges(changes);
    OutputChanges output(outputRoom);
    data.processMode = Vst::kRealtime;
    data.symbolicSampleSize = Vst::kSample32;
    data.inputParameterChanges = &inputChanges;
    data.outputParameterChanges = &output;
    const auto result = processor->process(data);
    if (outputChanges != nullptr)
        *outputChanges = output.lastPoints();
    return result;
}

tresult Vst3Host::flush(const std::vector<ParameterChange>& changes)
{
    // With no samples and no buses the plug-in still receives the changes, as when a host passes
    // on parameters without running audio.
    Vst::ProcessData data;
    data.numSamples = 0;
    data.numInputs = 0;
    data.numOutputs = 0;
    return processData(changes, data);
}

tresult Vst3Host::process(const std::vector<ParameterChange>& changes, int samples,
                          std::vector<ParameterChange>* outputChanges)
{
    // The buffers below hold maxBlock samples: 512 passes, 513 throws. Zero is allowed and still
    // passes the buses.
    if (samples < 0 || samples > maxBlock)
        throw std::invalid_argument("a block of more than maxBlock samples");
    // Fresh copies for each call, so nothing the plug-in writes into its buffers reaches a later
    // block. The output audio is dropped; callers see the result code and the output changes.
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
    return processData(changes, data, outputChanges);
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
    // A stream keeps its position after a save or a read, so it is rewound before each reader.
    // Without the second rewind the controller would start where the component stopped reading.
    // Rewinding also lets one preset be loaded repeatedly.
    preset.component->seek(0, IBStream::kIBSeekSet, nullptr);
    EXPECT_EQ(component->setState(preset.component), kResultOk);
    preset.component->seek(0, IBStream::kIBSeekSet, nullptr);
    EXPECT_EQ(controller->setComponentState(preset.component), kResultOk);
    preset.controller->seek(0, IBStream::kIBSeekSet, nullptr);
    controller->setState(preset.controller);
}

double Vst3Host::savedValue(const std::string& name)
{
    // The state is JSON whose patcher property is itself JSON kept as a string, hence the two
    // parses. A name that is missing reads as 0.0, the same as a stored zero.
    const auto blob = juce::JSON::parse(juce::String(componentStateText()));
    const auto patcher = juce::JSON::parse(blob.getProperty("patcher", "").toString());
    return static_cast<double>(patcher[juce::Identifier(name)]["value"]);
}

std::string Vst3Host::componentStateText()
{
    auto state = owned(new MemoryStream());
    if (component->getState(state) != kResultOk)
        return {};
    const char* bytes = state->getData();
    // The length is bounded by the stream's size, so a state without a zero byte is taken whole.
    // The text is copied before the stream is released.
    return std::string(bytes, strnlen(bytes, static_cast<size_t>(state->getSize())));
}

} // namespace qmvvst3
