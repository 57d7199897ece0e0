// The built VST3 as careless hosts drive it, through the framework's VST3 hosting (and, for the
// orders that hosting never makes, the plug-in's own VST3 interfaces): life-cycle orders, rates,
// buffer sizes, bus layouts, state blobs, parameter values and MIDI floods. Each case checks what
// a host can see: no crash, finite output without subnormal numbers, the reported latency where a
// click comes out, the same sound at every buffer size, bypasses that pass the delayed input, and
// states that either take effect or leave everything as it was.
#include <juce_audio_processors/juce_audio_processors.h>

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iomanip>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace juce::detail
{
// The framework's own step of its message loop (what its plug-in wrappers call on Linux).
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce::detail

namespace
{

using Channels = std::vector<std::vector<float>>;

// --- the plug-in ---------------------------------------------------------------------------------

juce::VST3PluginFormat& vst3Format()
{
    static juce::VST3PluginFormat format;
    return format;
}

const juce::PluginDescription& pluginDescription()
{
    static const juce::PluginDescription description = [] {
        // The .vst3 folder that holds the built module.
        juce::File bundle(QMV_VST3_MODULE);
        while (!bundle.hasFileExtension(".vst3") && bundle != bundle.getParentDirectory())
            bundle = bundle.getParentDirectory();
        juce::OwnedArray<juce::PluginDescription> types;
        vst3Format().findAllTypesForFile(types, bundle.getFullPathName());
        if (types.isEmpty())
            throw std::runtime_error("no VST3 plug-in in " + bundle.getFullPathName().toStdString());
        return *types[0];
    }();
    return description;
}

std::unique_ptr<juce::AudioPluginInstance> createInstance(double rate = 48000.0, int block = 512)
{
    juce::String error;
    auto instance = vst3Format().createInstanceFromDescription(pluginDescription(), rate, block, error);
    if (instance == nullptr)
        throw std::runtime_error("cannot load the plug-in: " + error.toStdString());
    return instance;
}

int threadCount()
{
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task"))
    {
        while (const dirent* entry = readdir(tasks))
            count += entry->d_name[0] != '.' ? 1 : 0;
        closedir(tasks);
    }
    return count;
}

// The plug-in's timers and messages run on the host's message thread (the framework's hosting
// lends the plug-in its run loop): a host that waits lets them run.
void pumpMessages(int milliseconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < deadline)
        if (!juce::detail::dispatchNextMessageOnSystemQueue(true))
            juce::Thread::sleep(1);
}

// --- signals -------------------------------------------------------------------------------------

Channels silence(size_t frames)
{
    return Channels(2, std::vector<float>(frames, 0.0f));
}

// Independent uniform noise per channel of the given RMS.
Channels noise(size_t frames, double rms, unsigned seed = 1)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> sample(-rms * std::sqrt(3.0), rms * std::sqrt(3.0));
    Channels channels = silence(frames);
    for (auto& channel : channels)
        for (float& x : channel)
            x = static_cast<float>(sample(random));
    return channels;
}

Channels click(size_t frames, size_t at, float height = 0.25f)
{
    Channels channels = silence(frames);
    channels[0][at] = channels[1][at] = height;
    return channels;
}

double largestDifference(const Channels& a, const Channels& b, size_t from = 0)
{
    double largest = 0.0;
    for (size_t c = 0; c < std::min(a.size(), b.size()); ++c)
        for (size_t i = from; i < std::min(a[c].size(), b[c].size()); ++i)
        {
            const double d = std::fabs(static_cast<double>(a[c][i]) - b[c][i]);
            if (!(d <= largest))
                largest = d;
        }
    return largest;
}

double peak(const Channels& x, size_t from = 0, size_t to = std::numeric_limits<size_t>::max())
{
    double largest = 0.0;
    for (const auto& channel : x)
    {
        const auto end = channel.begin() + static_cast<std::ptrdiff_t>(std::min(to, channel.size()));
        for (auto it = channel.begin() + static_cast<std::ptrdiff_t>(std::min(from, channel.size())); it < end; ++it)
            largest = std::max(largest, static_cast<double>(std::fabs(*it)));
    }
    return largest;
}

// What a host must never be handed.
struct Defects
{
    size_t nonFinite = 0;
    size_t subnormal = 0;
};

Defects defectsOf(const Channels& x)
{
    Defects found;
    for (const auto& channel : x)
        for (float v : channel)
        {
            if (!std::isfinite(v))
                ++found.nonFinite;
            else if (v != 0.0f && std::fabs(v) < std::numeric_limits<float>::min())
                ++found.subnormal;
        }
    return found;
}

#define EXPECT_CLEAN(output)                                                                                           \
    do                                                                                                                 \
    {                                                                                                                  \
        const Defects defects = defectsOf(output);                                                                     \
        EXPECT_EQ(defects.nonFinite, 0u) << "non-finite output samples";                                               \
        EXPECT_EQ(defects.subnormal, 0u) << "subnormal output samples";                                                \
    } while (false)

// --- the host ------------------------------------------------------------------------------------

// Block lengths a host hands out: a fixed length, or a list taken in turn.
struct BlockPlan
{
    std::vector<int> lengths { 512 };
    int next(size_t& position) const { return lengths[position++ % lengths.size()]; }
};

BlockPlan fixedBlocks(int length)
{
    return BlockPlan { { length } };
}

BlockPlan randomBlocks(int largest, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> length(0, largest);
    BlockPlan plan;
    plan.lengths.clear();
    for (int i = 0; i < 4096; ++i)
        plan.lengths.push_back(length(random));
    return plan;
}

// One hosted instance and what a host does with it.
class Host
{
public:
    explicit Host(std::unique_ptr<juce::AudioPluginInstance> p = createInstance()) : plugin(std::move(p)) {}

    juce::AudioPluginInstance& instance() { return *plugin; }

    juce::AudioProcessorParameter& parameter(const juce::String& name)
    {
        for (auto* p : plugin->getParameters())
            if (p->getName(64) == name)
                return *p;
        throw std::runtime_error("no parameter " + name.toStdString());
    }

    // Plain values: "bypass" 0 or 1, "SPHERE" and "CONTOUR" 0, 1 or 2.
    void set(const juce::String& name, float plain)
    {
        parameter(name).setValueNotifyingHost(name == "bypass" ? plain : plain / 2.0f);
    }

    bool useLayout(bool monoInput)
    {
        auto layout = plugin->getBusesLayout();
        layout.inputBuses.getReference(0) = monoInput ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
        layout.outputBuses.getReference(0) = juce::AudioChannelSet::stereo();
        return plugin->setBusesLayout(layout);
    }

    // (Without setRateAndBufferSizeDetails first: the hosting skips a preparation whose rate and
    // block it already holds.)
    void prepare(double rate, int maximumBlock) { plugin->prepareToPlay(rate, maximumBlock); }

    int latency() const { return plugin->getLatencySamples(); }

    // Runs the input through in host blocks; before(start, length) runs ahead of each block.
    // The input bus's channels carry the input; the others hold noise, as a host's buffer may.
    Channels render(const Channels& input, const BlockPlan& plan = fixedBlocks(512),
                    const std::function<void(size_t, int)>& before = {})
    {
        const size_t total = input[0].size();
        const int inputs = plugin->getTotalNumInputChannels();
        const int channels = std::max({ 2, inputs, plugin->getTotalNumOutputChannels() });
        Channels output = silence(total);
        std::mt19937 random(3);
        std::uniform_real_distribution<float> garbage(-1.0f, 1.0f);
        size_t position = 0;
        for (size_t start = 0; start < total;)
        {
            const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(plan.next(position)), total - start));
            midi.clear();
            if (before)
                before(start, n);
            scratch.setSize(channels, n, false, false, true);
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < n; ++i)
                    scratch.setSample(c, i,
                                      c < inputs ? input[static_cast<size_t>(c)][start + static_cast<size_t>(i)]
                                                 : garbage(random));
            if (hostBypassed && hostBypassed(start))
                plugin->processBlockBypassed(scratch, midi);
            else
                plugin->processBlock(scratch, midi);
            for (size_t c = 0; c < 2; ++c)
                for (int i = 0; i < n; ++i)
                    output[c][start + static_cast<size_t>(i)] = scratch.getSample(static_cast<int>(c), i);
            start += static_cast<size_t>(n);
        }
        return output;
    }

    std::string state()
    {
        juce::MemoryBlock blob;
        plugin->getStateInformation(blob);
        return blob.toString().toStdString();
    }

    juce::MemoryBlock stateBlob()
    {
        juce::MemoryBlock blob;
        plugin->getStateInformation(blob);
        return blob;
    }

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

// Index of the largest |left| sample in [from, to).
size_t largestLeftAt(const Channels& x, size_t from, size_t to)
{
    size_t best = from;
    for (size_t i = from; i < std::min(to, x[0].size()); ++i)
        if (std::fabs(x[0][i]) > std::fabs(x[0][best]))
            best = i;
    return best;
}

bool hasHrirSet(double rate)
{
    for (double r : { 44100.0, 48000.0, 88200.0, 96000.0, 192000.0 })
        if (r == rate)
            return true;
    return false;
}

int lookAhead(double rate)
{
    return static_cast<int>(std::lround(0.003 * rate));
}

} // namespace

// --- rates ---------------------------------------------------------------------------------------

class HostRates : public ::testing::TestWithParam<double>
{
};

TEST_P(HostRates, LatencyIsTheClicksDelayAndTheOutputIsClean)
{
    const double rate = GetParam();
    Host host;
    host.set("SPHERE", 1.0f);
    host.set("CONTOUR", 1.0f);
    host.prepare(rate, 512);
    const int latency = host.latency();
    EXPECT_GE(latency, lookAhead(rate));
    EXPECT_LE(latency, static_cast<int>(rate * 0.05)) << "more than 50 ms of latency";

    const size_t clickAt = 1000;
    const size_t window = static_cast<size_t>(latency) + static_cast<size_t>(rate / 100.0);
    const Channels output = host.render(click(clickAt + window + 1, clickAt));
    EXPECT_CLEAN(output);
    EXPECT_EQ(peak(output, 0, clickAt), 0.0) << "output before the click";
    if (hasHrirSet(rate))
    {
        EXPECT_NEAR(static_cast<double>(largestLeftAt(output, clickAt, clickAt + window + 1) - clickAt), latency, 1.0);
    }
    else
    {
        EXPECT_EQ(latency, lookAhead(rate));
        EXPECT_EQ(peak(output), 0.0) << "a rate without an HRIR set renders silence";
    }

    // Loud noise (the limiter working), then its tail: finite, no subnormal numbers, no overload.
    Channels loud = noise(static_cast<size_t>(rate / 4), 0.5, 11);
    const Channels tail = silence(static_cast<size_t>(rate * 2));
    const Channels loudOut = host.render(loud, fixedBlocks(512));
    const Channels tailOut = host.render(tail, fixedBlocks(512));
    EXPECT_CLEAN(loudOut);
    EXPECT_CLEAN(tailOut);
    EXPECT_LE(peak(loudOut), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Rates, HostRates,
                         ::testing::Values(8000.0, 22050.0, 32000.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0,
                                           192000.0, 384000.0, 768000.0),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param)); });

// Some drivers report a standard rate a hair off (47999.9999 Hz): within 0.01 % the plug-in sounds,
// and reports its latency, exactly as at the standard rate. Further off, a rate has no HRIR set.
TEST(HostRates, RatesAHairOffTheStandardOnesSoundAsTheStandardRate)
{
    struct Case
    {
        double reported;
        double standard;
    };
    const Channels input = noise(24000, 0.3, 12);
    for (const Case c : { Case { 47999.9999, 48000.0 }, Case { 44099.9999, 44100.0 }, Case { 95999.99, 96000.0 } })
    {
        SCOPED_TRACE(testing::Message() << std::setprecision(10) << c.reported);
        Host reported;
        reported.prepare(c.reported, 512);
        Host standard;
        standard.prepare(c.standard, 512);
        EXPECT_EQ(reported.latency(), standard.latency());
        const Channels output = reported.render(input);
        EXPECT_GT(peak(output), 0.01);
        EXPECT_LT(largestDifference(output, standard.render(input)), 1e-6);
    }
    Host further;
    further.prepare(47990.0, 512);
    EXPECT_EQ(further.latency(), lookAhead(47990.0));
    EXPECT_EQ(peak(further.render(input)), 0.0);
}

// --- buffer sizes --------------------------------------------------------------------------------

namespace
{

const Channels& nullInput()
{
    static const Channels input = [] {
        Channels x = noise(24000, 0.3, 5);
        return x;
    }();
    return input;
}

Channels renderAt(const BlockPlan& plan, int maximumBlock)
{
    Host host;
    host.prepare(48000.0, maximumBlock);
    return host.render(nullInput(), plan);
}

const Channels& reference512()
{
    static const Channels output = renderAt(fixedBlocks(512), 512);
    return output;
}

} // namespace

class HostBufferSizes : public ::testing::TestWithParam<int>
{
};

TEST_P(HostBufferSizes, GiveTheSameSoundAsA512Render)
{
    const int length = GetParam();
    const Channels output = renderAt(fixedBlocks(length), length);
    EXPECT_CLEAN(output);
    EXPECT_LT(largestDifference(output, reference512()), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Sizes, HostBufferSizes,
                         ::testing::Values(1, 2, 3, 7, 31, 64, 100, 333, 511, 512, 513, 1024, 4096, 8192, 65536));

TEST(HostBuffers, VaryingAndEmptyBlocksGiveTheSameSound)
{
    const Channels randomOutput = renderAt(randomBlocks(4096, 9), 4096);
    EXPECT_LT(largestDifference(randomOutput, reference512()), 1e-6);
    BlockPlan alternating { { 0, 511, 1, 0, 0, 2048, 37, 300 } };
    const Channels alternatingOutput = renderAt(alternating, 2048);
    EXPECT_LT(largestDifference(alternatingOutput, reference512()), 1e-6);
}

TEST(HostBuffers, AMaximumOfZeroOrOneStillGivesFiniteSound)
{
    for (int maximum : { 0, 1 })
    {
        Host host;
        host.prepare(48000.0, maximum);
        const Channels output = host.render(noise(4800, 0.3), fixedBlocks(std::max(1, maximum)));
        EXPECT_CLEAN(output);
    }
}

size_t firstDifference(const Channels& a, const Channels& b, double tolerance = 1e-6)
{
    for (size_t i = 0; i < a[0].size(); ++i)
        for (size_t c = 0; c < 2; ++c)
            if (std::fabs(a[c][i] - b[c][i]) > tolerance)
                return i;
    return a[0].size();
}

// --- the plug-in's own VST3 interfaces ------------------------------------------------------------

namespace
{

namespace vst = Steinberg::Vst;

// The hosted instance's processor interface, for the call orders the framework's hosting never
// makes (a block before any preparation, preparations without deactivation, 64-bit requests).
class RawProcessor
{
public:
    explicit RawProcessor(juce::AudioPluginInstance& instance)
    {
        struct ComponentOf : juce::ExtensionsVisitor
        {
            void visitVST3Client(const VST3Client& client) override { found = client.getIComponentPtr(); }
            vst::IComponent* found = nullptr;
        } visitor;
        instance.getExtensions(visitor);
        auto* component = visitor.found;
        if (component == nullptr)
            throw std::runtime_error("the hosted instance has no VST3 component");
        void* found = nullptr;
        if (component->queryInterface(vst::IAudioProcessor_iid, &found) != Steinberg::kResultOk || found == nullptr)
            throw std::runtime_error("the component has no audio processor interface");
        processor = static_cast<vst::IAudioProcessor*>(found);
        this->component = component;
        // As a host does before its first block: the main buses on.
        component->activateBus(vst::kAudio, vst::kInput, 0, 1);
        component->activateBus(vst::kAudio, vst::kOutput, 0, 1);
    }
    ~RawProcessor() { processor->release(); }
    RawProcessor(const RawProcessor&) = delete;
    RawProcessor& operator=(const RawProcessor&) = delete;

    Steinberg::tresult setup(double rate, int maximumBlock, int sampleSize = vst::kSample32)
    {
        vst::ProcessSetup setup {};
        setup.processMode = vst::kRealtime;
        setup.symbolicSampleSize = sampleSize;
        setup.maxSamplesPerBlock = maximumBlock;
        setup.sampleRate = rate;
        return processor->setupProcessing(setup);
    }

    // What the plug-in reports now (a host's own copy may lag until it hears of a change).
    int latency() { return static_cast<int>(processor->getLatencySamples()); }

    void activate(bool on)
    {
        component->setActive(on ? 1 : 0);
        processor->setProcessing(on ? 1 : 0);
    }

    // Stereo in, stereo out, in blocks of the plan.
    Channels render(const Channels& input, const BlockPlan& plan = fixedBlocks(512))
    {
        const size_t total = input[0].size();
        Channels output = silence(total);
        size_t position = 0;
        for (size_t start = 0; start < total;)
        {
            const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(plan.next(position)), total - start));
            std::vector<std::vector<float>> in(2, std::vector<float>(static_cast<size_t>(std::max(n, 1))));
            std::vector<std::vector<float>> out(2, std::vector<float>(static_cast<size_t>(std::max(n, 1)), 9.0f));
            for (size_t c = 0; c < 2; ++c)
                std::copy_n(input[c].begin() + static_cast<std::ptrdiff_t>(start), n, in[c].begin());
            float* inPointers[2] = { in[0].data(), in[1].data() };
            float* outPointers[2] = { out[0].data(), out[1].data() };
            vst::AudioBusBuffers inBus;
            inBus.numChannels = 2;
            inBus.channelBuffers32 = inPointers;
            vst::AudioBusBuffers outBus;
            outBus.numChannels = 2;
            outBus.channelBuffers32 = outPointers;
            vst::ProcessData data;
            data.processMode = vst::kRealtime;
            data.symbolicSampleSize = vst::kSample32;
            data.numSamples = n;
            data.numInputs = 1;
            data.numOutputs = 1;
            data.inputs = &inBus;
            data.outputs = &outBus;
            lastResult = processor->process(data);
            for (size_t c = 0; c < 2; ++c)
                std::copy_n(out[c].begin(), n, output[c].begin() + static_cast<std::ptrdiff_t>(start));
            start += static_cast<size_t>(n);
        }
        return output;
    }

    // Calls a host may make: 0 = no samples with buses, 1 = a parameter flush (nothing at all),
    // 2 = null channel pointers, 3 = no input bus, 4 = no output bus, 5 = more buses than there
    // are, 6 = fewer channels than the buses have.
    static constexpr int oddCallKinds = 7;
    void oddCall(int kind)
    {
        std::vector<float> samples(2 * 512, 0.0f);
        float* pointers[2] = { samples.data(), samples.data() + 512 };
        float* none[2] = { nullptr, nullptr };
        vst::AudioBusBuffers buses[2];
        for (auto& bus : buses)
        {
            bus.numChannels = kind == 6 ? 1 : 2;
            bus.channelBuffers32 = kind == 2 ? none : pointers;
        }
        vst::ProcessData data;
        data.processMode = vst::kRealtime;
        data.symbolicSampleSize = vst::kSample32;
        data.numSamples = kind <= 1 ? 0 : 512;
        data.numInputs = kind == 1 || kind == 3 ? 0 : kind == 5 ? 2 : 1;
        data.numOutputs = kind == 1 || kind == 4 ? 0 : kind == 5 ? 2 : 1;
        data.inputs = data.numInputs > 0 ? buses : nullptr;
        data.outputs = data.numOutputs > 0 ? buses : nullptr;
        lastResult = processor->process(data);
    }

    Steinberg::tresult lastResult = Steinberg::kResultOk;

private:
    vst::IComponent* component = nullptr;
    vst::IAudioProcessor* processor = nullptr;
};

Channels freshRender(const Channels& input, double rate, int maximumBlock, const BlockPlan& plan)
{
    Host host;
    host.prepare(rate, maximumBlock);
    return host.render(input, plan);
}

} // namespace

// --- life cycle ----------------------------------------------------------------------------------

TEST(HostLifeCycle, BlocksBeforeAnyPreparationAreSilentAndChangeNothing)
{
    const Channels input = noise(9600, 0.3, 21);
    Host host;
    {
        RawProcessor raw(host.instance());
        const Channels early = raw.render(input, fixedBlocks(512));
        EXPECT_CLEAN(early);
        EXPECT_EQ(peak(early), 0.0) << "an unprepared plug-in should output silence";
    }
    host.prepare(48000.0, 512);
    EXPECT_LT(largestDifference(host.render(input), freshRender(input, 48000.0, 512, fixedBlocks(512))), 1e-6);
}

TEST(HostLifeCycle, BlocksAfterReleaseAndDoubleReleasesChangeNothing)
{
    const Channels input = noise(9600, 0.3, 22);
    Host host;
    host.prepare(48000.0, 512);
    host.render(input);
    host.instance().releaseResources();
    {
        RawProcessor raw(host.instance());
        const Channels afterRelease = raw.render(input, fixedBlocks(512));
        EXPECT_CLEAN(afterRelease);
    }
    host.instance().releaseResources();
    host.instance().releaseResources();
    host.prepare(48000.0, 512);
    EXPECT_LT(largestDifference(host.render(input), freshRender(input, 48000.0, 512, fixedBlocks(512))), 1e-6);
}

// Rates no audio device has (a billion hertz would take the reverb's delay lines past any memory):
// the blocks that follow are silent, and a sound set-up afterwards gives the sound of a fresh
// instance. (Every set-up announces the blocks' length as the maximum: the framework's VST3
// wrapper copies each block into a scratch buffer of the announced maximum before the plug-in
// sees it.)
TEST(HostLifeCycle, NonsenseRatesGiveSilenceAndChangeNothingAfter)
{
    const Channels input = noise(9600, 0.3, 20);
    Host host;
    RawProcessor raw(host.instance());
    for (const double rate : { 0.0, -48000.0, std::numeric_limits<double>::quiet_NaN(), 1.0, 999.0, 1.0e9, 1.0e300 })
    {
        SCOPED_TRACE(testing::Message() << rate);
        raw.setup(rate, 512);
        raw.activate(true);
        EXPECT_EQ(peak(raw.render(input, fixedBlocks(512))), 0.0);
        raw.activate(false);
    }
    ASSERT_EQ(raw.setup(48000.0, 512), Steinberg::kResultTrue);
    raw.activate(true);
    EXPECT_LT(largestDifference(raw.render(input), freshRender(input, 48000.0, 512, fixedBlocks(512))), 1e-6);
    raw.activate(false);
}

TEST(HostLifeCycle, PreparationsWithoutDeactivationSoundAsAFreshInstanceAtTheLastSetting)
{
    const Channels input = noise(19200, 0.3, 23);
    Host host;
    RawProcessor raw(host.instance());
    ASSERT_EQ(raw.setup(44100.0, 64), Steinberg::kResultTrue);
    raw.activate(true);
    raw.render(input, fixedBlocks(64));
    ASSERT_EQ(raw.setup(96000.0, 1024), Steinberg::kResultTrue);
    raw.activate(true);
    const Channels output = raw.render(input, fixedBlocks(1024));
    EXPECT_CLEAN(output);
    EXPECT_LT(largestDifference(output, freshRender(input, 96000.0, 1024, fixedBlocks(1024))), 1e-6);
    raw.activate(false);
}

TEST(HostLifeCycle, ARePreparationAtAnotherRateAndBlockSoundsAsAFreshInstance)
{
    const Channels input = noise(19200, 0.3, 24);
    Host host;
    host.prepare(48000.0, 512);
    host.render(input);
    host.prepare(88200.0, 100);
    EXPECT_LT(
        largestDifference(host.render(input, fixedBlocks(100)), freshRender(input, 88200.0, 100, fixedBlocks(100))),
        1e-6);
    host.prepare(22050.0, 4096);
    host.render(input, fixedBlocks(333));
    host.prepare(48000.0, 512);
    EXPECT_LT(largestDifference(host.render(input), freshRender(input, 48000.0, 512, fixedBlocks(512))), 1e-6);
}

TEST(HostLifeCycle, SixteenInstancesAtOnceSoundAlikeAndLeaveNoThreadBehind)
{
    {
        Host warmUp;
        warmUp.prepare(48000.0, 256);
    }
    const int threadsBefore = threadCount();
    const Channels input = noise(4800, 0.3, 25);
    {
        std::vector<std::unique_ptr<Host>> hosts;
        for (int i = 0; i < 16; ++i)
        {
            hosts.push_back(std::make_unique<Host>());
            hosts.back()->prepare(48000.0, 256);
        }
        const Channels first = hosts[0]->render(input, fixedBlocks(256));
        for (size_t i = 1; i < hosts.size(); ++i)
            EXPECT_EQ(largestDifference(hosts[i]->render(input, fixedBlocks(256)), first), 0.0) << "instance " << i;
    }
    EXPECT_LE(threadCount(), threadsBefore);
}

TEST(HostLifeCycle, InstancesMadeAndDestroyedQuicklyLeaveNoThreadBehind)
{
    {
        Host warmUp;
    }
    const int threadsBefore = threadCount();
    for (int i = 0; i < 30; ++i)
    {
        Host host;
        if (i % 3 == 1)
            host.prepare(48000.0, 512);
        if (i % 3 == 2)
        {
            host.prepare(44100.0, 64);
            host.render(noise(256, 0.1), fixedBlocks(64));
        }
    }
    EXPECT_LE(threadCount(), threadsBefore);
}

// The reported latency belongs to the rate: settings, bypass and the host's buffer never move it,
// and the host is told the same number the plug-in reports.
TEST(HostLatency, StaysWhateverTheSettingsBypassAndBuffers)
{
    for (double rate : { 44100.0, 96000.0, 32000.0 })
    {
        Host host;
        host.prepare(rate, 512);
        const int latency = host.latency();
        RawProcessor raw(host.instance());
        EXPECT_EQ(raw.latency(), latency);
        host.render(noise(static_cast<size_t>(rate / 4), 0.1), fixedBlocks(512), [&](size_t start, int) {
            const auto step = static_cast<float>(start / 512 % 3);
            host.set("SPHERE", step);
            host.set("CONTOUR", 2.0f - step);
            host.set("bypass", step == 1.0f ? 1.0f : 0.0f);
            EXPECT_EQ(raw.latency(), latency) << rate;
        });
        for (int block : { 64, 4096, 1 })
        {
            host.prepare(rate, block);
            EXPECT_EQ(raw.latency(), latency) << rate << " block " << block;
            EXPECT_EQ(host.latency(), latency) << rate << " block " << block;
        }
        host.prepare(rate == 96000.0 ? 48000.0 : 96000.0, 512);
        for (int wait = 0; wait < 100 && host.latency() != raw.latency(); ++wait)
            pumpMessages(20);
        EXPECT_EQ(host.latency(), raw.latency()) << "the host's copy after a rate change";
    }
}

// Each call that carries samples carries silence, one check interval long: afterwards the
// plug-in sounds as one that played that silence.
TEST(HostLifeCycle, OddProcessCallsChangeNothing)
{
    const Channels input = noise(9600, 0.3, 26);
    Host host;
    host.prepare(48000.0, 512);
    {
        RawProcessor raw(host.instance());
        for (int kind = 0; kind < RawProcessor::oddCallKinds; ++kind)
            raw.oddCall(kind);
    }
    EXPECT_LT(largestDifference(host.render(input), freshRender(input, 48000.0, 512, fixedBlocks(512))), 1e-6);
}

TEST(HostLifeCycle, AnOfflineRenderSoundsAsARealTimeOne)
{
    const Channels input = noise(24000, 0.3, 27);
    Host host;
    host.instance().setNonRealtime(true);
    host.prepare(48000.0, 4096);
    EXPECT_LT(
        largestDifference(host.render(input, fixedBlocks(4096)), freshRender(input, 48000.0, 512, fixedBlocks(512))),
        1e-6);
}

// --- tail ----------------------------------------------------------------------------------------

// Hosts that stop processing once the input is silent, or end an export at the last clip, keep
// the reported tail (after the latency): the reverb must be over by then.
TEST(HostTail, TheReverbIsOverWithinTheReportedTail)
{
    for (const double rate : { 44100.0, 96000.0 })
        for (const float contour : { 0.0f, 2.0f })
        {
            Host host;
            host.set("CONTOUR", contour);
            host.prepare(rate, 512);
            const Channels input = noise(static_cast<size_t>(rate), 0.5, 41);
            const double reported = host.instance().getTailLengthSeconds();
            host.render(input);
            const Channels tail = host.render(silence(static_cast<size_t>(rate * (reported + 1.0))));
            const auto end = static_cast<size_t>(host.latency()) + static_cast<size_t>(std::ceil(reported * rate));
            // -90 dB below the input's peak, and an audible tail inside the reported one.
            EXPECT_LT(peak(tail, end), peak(input) * 3.2e-5) << rate << " CONTOUR " << contour;
            EXPECT_GT(peak(tail, static_cast<size_t>(host.latency()) + static_cast<size_t>(rate / 10)), peak(input) * 1e-3)
                << rate << " CONTOUR " << contour;
        }
}

// --- transport -----------------------------------------------------------------------------------

namespace
{

// A play head that reports whatever it is told, odd values included.
class OddPlayHead : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override { return position; }
    PositionInfo position;
};

} // namespace

// Tempo, time signature, position and transport state from the host do not shape the sound, odd
// values included (no tempo, a negative one, NaN, a signature of 0/0, a position at infinity).
TEST(HostTransport, OddTimingInformationChangesNothing)
{
    const Channels input = noise(24000, 0.3, 28);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    OddPlayHead head;
    Host host;
    host.instance().setPlayHead(&head);
    host.prepare(48000.0, 512);
    const double tempos[] = { 120.0, 0.0, -120.0, nan, 1.0e12, inf };
    const double positions[] = { 0.0, -4.0, nan, inf, 1.0e15 };
    const Channels output = host.render(input, fixedBlocks(512), [&](size_t start, int) {
        const auto step = start / 512;
        head.position.setBpm(tempos[step % 6]);
        head.position.setPpqPosition(positions[step % 5]);
        head.position.setTimeInSamples(static_cast<juce::int64>(start) - 1000);
        head.position.setTimeSignature(
            juce::AudioPlayHead::TimeSignature { static_cast<int>(step % 3) * 3, static_cast<int>(step % 2) * 4 });
        head.position.setIsPlaying(step % 2 == 0);
        head.position.setIsLooping(step % 3 == 0);
        head.position.setLoopPoints(juce::AudioPlayHead::LoopPoints { nan, -inf });
    });
    host.instance().setPlayHead(nullptr);
    EXPECT_CLEAN(output);
    EXPECT_LT(largestDifference(output, freshRender(input, 48000.0, 512, fixedBlocks(512))), 1e-6);
}

// --- input ---------------------------------------------------------------------------------------

// A failing plug-in before this one may hand on NaN, infinity, huge or subnormal samples: the
// output stays clean and bounded, non-finite samples are heard as zeros (processed or bypassed),
// and the track keeps sounding afterwards.
TEST(HostInput, OddSamplesNeverSilenceTheTrackNorLeaveIt)
{
    const float odd[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(), 1e30f,
                          std::numeric_limits<float>::max(),       1e-40f };
    for (const bool bypassed : { false, true })
    {
        const Channels clean = noise(48000, 0.3, 29);
        auto renderWith = [&](float value) {
            Channels input = clean;
            for (size_t i = 1000; i < 1010; ++i)
                input[i % 2][i] = value;
            Host host;
            host.set("bypass", bypassed ? 1.0f : 0.0f);
            host.prepare(48000.0, 512);
            return host.render(input);
        };
        const Channels withZeros = renderWith(0.0f);
        for (const float value : odd)
        {
            const Channels output = renderWith(value);
            EXPECT_CLEAN(output);
            if (!std::isfinite(value))
            {
                EXPECT_EQ(largestDifference(output, withZeros), 0.0) << value << (bypassed ? " bypassed" : "");
            }
            else if (!bypassed)
            {
                EXPECT_LE(peak(output), 1.0) << value;
            }
            EXPECT_GT(peak(output, 24000), 0.1) << value << (bypassed ? " bypassed" : "") << ": the track still sounds";
        }
    }
}

// --- layouts -------------------------------------------------------------------------------------

TEST(HostLayouts, AMonoInputSoundsAsTheSameSignalOnBothStereoInputs)
{
    Channels input = noise(9600, 0.3, 31);
    input[1] = input[0];
    Host mono;
    ASSERT_TRUE(mono.useLayout(true));
    mono.prepare(48000.0, 512);
    const Channels monoOutput = mono.render(input);
    EXPECT_CLEAN(monoOutput);
    EXPECT_LT(largestDifference(monoOutput, freshRender(input, 48000.0, 512, fixedBlocks(512))), 1e-6);
}

TEST(HostLayouts, ALayoutSwitchBetweenPreparationsSoundsAsAFreshInstance)
{
    Channels input = noise(9600, 0.3, 32);
    input[1] = input[0];
    Host host;
    host.prepare(48000.0, 512);
    host.render(noise(9600, 0.3, 33));
    host.instance().releaseResources();
    ASSERT_TRUE(host.useLayout(true));
    host.prepare(48000.0, 512);
    const Channels monoOutput = host.render(input);
    EXPECT_LT(largestDifference(monoOutput, freshRender(input, 48000.0, 512, fixedBlocks(512))), 1e-6);
    host.instance().releaseResources();
    ASSERT_TRUE(host.useLayout(false));
    host.prepare(48000.0, 512);
    EXPECT_LT(largestDifference(host.render(input), freshRender(input, 48000.0, 512, fixedBlocks(512))), 1e-6);
}

TEST(HostLayouts, UnsupportedLayoutsAreRefusedAndTheLastOneStays)
{
    Host host;
    const auto before = host.instance().getBusesLayout();
    for (const auto& input : { juce::AudioChannelSet::create5point1(), juce::AudioChannelSet::quadraphonic() })
    {
        auto layout = before;
        layout.inputBuses.getReference(0) = input;
        EXPECT_FALSE(host.instance().setBusesLayout(layout)) << input.getDescription();
    }
    auto monoOutput = before;
    monoOutput.outputBuses.getReference(0) = juce::AudioChannelSet::mono();
    EXPECT_FALSE(host.instance().setBusesLayout(monoOutput));
    EXPECT_TRUE(host.instance().getBusesLayout() == before);
    host.prepare(48000.0, 512);
    const Channels input = noise(4800, 0.3, 34);
    EXPECT_LT(largestDifference(host.render(input), freshRender(input, 48000.0, 512, fixedBlocks(512))), 1e-6);
}

// A VST3 host may switch any bus off; the plug-in then hears silence on a switched-off input.
TEST(HostLayouts, SwitchedOffBusesGiveCleanOutputAndSwitchBackOn)
{
    const Channels input = noise(4800, 0.3, 35);
    for (const bool inputOff : { true, false })
    {
        Host host;
        const auto before = host.instance().getBusesLayout();
        auto layout = before;
        (inputOff ? layout.inputBuses : layout.outputBuses).getReference(0) = juce::AudioChannelSet::disabled();
        if (host.instance().setBusesLayout(layout))
        {
            host.prepare(48000.0, 512);
            const Channels output = host.render(input);
            EXPECT_CLEAN(output);
            if (inputOff)
            {
                EXPECT_EQ(peak(output), 0.0) << "silence in gives silence out";
            }
            host.instance().releaseResources();
            ASSERT_TRUE(host.instance().setBusesLayout(before));
        }
        host.prepare(48000.0, 512);
        EXPECT_LT(largestDifference(host.render(input), freshRender(input, 48000.0, 512, fixedBlocks(512))), 1e-6)
            << (inputOff ? "input" : "output") << " bus back on";
    }
}

// --- state ---------------------------------------------------------------------------------------

namespace
{

// The host's blob (the framework's hosting wraps the component's and the controller's streams in
// XML) around bytes the plug-in's component gets as its state.
juce::MemoryBlock hostBlobAround(const void* bytes, size_t size)
{
    juce::XmlElement state("VST3PluginState");
    state.createNewChildElement("IComponent")->addTextElement(juce::MemoryBlock(bytes, size).toBase64Encoding());
    juce::MemoryBlock blob;
    juce::AudioProcessor::copyXmlToBinary(state, blob);
    return blob;
}

juce::MemoryBlock hostBlobAround(const std::string& text)
{
    return hostBlobAround(text.c_str(), text.size() + 1);
}

// The plug-in's own blob inside a host blob: its JSON text, up to its terminating NUL.
std::string pluginTextOf(const juce::MemoryBlock& hostBlob)
{
    const auto xml = juce::AudioProcessor::getXmlFromBinary(hostBlob.getData(), static_cast<int>(hostBlob.getSize()));
    if (xml == nullptr || xml->getChildByName("IComponent") == nullptr)
        return {};
    juce::MemoryBlock component;
    component.fromBase64Encoding(xml->getChildByName("IComponent")->getAllSubText());
    const auto* bytes = static_cast<const char*>(component.getData());
    return std::string(bytes, strnlen(bytes, component.getSize()));
}

// The plug-in's blob of an older session played with these settings (bypass off).
std::string sessionText(float sphere, float contour)
{
    Host older;
    older.set("SPHERE", sphere);
    older.set("CONTOUR", contour);
    older.prepare(48000.0, 512);
    older.render(silence(1024));
    return pluginTextOf(older.stateBlob());
}

// The plug-in's blob with the patcher's value of one parameter replaced by a JSON text.
std::string withPatcherValue(const std::string& pluginText, const juce::String& parameter, const std::string& value)
{
    auto blob = juce::JSON::parse(pluginText);
    auto patcher = juce::JSON::parse(blob.getProperty("patcher", "").toString());
    const auto old = juce::JSON::toString(patcher[parameter.toRawUTF8()], true);
    auto patcherText = juce::JSON::toString(patcher, true).toStdString();
    const auto key = "\"" + parameter.toStdString() + "\": " + old.toStdString();
    const auto at = patcherText.find(key);
    if (at == std::string::npos)
        throw std::runtime_error("no " + key + " in " + patcherText);
    patcherText.replace(at, key.size(), "\"" + parameter.toStdString() + "\":{\"value\":" + value + "}");
    blob.getDynamicObject()->setProperty("patcher", juce::String(patcherText));
    return juce::JSON::toString(blob, true).toStdString();
}

double patcherValue(const std::string& pluginText, const juce::String& parameter)
{
    const auto blob = juce::JSON::parse(pluginText);
    const auto patcher = juce::JSON::parse(blob.getProperty("patcher", "").toString());
    return static_cast<double>(patcher[parameter.toRawUTF8()]["value"]);
}

// A fresh instance with host values set before its first preparation, rendering the input.
Channels settingsRender(const Channels& input, float bypass, float sphere, float contour, double rate = 48000.0)
{
    Host host;
    host.set("bypass", bypass);
    host.set("SPHERE", sphere);
    host.set("CONTOUR", contour);
    host.prepare(rate, 512);
    return host.render(input);
}

std::vector<std::pair<std::string, juce::MemoryBlock>> garbageBlobs(const std::string& valid)
{
    std::vector<std::pair<std::string, juce::MemoryBlock>> blobs;
    auto bytes = [](size_t size, unsigned seed) {
        std::mt19937 random(seed);
        std::string text(size, '\0');
        for (char& c : text)
            c = static_cast<char>(random() & 0xff);
        return text;
    };
    auto add = [&](const std::string& name, const std::string& content) {
        blobs.emplace_back(name, hostBlobAround(content.data(), content.size()));
    };
    add("random bytes", bytes(1000, 1));
    add("truncated JSON", valid.substr(0, valid.size() / 2));
    add("truncated patcher", withPatcherValue(valid, "SPHERE", "2").substr(0, valid.size() - 40));
    add("deeply nested arrays", std::string(200000, '['));
    add("deeply nested patcher", "{\"patcher\": \"" + std::string(100000, '[') + "\", \"ui_h\": 0, \"ui_skin\": 0}");
    add("deeply nested objects", [] {
        std::string text;
        for (int i = 0; i < 50000; ++i)
            text += "{\"a\":";
        return text + "1" + std::string(50000, '}');
    }());
    add("patcher a number", "{\"patcher\": 5, \"ui_h\": 0, \"ui_skin\": 0}");
    add("patcher an array", "{\"patcher\": [], \"ui_h\": 0, \"ui_skin\": 0}");
    add("patcher not JSON", "{\"patcher\": \"not json\", \"ui_h\": 0, \"ui_skin\": 0}");
    add("a JSON array", "[1, 2, 3]");
    add("a JSON string", "\"patcher\"");
    add("JSON null", "null");
    add("empty", "");
    add("one NUL", std::string(1, '\0'));
    add("not UTF-8", "\xff\xfe\xc0\x80{\"patcher\": \"\xff\xff\"}");
    add("not UTF-8 inside the patcher", "{\"patcher\": \"{\\\"SPHERE\\\": {\\\"value\\\": \xff}}\"}");
    add("NaN", withPatcherValue(valid, "SPHERE", "NaN"));
    add("50 MB of random bytes", bytes(50u << 20, 2));
    blobs.emplace_back("not a host blob", juce::MemoryBlock(valid.data(), valid.size()));
    blobs.emplace_back("host blob without the component", [] {
        juce::XmlElement state("VST3PluginState");
        juce::MemoryBlock blob;
        juce::AudioProcessor::copyXmlToBinary(state, blob);
        return blob;
    }());
    return blobs;
}

} // namespace

TEST(HostState, GarbageBlobsLeaveTheStateAndTheSoundAsTheyWere)
{
    const Channels input = noise(48000, 0.3, 41);
    Host host;
    host.set("SPHERE", 2.0f);
    host.set("CONTOUR", 0.0f);
    host.prepare(48000.0, 512);
    host.render(silence(512));
    const std::string before = pluginTextOf(host.stateBlob());
    ASSERT_FALSE(before.empty());
    const auto blobs = garbageBlobs(before);
    size_t next = 0;
    const Channels output = host.render(input, fixedBlocks(512), [&](size_t start, int) {
        // One garbage blob every few blocks, during playback.
        if (start % 2048 != 0 || next >= blobs.size())
            return;
        const auto& [name, blob] = blobs[next++];
        host.restore(blob);
        EXPECT_EQ(pluginTextOf(host.stateBlob()), before) << name;
    });
    EXPECT_EQ(next, blobs.size());
    EXPECT_CLEAN(output);
    EXPECT_LT(largestDifference(output,
                                [&] {
                                    Host control;
                                    control.set("SPHERE", 2.0f);
                                    control.set("CONTOUR", 0.0f);
                                    control.prepare(48000.0, 512);
                                    control.render(silence(512));
                                    return control.render(input);
                                }()),
              1e-6);
}

TEST(HostState, ABlobThatFailsChangesNoEditorSettingEither)
{
    Host host;
    const std::string before = pluginTextOf(host.stateBlob());
    host.restore(hostBlobAround(std::string("{\"patcher\": \"not json\", \"ui_h\": 700, \"ui_skin\": 1}")));
    EXPECT_EQ(pluginTextOf(host.stateBlob()), before);
}

struct ValueTweak
{
    const char* parameter;
    const char* json;
    // The plain value the restored instance should sound like; NaN: the value before the restore.
    double soundsAs;
};

class HostStateTweaks : public ::testing::TestWithParam<ValueTweak>
{
};

TEST_P(HostStateTweaks, OddValuesSoundAsTheNearestValidOneOrChangeNothing)
{
    const auto& tweak = GetParam();
    const Channels input = noise(24000, 0.3, 42);
    // The blob of an older session with SPHERE 1, CONTOUR 1, bypass 0, one value then edited.
    const std::string session = sessionText(1.0f, 1.0f);
    const std::string edited = withPatcherValue(session, tweak.parameter, tweak.json);

    float values[3] = { 0.0f, 1.0f, 1.0f }; // bypass, SPHERE, CONTOUR of the session
    const char* names[3] = { "bypass", "SPHERE", "CONTOUR" };
    // The restoring instance starts elsewhere: a refused value keeps what it had.
    float start[3] = { 0.0f, 2.0f, 0.0f };
    float expected[3] = { values[0], values[1], values[2] };
    for (int i = 0; i < 3; ++i)
        if (juce::String(names[i]) == tweak.parameter)
            expected[i] = std::isnan(tweak.soundsAs) ? start[i] : static_cast<float>(tweak.soundsAs);

    for (const bool beforePrepare : { true, false })
    {
        Host host;
        for (int i = 0; i < 3; ++i)
            host.set(names[i], start[i]);
        if (beforePrepare)
            host.restore(hostBlobAround(edited));
        host.prepare(48000.0, 512);
        if (!beforePrepare)
            host.restore(hostBlobAround(edited));
        const Channels output = host.render(input);
        EXPECT_CLEAN(output);
        const std::string restored = pluginTextOf(host.stateBlob());
        EXPECT_EQ(patcherValue(restored, tweak.parameter), expected[tweak.parameter == std::string("bypass")   ? 0
                                                                    : tweak.parameter == std::string("SPHERE") ? 1
                                                                                                               : 2])
            << (beforePrepare ? "before" : "after") << " the preparation";
        if (beforePrepare)
        {
            EXPECT_LT(largestDifference(output, settingsRender(input, expected[0], expected[1], expected[2])), 1e-6);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tweaks, HostStateTweaks,
    ::testing::Values(ValueTweak { "SPHERE", "2.7", 2.0 }, ValueTweak { "SPHERE", "-1", 0.0 },
                      ValueTweak { "SPHERE", "1e308", 2.0 }, ValueTweak { "SPHERE", "-1e308", 0.0 },
                      ValueTweak { "SPHERE", "\"x\"", std::nan("") }, ValueTweak { "SPHERE", "null", std::nan("") },
                      ValueTweak { "SPHERE", "[2]", std::nan("") },
                      ValueTweak { "SPHERE", "{\"value\": 2}", std::nan("") }, ValueTweak { "CONTOUR", "0.4", 0.0 },
                      ValueTweak { "CONTOUR", "1.6", 2.0 }, ValueTweak { "bypass", "0.7", 1.0 },
                      ValueTweak { "bypass", "5", 1.0 }, ValueTweak { "bypass", "-3", 0.0 }),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(HostState, AStateTakenBeforeAnyPreparationRestoresElsewhere)
{
    Host source;
    source.set("SPHERE", 0.0f);
    source.set("CONTOUR", 2.0f);
    // The host's values reach the plug-in's controller at once; its processor hears of them with
    // the next block or restore, so the blob is taken after a short idle run.
    const juce::MemoryBlock blob = source.stateBlob();
    const std::string text = pluginTextOf(blob);
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(juce::JSON::parse(text).isObject());

    const Channels input = noise(24000, 0.3, 43);
    Host target;
    target.restore(blob);
    target.prepare(48000.0, 512);
    const Channels restoredOutput = target.render(input);
    EXPECT_LT(largestDifference(restoredOutput, settingsRender(input, 0.0f, patcherValue(text, "SPHERE"),
                                                               patcherValue(text, "CONTOUR"))),
              1e-6);
}

TEST(HostState, ARestoreBetweenPreparationsSoundsAsAFreshInstanceWithThoseValues)
{
    const Channels input = noise(24000, 0.3, 44);
    const std::string session = sessionText(2.0f, 0.0f);
    Host host;
    host.prepare(48000.0, 512);
    host.render(input);
    host.instance().releaseResources();
    host.restore(hostBlobAround(session));
    host.prepare(96000.0, 512);
    EXPECT_LT(largestDifference(host.render(input), settingsRender(input, 0.0f, 2.0f, 0.0f, 96000.0)), 1e-6);
}

// Once playback runs, saves and restores cost no block. Restores that race the very first block
// settle the restored values before it, and a block that comes during that settle is silent: at
// most one such run at the start, never a silent block once the track has sounded.
TEST(HostState, SavesAndRestoresOnTheMessageThreadDuringPlaybackCostNoBlock)
{
    for (bool waitForPlayback : { false, true })
    {
        const std::string sphere0 = sessionText(0.0f, 1.0f);
        const std::string sphere2 = withPatcherValue(sphere0, "SPHERE", "2");

        Host host;
        host.prepare(48000.0, 64);
        // Blocks that hold nothing but the latency's leading silence.
        const int leadingSilentBlocks = (host.latency() + 63) / 64;
        std::atomic<bool> stop { false };
        std::atomic<int> firstSoundingBlock { -1 };
        std::atomic<int> silentBlocksAfterSound { 0 };
        std::atomic<int> blocks { 0 };
        std::atomic<int> defectiveSamples { 0 };
        juce::AudioBuffer<float> buffer(2, 64);
        std::thread audio([&] {
            std::mt19937 random(45);
            std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
            juce::MidiBuffer midi;
            while (!stop.load() || blocks.load() < 200)
            {
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < 64; ++i)
                        buffer.setSample(c, i, sample(random));
                host.instance().processBlock(buffer, midi);
                bool silent = true;
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < 64; ++i)
                    {
                        const float v = buffer.getSample(c, i);
                        silent = silent && v == 0.0f;
                        if (!std::isfinite(v) || (v != 0.0f && std::fabs(v) < std::numeric_limits<float>::min()))
                            ++defectiveSamples;
                    }
                if (!silent && firstSoundingBlock.load() < 0)
                    firstSoundingBlock = blocks.load();
                silentBlocksAfterSound += silent && firstSoundingBlock.load() >= 0 ? 1 : 0;
                ++blocks;
            }
        });
        if (waitForPlayback)
            while (blocks.load() == 0)
                std::this_thread::yield();
        for (int i = 0; i < 200; ++i)
        {
            host.restore(hostBlobAround(i % 2 == 0 ? sphere0 : sphere2));
            const std::string captured = pluginTextOf(host.stateBlob());
            EXPECT_TRUE(juce::JSON::parse(captured).isObject()) << "capture " << i;
        }
        host.restore(hostBlobAround(sphere2));
        stop = true;
        audio.join();
        EXPECT_GE(firstSoundingBlock.load(), 0) << "the track never sounded";
        EXPECT_EQ(silentBlocksAfterSound.load(), 0) << "of " << blocks.load() << " blocks";
        if (waitForPlayback)
        {
            EXPECT_LE(firstSoundingBlock.load(), leadingSilentBlocks);
        }
        EXPECT_EQ(defectiveSamples.load(), 0);
        EXPECT_EQ(patcherValue(pluginTextOf(host.stateBlob()), "SPHERE"), 2.0);
    }
}

// --- parameters ----------------------------------------------------------------------------------

namespace
{

// Plays the input with the given normalised value set on one parameter at 0.1 s.
Channels renderWithValueAt(const Channels& input, const juce::String& name, float normalised)
{
    Host host;
    host.prepare(48000.0, 512);
    return host.render(input, fixedBlocks(512), [&](size_t start, int) {
        if (start == 4608)
            host.parameter(name).setValueNotifyingHost(normalised);
    });
}

} // namespace

struct OddValue
{
    const char* parameter;
    float normalised;
    float soundsAs; // normalised
};

class HostParameterValues : public ::testing::TestWithParam<OddValue>
{
};

TEST_P(HostParameterValues, OutOfRangeValuesSoundAsTheNearestValidOne)
{
    const auto& value = GetParam();
    const Channels input = noise(24000, 0.3, 51);
    const Channels output = renderWithValueAt(input, value.parameter, value.normalised);
    EXPECT_CLEAN(output);
    EXPECT_LT(largestDifference(output, renderWithValueAt(input, value.parameter, value.soundsAs)), 1e-6);
}

constexpr float inf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(Values, HostParameterValues,
                         ::testing::Values(OddValue { "SPHERE", -1.0f, 0.0f }, OddValue { "SPHERE", 2.0f, 1.0f },
                                           OddValue { "SPHERE", inf, 1.0f }, OddValue { "SPHERE", -inf, 0.0f },
                                           OddValue { "SPHERE", 1e30f, 1.0f }, OddValue { "CONTOUR", -1.0f, 0.0f },
                                           OddValue { "CONTOUR", 2.0f, 1.0f }, OddValue { "bypass", -1.0f, 0.0f },
                                           OddValue { "bypass", 2.0f, 1.0f }, OddValue { "bypass", inf, 1.0f }),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(HostParameters, NotANumberChangesNothing)
{
    const Channels input = noise(24000, 0.3, 52);
    const Channels untouched = renderWithValueAt(input, "SPHERE", 0.5f);
    for (const char* name : { "bypass", "SPHERE", "CONTOUR" })
    {
        Host host;
        host.prepare(48000.0, 512);
        const Channels output = host.render(input, fixedBlocks(512), [&](size_t start, int) {
            if (start == 4608)
                host.parameter(name).setValueNotifyingHost(std::numeric_limits<float>::quiet_NaN());
        });
        EXPECT_CLEAN(output);
        EXPECT_LT(largestDifference(output, untouched), 1e-6) << name;
    }
}

// Automation that toggles bypass and steps SPHERE and CONTOUR, as a host's automation lane would.
Channels renderToggled(const Channels& input, int block, size_t every)
{
    Host host;
    host.prepare(48000.0, block);
    return host.render(input, fixedBlocks(block), [&](size_t start, int) {
        if (start % every != 0)
            return;
        const auto step = start / every;
        host.set("bypass", static_cast<float>(step % 2));
        host.set("SPHERE", static_cast<float>(step % 3));
        host.set("CONTOUR", static_cast<float>((step / 3) % 3));
    });
}

// Changes every 512 samples overlap (each dip lasts longer): never a bad sample. (Their sound
// depends on the host's buffer: overlapping changes follow the clock chain, whose lists land at
// the start of the block their clock falls into.)
TEST(HostParameters, ChangesEveryFewMillisecondsGiveCleanSound)
{
    const Channels input = noise(48000, 0.3, 53);
    for (int block : { 64, 512 })
    {
        const Channels output = renderToggled(input, block, 512);
        EXPECT_CLEAN(output);
        EXPECT_LT(peak(output), 2.0);
    }
}

// Changes that do not overlap sound the same whatever the host's buffer.
TEST(HostParameters, SeparateChangesGiveTheSameSoundAtEveryBufferSize)
{
    const Channels input = noise(48000, 0.3, 57);
    const Channels reference = renderToggled(input, 512, 10240);
    EXPECT_CLEAN(reference);
    for (int block : { 1, 64, 256, 2048 })
        EXPECT_LT(largestDifference(renderToggled(input, block, 10240), reference), 1e-6) << block;
}

TEST(HostParameters, ProgramsOutsideTheListChangeNothing)
{
    Host host;
    host.prepare(48000.0, 512);
    const int programs = host.instance().getNumPrograms();
    ASSERT_GE(programs, 1);
    for (int i = 0; i < programs; ++i)
        EXPECT_FALSE(host.instance().getProgramName(i).isEmpty()) << i;
    const Channels input = noise(4800, 0.3, 54);
    host.instance().setCurrentProgram(programs - 1);
    host.render(input);
    // The blob less its program index: the index follows the host's call, and one outside the
    // list is not saved.
    auto settingsOf = [](const std::string& pluginText) {
        auto blob = juce::JSON::parse(pluginText);
        if (auto* object = blob.getDynamicObject())
            object->removeProperty("program");
        return juce::JSON::toString(blob).toStdString();
    };
    const std::string before = settingsOf(pluginTextOf(host.stateBlob()));
    for (int index :
         { -1, programs, programs + 1, 1000, std::numeric_limits<int>::max(), std::numeric_limits<int>::min() })
    {
        host.instance().setCurrentProgram(index);
        host.instance().getProgramName(index);
        const Channels output = host.render(input);
        EXPECT_CLEAN(output);
        EXPECT_EQ(settingsOf(pluginTextOf(host.stateBlob())), before) << index;
    }
    for (int i = 0; i < programs; ++i)
    {
        host.instance().setCurrentProgram(i);
        EXPECT_CLEAN(host.render(input));
        EXPECT_EQ(host.instance().getCurrentProgram(), i);
    }
}

TEST(HostMidi, FloodsOfMessagesGiveCleanSoundAndTheLastWordsWin)
{
    Host host;
    host.prepare(48000.0, 512);
    std::mt19937 random(55);
    const Channels input = noise(512 * 20, 0.3, 56);
    std::vector<juce::uint8> sysex(200, 0x11);
    const Channels output = host.render(input, fixedBlocks(512), [&](size_t, int n) {
        host.midi.clear();
        // Just under the 2048 events a VST3 host passes in one block.
        for (int e = 0; e < 2000; ++e)
        {
            // The block's last sample is kept for the last words: VST3 carries controllers as
            // parameters, which keep no order between controllers at one sample.
            const int at = static_cast<int>(random() % static_cast<unsigned>(n - 1));
            const int channel = 1 + static_cast<int>(random() % 16);
            switch (random() % 6)
            {
                case 0:
                case 1:
                    host.midi.addEvent(juce::MidiMessage::controllerEvent(channel, 1 + static_cast<int>(random() % 3),
                                                                          static_cast<int>(random() % 128)),
                                       at);
                    break;
                case 2:
                    host.midi.addEvent(juce::MidiMessage::controllerEvent(channel, static_cast<int>(random() % 128),
                                                                          static_cast<int>(random() % 128)),
                                       at);
                    break;
                case 3:
                    host.midi.addEvent(juce::MidiMessage::noteOn(channel, static_cast<int>(random() % 128), 0.5f), at);
                    break;
                case 4:
                    host.midi.addEvent(juce::MidiMessage::pitchWheel(channel, static_cast<int>(random() % 16384)), at);
                    break;
                default:
                    host.midi.addEvent(
                        juce::MidiMessage::createSysExMessage(sysex.data(), static_cast<int>(sysex.size())), at);
                    break;
            }
        }
        // The last words: SPHERE 2, CONTOUR 0, bypass off.
        host.midi.addEvent(juce::MidiMessage::controllerEvent(1, 1, 127), n - 1);
        host.midi.addEvent(juce::MidiMessage::controllerEvent(1, 2, 0), n - 1);
        host.midi.addEvent(juce::MidiMessage::controllerEvent(1, 3, 0), n - 1);
    });
    EXPECT_CLEAN(output);
    EXPECT_LT(peak(output), 2.0);
    // The last change switches at the bottom of its dip, some tens of milliseconds on.
    host.midi.clear();
    host.render(silence(24000));
    const std::string state = pluginTextOf(host.stateBlob());
    EXPECT_EQ(patcherValue(state, "SPHERE"), 2.0);
    EXPECT_EQ(patcherValue(state, "CONTOUR"), 0.0);
    EXPECT_EQ(patcherValue(state, "bypass"), 0.0);
    // The host hears of the changes once its message thread has run.
    for (int wait = 0; wait < 100 && host.parameter("SPHERE").getValue() != 1.0f; ++wait)
    {
        pumpMessages(20);
        host.render(silence(512));
    }
    EXPECT_EQ(host.parameter("SPHERE").getValue(), 1.0f);
    EXPECT_EQ(host.parameter("CONTOUR").getValue(), 0.0f);
    EXPECT_EQ(host.parameter("bypass").getValue(), 0.0f);
}

// --- the host's view: parameters, programs and what survives a save ------------------------------

// What a host lists: "bypass" as a switch that is also the host's bypass, "SPHERE" and "CONTOUR"
// as three-way selectors, the framework's program parameter and its MIDI controller parameters
// (16 channels of 130), and no second bypass.
TEST(HostView, TheParameterListHasSteppedParametersAndOneBypass)
{
    Host host;
    auto& instance = host.instance();
    const auto& parameters = instance.getParameters();
    ASSERT_EQ(parameters.size(), 3 + 1 + 16 * 130);
    struct Own
    {
        const char* name;
        int steps;
        juce::StringArray texts;
    };
    const Own own[] = { { "bypass", 2, { "0.00", "1.00" } },
                        { "SPHERE", 3, { "0", "1", "2" } },
                        { "CONTOUR", 3, { "0", "1", "2" } } };
    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(own[i].name);
        auto* parameter = parameters[i];
        EXPECT_EQ(parameter->getName(64), own[i].name);
        EXPECT_TRUE(parameter->isDiscrete());
        EXPECT_EQ(parameter->getNumSteps(), own[i].steps);
        EXPECT_TRUE(parameter->isAutomatable());
        for (int k = 0; k < own[i].steps; ++k)
            EXPECT_EQ(parameter->getText(static_cast<float>(k) / static_cast<float>(own[i].steps - 1), 64),
                      own[i].texts[k]);
    }
    EXPECT_EQ(instance.getBypassParameter(), parameters[0]);
    EXPECT_EQ(parameters[3]->getName(64), "Program");
    EXPECT_EQ(parameters[3]->getNumSteps(), instance.getNumPrograms());
    int bypassNamed = 0;
    for (int i = 4; i < parameters.size(); ++i)
    {
        EXPECT_TRUE(parameters[i]->getName(64).startsWith("MIDI CC ")) << parameters[i]->getName(64);
        bypassNamed += parameters[i]->getName(64).containsIgnoreCase("bypass") ? 1 : 0;
    }
    EXPECT_EQ(bypassNamed, 0);
}

// Host values between the steps keep the patch's rounding: each is applied as its step, saved as
// that step, and read back as it after a restore in a fresh instance.
TEST(HostView, ValuesBetweenStepsAreAppliedSavedAndReadBackAsTheirStep)
{
    const float hostValues[] = { 0.0f, 0.2f, 0.396f, 0.5f, 0.74f, 1.0f };
    const float bypassSteps[] = { 0.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f };
    const float settingSteps[] = { 0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 2.0f };
    for (const char* name : { "bypass", "SPHERE", "CONTOUR" })
        for (size_t i = 0; i < std::size(hostValues); ++i)
        {
            const bool isBypass = juce::String(name) == "bypass";
            const float step = isBypass ? bypassSteps[i] : settingSteps[i];
            SCOPED_TRACE(testing::Message() << name << " at " << hostValues[i]);
            Host source;
            source.prepare(48000.0, 512);
            source.parameter(name).setValueNotifyingHost(hostValues[i]);
            source.render(silence(512));
            const juce::MemoryBlock blob = source.stateBlob();
            EXPECT_EQ(patcherValue(pluginTextOf(blob), name), step);

            Host target;
            target.restore(blob);
            EXPECT_EQ(target.parameter(name).getValue(), isBypass ? step : step / 2.0f);
            EXPECT_EQ(patcherValue(pluginTextOf(target.stateBlob()), name), step);
        }
}

TEST(HostView, EveryProgramSurvivesASaveAndRestore)
{
    const int programs = Host().instance().getNumPrograms();
    ASSERT_GE(programs, 2);
    for (int program = 0; program < programs; ++program)
    {
        Host source;
        source.prepare(48000.0, 512);
        source.instance().setCurrentProgram(program);
        source.render(silence(512));
        const juce::MemoryBlock blob = source.stateBlob();
        EXPECT_EQ(static_cast<int>(juce::JSON::parse(pluginTextOf(blob)).getProperty("program", -1)), program);

        Host target;
        target.instance().setCurrentProgram(programs - 1 - program);
        target.restore(blob);
        EXPECT_EQ(target.instance().getCurrentProgram(), program);
    }
}

// A project saved with program 1 ("SPHERE" 0, "CONTOUR" 2) and then other values: the restore (with
// the wrapper's component-state call that follows it) sets the program and keeps the values.
TEST(HostView, ARestoredProgramKeepsTheValuesSavedWithIt)
{
    Host source;
    source.prepare(48000.0, 512);
    source.instance().setCurrentProgram(1);
    source.render(silence(512));
    ASSERT_EQ(patcherValue(pluginTextOf(source.stateBlob()), "CONTOUR"), 2.0);
    source.set("SPHERE", 2.0f);
    source.set("CONTOUR", 0.0f);
    source.render(silence(512));
    const juce::MemoryBlock blob = source.stateBlob();

    const Channels input = noise(24000, 0.3, 46);
    Host target;
    target.restore(blob);
    target.prepare(48000.0, 512);
    const Channels output = target.render(input);
    EXPECT_EQ(target.instance().getCurrentProgram(), 1);
    const std::string restored = pluginTextOf(target.stateBlob());
    EXPECT_EQ(patcherValue(restored, "SPHERE"), 2.0);
    EXPECT_EQ(patcherValue(restored, "CONTOUR"), 0.0);
    EXPECT_LT(largestDifference(output, settingsRender(input, 0.0f, 2.0f, 0.0f)), 1e-6);
}

// A project saved by an earlier build, whose framework kept a bypass of its own in a private record
// after the plug-in's blob: the plug-in's settings come back; that bypass is gone, so the project
// reopens not bypassed.
TEST(HostView, AProjectWithTheFrameworksOldBypassRecordReopensNotBypassed)
{
    const std::string session = sessionText(2.0f, 0.0f);
    juce::MemoryOutputStream component;
    component.write(session.c_str(), session.size() + 1);
    juce::MemoryOutputStream record;
    juce::ValueTree privateData("JUCEPrivateData");
    privateData.setProperty("Bypass", true, nullptr);
    privateData.writeToStream(record);
    component.writeInt64(0);
    component.write(record.getData(), record.getDataSize());
    component.writeInt64(static_cast<juce::int64>(record.getDataSize()));
    component << "JUCEPrivateData";

    const Channels input = noise(24000, 0.3, 47);
    Host host;
    host.restore(hostBlobAround(component.getData(), component.getDataSize()));
    host.prepare(48000.0, 512);
    EXPECT_EQ(host.instance().getBypassParameter()->getValue(), 0.0f);
    EXPECT_LT(largestDifference(host.render(input), settingsRender(input, 0.0f, 2.0f, 0.0f)), 1e-6);
}

// --- bypasses ------------------------------------------------------------------------------------

// One control: the host's bypass switch is the plug-in's "bypass" (the hosting's processBlockBypassed
// sets the parameter the plug-in names as its bypass).
struct BypassCase
{
    double rate;
    bool monoInput;
};

class HostBypasses : public ::testing::TestWithParam<BypassCase>
{
};

// The largest difference between the output and the input delayed by the latency, from `from` on.
double distanceFromDelayedInput(const Channels& output, const Channels& input, size_t latency, size_t from, size_t to)
{
    double largest = 0.0;
    for (size_t c = 0; c < 2; ++c)
        for (size_t i = from; i < to; ++i)
        {
            const float expected = i >= latency ? input[c][i - latency] : 0.0f;
            largest = std::max(largest, static_cast<double>(std::fabs(output[c][i] - expected)));
        }
    return largest;
}

TEST_P(HostBypasses, PassTheInputDelayedByTheLatency)
{
    const auto& bypass = GetParam();
    Channels input = noise(std::max<size_t>(static_cast<size_t>(bypass.rate / 2), 24000), 0.3, 61);
    if (bypass.monoInput)
        input[1] = input[0];
    const size_t total = input[0].size();

    // Bypassed from the start: the delayed input at once.
    {
        Host host;
        ASSERT_TRUE(host.useLayout(bypass.monoInput));
        ASSERT_EQ(host.instance().getBypassParameter(), &host.parameter("bypass"));
        host.instance().getBypassParameter()->setValueNotifyingHost(1.0f);
        host.prepare(bypass.rate, 512);
        const auto latency = static_cast<size_t>(host.latency());
        EXPECT_EQ(distanceFromDelayedInput(host.render(input), input, latency, 0, total), 0.0) << "latency " << latency;
    }

    // Switched on and off during playback, by the parameter or by the host's bypass switch: the
    // delayed input once the 30 ms fade is over, then the processed sound as if never bypassed.
    enum class Switch
    {
        none,
        parameter,
        hostSwitch
    };
    const size_t on = 9 * 512;
    const size_t off = 30 * 512;
    const auto fade = static_cast<size_t>(std::ceil(0.03 * bypass.rate));
    auto renderSwitched = [&](Switch way) {
        Host host;
        EXPECT_TRUE(host.useLayout(bypass.monoInput));
        host.prepare(bypass.rate, 512);
        if (way == Switch::hostSwitch)
            host.hostBypassed = [&](size_t start) { return start >= on && start < off; };
        const Channels output = host.render(input, fixedBlocks(512), [&](size_t start, int) {
            if (way == Switch::parameter && (start == on || start == off))
                host.set("bypass", start == on ? 1.0f : 0.0f);
        });
        return std::make_pair(output, static_cast<size_t>(host.latency()));
    };
    const auto [switchedOutput, latency] = renderSwitched(Switch::parameter);
    const auto [hostSwitchedOutput, hostSwitchedLatency] = renderSwitched(Switch::hostSwitch);
    const auto [plainOutput, plainLatency] = renderSwitched(Switch::none);
    EXPECT_EQ(latency, plainLatency);
    EXPECT_EQ(hostSwitchedLatency, plainLatency);
    EXPECT_CLEAN(switchedOutput);
    EXPECT_EQ(distanceFromDelayedInput(switchedOutput, input, latency, on + fade, off), 0.0);
    EXPECT_LT(largestDifference(switchedOutput, plainOutput, off + fade), 1e-6);
    EXPECT_EQ(largestDifference(hostSwitchedOutput, switchedOutput), 0.0) << "the host's switch is the parameter";
}

INSTANTIATE_TEST_SUITE_P(Bypasses, HostBypasses,
                         ::testing::Values(BypassCase { 48000.0, false }, BypassCase { 48000.0, true },
                                           BypassCase { 44100.0, true }, BypassCase { 96000.0, false },
                                           BypassCase { 32000.0, true }, BypassCase { 32000.0, false }),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// --- precision -----------------------------------------------------------------------------------

TEST(HostPrecision, DoublePrecisionIsEitherExactOrRefusedCleanly)
{
    Host host;
    const Channels input = noise(9600, 0.3, 71);
    if (!host.instance().supportsDoublePrecisionProcessing())
    {
        RawProcessor raw(host.instance());
        EXPECT_NE(raw.setup(48000.0, 512, vst::kSample64), Steinberg::kResultTrue);
        host.prepare(48000.0, 512);
        EXPECT_LT(largestDifference(host.render(input), freshRender(input, 48000.0, 512, fixedBlocks(512))), 1e-6);
        return;
    }
    host.instance().setProcessingPrecision(juce::AudioProcessor::doublePrecision);
    host.prepare(48000.0, 512);
    juce::AudioBuffer<double> buffer(2, 512);
    juce::MidiBuffer midi;
    Channels output = silence(input[0].size());
    for (size_t start = 0; start < input[0].size(); start += 512)
    {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 512; ++i)
                buffer.setSample(c, i, input[static_cast<size_t>(c)][start + static_cast<size_t>(i)]);
        host.instance().processBlock(buffer, midi);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 512; ++i)
                output[static_cast<size_t>(c)][start + static_cast<size_t>(i)] =
                    static_cast<float>(buffer.getSample(c, i));
    }
    EXPECT_CLEAN(output);
    EXPECT_LT(largestDifference(output, freshRender(input, 48000.0, 512, fixedBlocks(512))), 1e-6);
}

// --- main ----------------------------------------------------------------------------------------

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
