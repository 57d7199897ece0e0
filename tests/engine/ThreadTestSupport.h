#pragma once

// Fakes for the engine's thread-safe side: a three-parameter patcher that can
// be held inside process or getPreset until a test lets it go, and a handler
// that records what its interface drains.

#include "engine/CoreObject.h"
#include "engine/Engine.h"
#include "engine/EventHandler.h"
#include "engine/ParameterInterfaceAsync.h"
#include "engine/PatcherState.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ThreadTest
{

using namespace Runtime;

// Holds a thread at one point until released. wait() is called by the held
// thread, the rest by the test.
class Gate
{
public:
    void arm() { armed.store(true); }
    bool isArmed() const { return armed.load(); }

    void wait()
    {
        if (!armed.load())
            return;
        reached.store(true);
        while (!released.load())
            std::this_thread::yield();
    }

    void waitUntilReached() const
    {
        while (!reached.load())
            std::this_thread::yield();
    }

    void release() { released.store(true); }

private:
    std::atomic<bool> armed { false };
    std::atomic<bool> reached { false };
    std::atomic<bool> released { false };
};

// Parameters "p0", "p1", "p2", each kept within [0, 2], starting at 0.25, 1 and
// 2. A delivered value is stored and reported back to the engine (parameter 1
// rounded to a whole number, as a stepped parameter would be), and noted in
// setsReceived. A MIDI control change n (0 to 2) on any channel sets pn to its
// value / 63.5. Its audio: every output sample is 0.5 plus its input. Its state:
// the parameters and one more number, "tag", that only states carry. Allocates
// nothing in process.
class ThreeParameterPatcher : public PatcherInterfaceImpl
{
public:
    static constexpr double initialValues[3] = { 0.25, 1.0, 2.0 };

    Gate* processGate = nullptr;
    Gate* getPresetGate = nullptr;
    bool throwOnSetPreset = false;
    // Changes of parameter 0 that process reports, each one larger.
    int changesPerBlock = 0;
    // A list message sent from process, when not empty.
    list listToSend;
    std::atomic<uint64_t> processedBlocks { 0 };
    bool* destroyedFlag = nullptr;
    // The values set since the count was last cleared, in the order they came (the first 64).
    struct Set
    {
        ParameterIndex index;
        double value;
    };
    std::array<Set, 64> setsReceived {};
    size_t numSetsReceived = 0;

    ~ThreeParameterPatcher() override
    {
        if (destroyedFlag != nullptr)
            *destroyedFlag = true;
    }

    ParameterIndex getNumParameters() const override { return 3; }
    const char* getParameterName(ParameterIndex index) const override { return id(index); }
    const char* getParameterId(ParameterIndex index) const override { return id(index); }
    void getParameterInfo(ParameterIndex index, ParameterInfo* info) const override
    {
        info->minimum = 0.0;
        info->maximum = 2.0;
        info->initialValue = isIndex(index) ? initialValues[index] : 0.0;
    }
    double getParameterValue(ParameterIndex index) override { return isIndex(index) ? values[index] : 0.0; }
    void setParameterValue(ParameterIndex index, double value, MillisecondTime) override
    {
        if (!isIndex(index))
            return;
        values[index] = index == 1 ? std::round(value) : value;
        if (numSetsReceived < setsReceived.size())
            setsReceived[numSetsReceived] = { index, values[index] };
        ++numSetsReceived;
        getEngine()->notifyParameterValueChanged(index, values[index], false);
    }
    double convertToNormalizedParameterValue(ParameterIndex, double value) const override { return value / 2.0; }
    double convertFromNormalizedParameterValue(ParameterIndex, double value) const override { return value * 2.0; }
    double constrainParameterValue(ParameterIndex, double value) const override
    {
        return std::min(2.0, std::max(0.0, value));
    }

    void initialize(PatcherStateInterface&) override
    {
        // Something for the first block, inside the startup bracket.
        getEngine()->scheduleParameterChange(2, 1.5, 0.0);
    }
    Index getNumMidiInputPorts() const override { return 0; }
    Index getNumMidiOutputPorts() const override { return 0; }
    Index getNumInputChannels() const override { return 2; }
    Index getNumOutputChannels() const override { return 2; }
    void prepareToProcess(double rate, Index maxBlock, bool) override
    {
        sampleRate = rate;
        maxBlockSize = maxBlock;
    }
    void process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs, Index numOutputs,
                 Index sampleCount) override
    {
        if (processGate != nullptr)
            processGate->wait();
        for (int i = 0; i < changesPerBlock; ++i)
        {
            reportedChange += 1.0;
            getEngine()->notifyParameterValueChanged(0, reportedChange, false);
        }
        if (listToSend.length > 0)
            getEngine()->sendListMessage(hashString("listout"), 7, listToSend, getEngine()->getCurrentTime());
        for (Index channel = 0; channel < numOutputs; ++channel)
            for (Index i = 0; i < sampleCount; ++i)
                outputs[channel][i] = 0.5 + (channel < numInputs ? inputs[channel][i] : 0.0);
        processedBlocks.fetch_add(1, std::memory_order_relaxed);
    }
    const char* resolveTag(MessageTag) const override { return ""; }
    Index getMaxBlockSize() const override { return maxBlockSize; }
    double getSampleRate() const override { return sampleRate; }
    void sendParameter(ParameterIndex, bool) override {}

    void getPreset(PatcherStateInterface& state) override
    {
        if (getPresetGate != nullptr)
            getPresetGate->wait();
        for (int i = 0; i < 3; ++i)
            state.addDouble(id(i), values[i]);
        state.addDouble("tag", tag);
    }
    void setPreset(MillisecondTime, PatcherStateInterface& state) override
    {
        if (throwOnSetPreset)
            throw std::runtime_error("unreadable state");
        for (int i = 0; i < 3; ++i)
            if (state.containsValue(id(i)))
                setParameterValue(i, state.getDouble(id(i)), 0.0);
        if (state.containsValue("tag"))
            tag = state.getDouble("tag");
    }

    void processMidiEvent(MillisecondTime time, int, const uint8_t* data, Index length) override
    {
        if (length >= 3 && (data[0] & 0xF0) == 0xB0 && data[1] < 3)
            setParameterValue(data[1], data[2] / 63.5, time);
    }
    void processClockEvent(MillisecondTime, ClockIndex, bool, double) override {}
    void processNormalizedParameterEvent(ParameterIndex index, double value, MillisecondTime time) override
    {
        setParameterNormalized(index, value, time);
    }
    void processParameterEvent(ParameterIndex index, double value, MillisecondTime time) override
    {
        setParameterValue(index, value, time);
    }
    void processOutletEvent(EngineLink*, Index, double, MillisecondTime) override {}
    void processOutletAtCurrentTime(EngineLink*, Index, double) override {}
    void processDataViewUpdate(Index, MillisecondTime) override {}
    void processNumMessage(MessageTag, MessageTag, MillisecondTime, double) override {}
    void processListMessage(MessageTag, MessageTag, MillisecondTime, listbase<double>*) override {}
    void processBangMessage(MessageTag, MessageTag, MillisecondTime) override {}
    void processParameterBangEvent(ParameterIndex, MillisecondTime) override {}

    double tag = 0.0;

private:
    static bool isIndex(ParameterIndex index) { return index >= 0 && index < 3; }
    static const char* id(ParameterIndex index)
    {
        static const char* const ids[] = { "p0", "p1", "p2" };
        return isIndex(index) ? ids[index] : "";
    }

    double values[3] = { initialValues[0], initialValues[1], initialValues[2] };
    double reportedChange = 0.0;
    double sampleRate = 0.0;
    Index maxBlockSize = 0;
};

inline UniquePatcher own(ThreeParameterPatcher* patcher)
{
    return UniquePatcher(patcher);
}

// Records what drainEvents hands it; eventsAvailable only counts (it runs on
// the audio thread). The drain side is serialised by the interface.
class RecordingHandler : public EventHandler
{
public:
    struct Seen
    {
        EventKind kind;
        ParameterIndex index;
        double value;
        int presetType;
        int startupType;
    };

    std::atomic<uint64_t> wakeUps { 0 };
    std::atomic<bool> gone { false };
    std::atomic<uint64_t> callsAfterGone { 0 };
    Gate* eventsAvailableGate = nullptr;
    bool keepMessages = false;
    std::vector<Seen> seen;
    std::vector<MessageEvent> messages;

    void eventsAvailable() override
    {
        if (gone.load())
            callsAfterGone.fetch_add(1);
        if (eventsAvailableGate != nullptr)
            eventsAvailableGate->wait();
        wakeUps.fetch_add(1, std::memory_order_relaxed);
    }
    void handleParameterEvent(const ParameterEvent& e) override { note(EventKind::Parameter, e.index, e.value); }
    void handleMessageEvent(const MessageEvent& e) override
    {
        note(EventKind::Message, e.tag, e.number);
        if (keepMessages)
            messages.push_back(e);
    }
    void handlePresetEvent(const PresetEvent& e) override
    {
        note(EventKind::Preset, -1, 0.0);
        seen.back().presetType = static_cast<int>(e.type);
    }
    void handleStartupEvent(const StartupEvent& e) override
    {
        note(EventKind::Startup, -1, 0.0);
        seen.back().startupType = static_cast<int>(e.type);
    }

    std::vector<Seen> parameterEvents(ParameterIndex index) const
    {
        std::vector<Seen> out;
        for (const auto& s : seen)
            if (s.kind == EventKind::Parameter && s.index == index)
                out.push_back(s);
        return out;
    }

private:
    void note(EventKind kind, ParameterIndex index, double value)
    {
        if (gone.load())
            callsAfterGone.fetch_add(1);
        seen.push_back({ kind, index, value, -1, -1 });
    }
};

// The engine-side half of an interface the engine handed out.
inline ParameterEventInterfaceImpl* implementationOf(ParameterEventInterface& parameterInterface)
{
    return dynamic_cast<ParameterInterfaceAsync&>(parameterInterface).getImplementation().get();
}

// A stereo block of doubles: input 0.25 and -0.25, outputs prefilled with 9.
struct Block
{
    std::vector<double> inLeft, inRight, outLeft, outRight;
    const double* inputs[2];
    double* outputs[2];

    explicit Block(size_t n) : inLeft(n, 0.25), inRight(n, -0.25), outLeft(n, 9.0), outRight(n, 9.0)
    {
        inputs[0] = inLeft.data();
        inputs[1] = inRight.data();
        outputs[0] = outLeft.data();
        outputs[1] = outRight.data();
    }

    void refill()
    {
        std::fill(outLeft.begin(), outLeft.end(), 9.0);
        std::fill(outRight.begin(), outRight.end(), 9.0);
    }

    bool isSilent() const
    {
        return std::all_of(outLeft.begin(), outLeft.end(), [](double v) { return v == 0.0; })
               && std::all_of(outRight.begin(), outRight.end(), [](double v) { return v == 0.0; });
    }
};

} // namespace ThreadTest
