#pragma once

// The built VST3 as careless hosts drive it, through the framework's VST3 hosting (and, for the
// orders that hosting never makes, the plug-in's own VST3 interfaces). Each case checks what a
// host can see: no crash, finite output without subnormal numbers, the reported latency where a
// click comes out, the same sound at every buffer size, bypasses that pass the delayed input, and
// states that either take effect or leave everything as it was.
#include <juce_audio_processors/juce_audio_processors.h>

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>

#include <gtest/gtest.h>

#include "support/MessageLoop.h"
#include "support/ThreadCount.h"

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace qmvhost
{

using Channels = std::vector<std::vector<float>>;

// --- the plug-in ---------------------------------------------------------------------------------

std::unique_ptr<juce::AudioPluginInstance> createInstance(double rate = 48000.0, int block = 512);

using qmvtest::threadCount;

// The plug-in's timers and messages run on the host's message thread (the framework's hosting
// lends the plug-in its run loop): a host that waits lets them run.
using qmvtest::runMessageLoopFor;

// The host's message thread back in its loop for a moment: what is pending now runs (and what
// that posts in turn), nothing waits for what comes later. Bounded: a plug-in that posts for ever
// fails its test rather than hanging it.
using qmvtest::runPendingMessages;

// --- signals -------------------------------------------------------------------------------------

Channels silence(size_t frames);

// Independent uniform noise per channel of the given RMS.
Channels noise(size_t frames, double rms, unsigned seed = 1);

Channels click(size_t frames, size_t at, float height = 0.25f);

double largestDifference(const Channels& a, const Channels& b, size_t from = 0);

double peak(const Channels& x, size_t from = 0, size_t to = std::numeric_limits<size_t>::max());

// Index of the largest |left| sample in [from, to).
size_t largestLeftAt(const Channels& x, size_t from, size_t to);

// What a host must never be handed.
struct Defects
{
    size_t nonFinite = 0;
    size_t subnormal = 0;
};

Defects defectsOf(const Channels& x);

#define EXPECT_CLEAN(output)                                                                                           \
    do                                                                                                                 \
    {                                                                                                                  \
        const ::qmvhost::Defects defects = ::qmvhost::defectsOf(output);                                               \
        EXPECT_EQ(defects.nonFinite, 0u) << "non-finite output samples";                                               \
        EXPECT_EQ(defects.subnormal, 0u) << "subnormal output samples";                                                \
    } while (false)

bool hasHrirSet(double rate);

int lookAhead(double rate);

// --- the host ------------------------------------------------------------------------------------

// Block lengths a host hands out: a fixed length, or a list taken in turn.
struct BlockPlan
{
    std::vector<int> lengths { 512 };
    int next(size_t& position) const { return lengths[position++ % lengths.size()]; }
};

BlockPlan fixedBlocks(int length);

BlockPlan randomBlocks(int largest, unsigned seed);

// One hosted instance and what a host does with it.
class Host
{
public:
    explicit Host(std::unique_ptr<juce::AudioPluginInstance> p = createInstance()) : plugin(std::move(p)) {}

    juce::AudioPluginInstance& instance() { return *plugin; }

    juce::AudioProcessorParameter& parameter(const juce::String& name);

    // Plain values: "bypass" 0 or 1, "SPHERE" and "CONTOUR" 0, 1 or 2.
    void set(const juce::String& name, float plain);
    // The same from a thread of the host's other than the message thread: the hosting then hands
    // the value to the plug-in only with the next block, as automation comes during playback.
    void setWithTheNextBlock(const juce::String& name, float plain);

    bool useLayout(bool monoInput);

    // (Without setRateAndBufferSizeDetails first: the hosting skips a preparation whose rate and
    // block it already holds.)
    void prepare(double rate, int maximumBlock) { plugin->prepareToPlay(rate, maximumBlock); }

    int latency() const { return plugin->getLatencySamples(); }

    // Runs the input through in host blocks; before(start, length) runs ahead of each block.
    // The input bus's channels carry the input; the others hold noise, as a host's buffer may.
    Channels render(const Channels& input, const BlockPlan& plan = fixedBlocks(512),
                    const std::function<void(size_t, int)>& before = {});

    juce::MemoryBlock stateBlob();

    void restore(const void* data, size_t size) { plugin->setStateInformation(data, static_cast<int>(size)); }
    void restore(const juce::MemoryBlock& blob) { restore(blob.getData(), blob.getSize()); }
    void restore(const std::string& text) { restore(text.c_str(), text.size() + 1); }

    juce::MidiBuffer midi;
    // Whether the host's bypass is on for the block that starts at this sample (none: never).
    std::function<bool(size_t)> hostBypassed;

private:
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    juce::AudioBuffer<float> scratch;
};

// A fresh instance prepared at this rate and maximum, rendering the input in the plan's blocks.
Channels freshRender(const Channels& input, double rate, int maximumBlock, const BlockPlan& plan);

// --- the plug-in's own VST3 interfaces ------------------------------------------------------------

namespace vst = Steinberg::Vst;

// The hosted instance's processor interface, for the call orders the framework's hosting never
// makes (a block before any preparation, preparations without deactivation, 64-bit requests).
class RawProcessor
{
public:
    explicit RawProcessor(juce::AudioPluginInstance& instance);
    ~RawProcessor() { processor->release(); }
    RawProcessor(const RawProcessor&) = delete;
    RawProcessor& operator=(const RawProcessor&) = delete;

    Steinberg::tresult setup(double rate, int maximumBlock, int sampleSize = vst::kSample32);

    // What the plug-in reports now (a host's own copy may lag until it hears of a change).
    int latency() { return static_cast<int>(processor->getLatencySamples()); }

    void activate(bool on)
    {
        component->setActive(on ? 1 : 0);
        processor->setProcessing(on ? 1 : 0);
    }

    // Stereo in, stereo out, in blocks of the plan.
    Channels render(const Channels& input, const BlockPlan& plan = fixedBlocks(512));

    // Calls a host may make: 0 = no samples with buses, 1 = a parameter flush (nothing at all),
    // 2 = null channel pointers, 3 = no input bus, 4 = no output bus, 5 = more buses than there
    // are, 6 = fewer channels than the buses have.
    static constexpr int oddCallKinds = 7;
    void oddCall(int kind);

    Steinberg::tresult lastResult = Steinberg::kResultOk;

private:
    vst::IComponent* component = nullptr;
    vst::IAudioProcessor* processor = nullptr;
};

// --- state blobs ---------------------------------------------------------------------------------

// The host's blob (the framework's hosting wraps the component's and the controller's streams in
// XML) around bytes the plug-in's component gets as its state.
juce::MemoryBlock hostBlobAround(const void* bytes, size_t size);
juce::MemoryBlock hostBlobAround(const std::string& text);

// The plug-in's own blob inside a host blob: its JSON text, up to its terminating NUL.
std::string pluginTextOf(const juce::MemoryBlock& hostBlob);

// The plug-in's blob of an older session played with these settings (bypass off).
std::string sessionText(float sphere, float contour);

// The plug-in's blob with the patcher's value of one parameter replaced by a JSON text.
std::string withPatcherValue(const std::string& pluginText, const juce::String& parameter, const std::string& value);

double patcherValue(const std::string& pluginText, const juce::String& parameter);

// A fresh instance with host values set before its first preparation, rendering the input.
Channels settingsRender(const Channels& input, float bypass, float sphere, float contour, double rate = 48000.0);

} // namespace qmvhost
