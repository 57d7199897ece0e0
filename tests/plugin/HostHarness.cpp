/*
 * Finds the built VST3, creates instances of it and drives them as a host does, with test signals,
 * measurements and state blobs to go with that. Host renders through JUCE's hosting, in place in
 * one scratch buffer, while RawProcessor calls the component's VST3 interfaces directly with
 * separate input and output buffers. Both cut the input into lengths drawn from a BlockPlan and
 * gather a two-channel result. The state helpers wrap plug-in bytes in the host's XML and unwrap
 * them again, so a saved state can be edited and restored. main keeps JUCE initialised while the
 * tests run.
 */
#include "HostHarness.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

namespace qmvhost
{

namespace
{

juce::VST3PluginFormat& vst3Format()
{
    static juce::VST3PluginFormat format;
    return format;
}

const juce::PluginDescription& pluginDescription()
{
    // Looked up on the first call and kept, so one scan serves all instances. If the scan throws,
    // the static stays uninitialised and the next call scans again.
    static const juce::PluginDescription description = [] {
        // The .vst3 folder that holds the built module.
        juce::File bundle(QMV_VST3_MODULE);
        // Climbs from the module to the nearest folder ending in .vst3. The root directory is its
        // own parent, which ends the loop when no such folder exists.
        while (!bundle.hasFileExtension(".vst3") && bundle != bundle.getParentDirectory())
            bundle = bundle.getParentDirectory();
        juce::OwnedArray<juce::PluginDescription> types;
        vst3Format().findAllTypesForFile(types, bundle.getFullPathName());
        if (types.isEmpty())
            throw std::runtime_error("no VST3 plug-in in " + bundle.getFullPathName().toStdString());
        // Returned as a copy, because types owns the descriptions and deletes them when the lambda
        // ends.
        return *types[0];
    }();
    return description;
}

} // namespace

std::unique_ptr<juce::AudioPluginInstance> createInstance(double rate, int block)
{
    juce::String error;
    auto instance = vst3Format().createInstanceFromDescription(pluginDescription(), rate, block, error);
    if (instance == nullptr)
        throw std::runtime_error("cannot load the plug-in: " + error.toStdString());
    return instance;
}

Channels silence(size_t frames)
{
    return Channels(2, std::vector<float>(frames, 0.0f));
}

Channels noise(size_t frames, double rms, unsigned seed)
{
    std::mt19937 random(seed);
    // Uniform values in [-a, a] have an RMS of a / sqrt(3), so the limit is the wanted RMS times
    // sqrt(3): an RMS of 0.1 draws from about -0.173 to 0.173. One generator fills the channels
    // one after the other, so they differ while a seed still repeats the same signal.
    std::uniform_real_distribution<double> sample(-rms * std::sqrt(3.0), rms * std::sqrt(3.0));
    Channels channels = silence(frames);
    for (auto& channel : channels)
        for (float& x : channel)
            x = static_cast<float>(sample(random));
    return channels;
}

// The same single sample in both channels, zeros elsewhere. The position is not checked and must
// be below frames.
Channels click(size_t frames, size_t at, float height)
{
    Channels channels = silence(frames);
    channels[0][at] = channels[1][at] = height;
    return channels;
}

double largestDifference(const Channels& a, const Channels& b, size_t from)
{
    double largest = 0.0;
    // Only channels and samples that both signals have are compared, so their lengths may differ,
    // and a start past either end gives 0.
    for (size_t c = 0; c < std::min(a.size(), b.size()); ++c)
        for (size_t i = from; i < std::min(a[c].size(), b[c].size()); ++i)
        {
            const double d = std::fabs(static_cast<double>(a[c][i]) - b[c][i]);
            if (!(d <= largest))
                largest = d;
        }
    return largest;
}

double peak(const Channels& x, size_t from, size_t to)
{
    double largest = 0.0;
    for (const auto& channel : x)
    {
        // Both ends are clamped to the channel's length, which is what lets the default end be the
        // largest size_t. An empty or reversed range leaves the result at 0.
        const auto end = channel.begin() + static_cast<std::ptrdiff_t>(std::min(to, channel.size()));
        for (auto it = channel.begin() + static_cast<std::ptrdiff_t>(std::min(from, channel.size())); it < end; ++it)
            largest = std::max(largest, static_cast<double>(std::fabs(*it)));
    }
    return largest;
}

size_t largestLeftAt(const Channels& x, size_t from, size_t to)
{
    size_t best = from;
    // The strict comparison keeps the earliest of equally large samples. An empty range returns
    // from itself without reading a sample.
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
    // Rounded to the nearest sample: 48000 gives 144, 44100 gives 132 (from 132.3) and 88200 gives
    // 265 (from 264.6).
    return static_cast<int>(std::lround(0.003 * rate));
}

Defects defectsOf(const Channels& x)
{
    Defects found;
    for (const auto& channel : x)
        for (float v : channel)
        {
            // NaN and infinity are sorted out first. Zero is exempt from the second test, since it
            // too lies below min(), the smallest normal float.
            if (!std::isfinite(v))
                ++found.nonFinite;
            else if (v != 0.0f && std::fabs(v) < std::numeric_limits<float>::min())
                ++found.subnormal;
        }
    return found;
}

BlockPlan fixedBlocks(int length)
{
    // The inner braces make a list holding this one length. It must be above 0, or a render would
    // never advance.
    return BlockPlan { { length } };
}

BlockPlan randomBlocks(int largest, unsigned seed)
{
    std::mt19937 random(seed);
    // Both bounds are included, so blocks of no samples occur too. The renders then call the
    // plug-in with 0 samples and take the next length from the same start.
    std::uniform_int_distribution<int> length(0, largest);
    BlockPlan plan;
    // Drops the default entry of 512, which would otherwise come first and could exceed largest.
    // After 4096 lengths the plan starts over.
    plan.lengths.clear();
    for (int i = 0; i < 4096; ++i)
        plan.lengths.push_back(length(random));
    return plan;
}

juce::AudioProcessorParameter& Host::parameter(const juce::String& name)
{
    for (auto* p : plugin->getParameters())
        if (p->getName(64) == name)
            return *p;
    throw std::runtime_error("no parameter " + name.toStdString());
}

void Host::set(const juce::String& name, float plain)
{
    // The hosting takes normalised values from 0 to 1: the three steps 0, 1 and 2 become 0, 0.5
    // and 1, while bypass is already 0 or 1.
    parameter(name).setValueNotifyingHost(name == "bypass" ? plain : plain / 2.0f);
}

void Host::setWithTheNextBlock(const juce::String& name, float plain)
{
    // The join makes the value set before this returns, so a render that follows is certain to
    // come after it. The name must be one that parameter() finds, since an exception leaving a
    // thread's function ends the program.
    std::thread([&] { set(name, plain); }).join();
}

bool Host::useLayout(bool monoInput)
{
    // Starts from the current layout so that buses beyond the first input and output keep theirs.
    // The result tells whether the plug-in took the layout.
    auto layout = plugin->getBusesLayout();
    layout.inputBuses.getReference(0) = monoInput ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    layout.outputBuses.getReference(0) = juce::AudioChannelSet::stereo();
    return plugin->setBusesLayout(layout);
}

Channels Host::render(const Channels& input, const BlockPlan& plan, const std::function<void(size_t, int)>& before)
{
    const size_t total = input[0].size();
    const int inputs = plugin->getTotalNumInputChannels();
    // At least two channels, because two are copied to the output below whatever the layout. The
    // input must have as many channels as the plug-in's input buses in total.
    const int channels = std::max({ 2, inputs, plugin->getTotalNumOutputChannels() });
    Channels output = silence(total);
    // A fixed seed gives repeated renders the same garbage, so a difference between them does not
    // come from the filler.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> garbage(-1.0f, 1.0f);
    size_t position = 0;
    for (size_t start = 0; start < total;)
    {
        // The last block is cut to what is left: 1000 samples in blocks of 512 run as 512 and 488.
        // position counts the lengths taken and start the samples, so a block of 0 moves only the
        // former.
        const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(plan.next(position)), total - start));
        // Cleared ahead of the callback, so events that before() adds to midi reach this very
        // block and do not repeat in the next.
        midi.clear();
        if (before)
            before(start, n);
        scratch.setSize(channels, n, false, false, true);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < n; ++i)
                scratch.setSample(
                    c, i, c < inputs ? input[static_cast<size_t>(c)][start + static_cast<size_t>(i)] : garbage(random));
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

juce::MemoryBlock Host::stateBlob()
{
    juce::MemoryBlock blob;
    plugin->getStateInformation(blob);
    return blob;
}

Channels freshRender(const Channels& input, double rate, int maximumBlock, const BlockPlan& plan)
{
    Host host;
    host.prepare(rate, maximumBlock);
    return host.render(input, plan);
}

RawProcessor::RawProcessor(juce::AudioPluginInstance& instance)
{
    // getExtensions calls the visitor's method for the format at hand, so found stays null unless
    // the instance is a VST3.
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
    // queryInterface hands over a reference, which the destructor releases. The component pointer
    // is only borrowed from the instance, so the instance must outlive this object.
    processor = static_cast<vst::IAudioProcessor*>(found);
    this->component = component;
    // As a host does before its first block: the main buses on.
    component->activateBus(vst::kAudio, vst::kInput, 0, 1);
    component->activateBus(vst::kAudio, vst::kOutput, 0, 1);
}

Steinberg::tresult RawProcessor::setup(double rate, int maximumBlock, int sampleSize)
{
    vst::ProcessSetup setup {};
    setup.processMode = vst::kRealtime;
    setup.symbolicSampleSize = sampleSize;
    setup.maxSamplesPerBlock = maximumBlock;
    setup.sampleRate = rate;
    return processor->setupProcessing(setup);
}

Channels RawProcessor::render(const Channels& input, const BlockPlan& plan)
{
    const size_t total = input[0].size();
    Channels output = silence(total);
    size_t position = 0;
    for (size_t start = 0; start < total;)
    {
        const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(plan.next(position)), total - start));
        // At least one element even for a block of 0 samples, so that the channel pointers are not
        // null then.
        std::vector<std::vector<float>> in(2, std::vector<float>(static_cast<size_t>(std::max(n, 1))));
        // Prefilled with 9, so samples the plug-in leaves unwritten stand out in the result
        // instead of passing for silence.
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
        // Overwritten by each block: after a render it holds the last block's result only.
        lastResult = processor->process(data);
        for (size_t c = 0; c < 2; ++c)
            std::copy_n(out[c].begin(), n, output[c].begin() + static_cast<std::ptrdiff_t>(start));
        start += static_cast<size_t>(n);
    }
    return output;
}

void RawProcessor::oddCall(int kind)
{
    std::vector<float> samples(2 * 512, 0.0f);
    // One allocation split into two channels of 512. Input and output buses all point at these
    // same halves, so the call processes in place.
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
    // Kinds 1 and 3 pass no input and kind 5 passes two, the size of buses; the outputs follow the
    // same pattern with kind 4 in place of 3. A count of 0 goes with a null bus pointer below.
    data.numInputs = kind == 1 || kind == 3 ? 0 : kind == 5 ? 2 : 1;
    data.numOutputs = kind == 1 || kind == 4 ? 0 : kind == 5 ? 2 : 1;
    data.inputs = data.numInputs > 0 ? buses : nullptr;
    data.outputs = data.numOutputs > 0 ? buses : nullptr;
    lastResult = processor->process(data);
}

juce::MemoryBlock hostBlobAround(const void* bytes, size_t size)
{
    juce::XmlElement state("VST3PluginState");
    // JUCE's own base64 form, which puts the byte count in front; pluginTextOf reads it back with
    // the matching decoder.
    state.createNewChildElement("IComponent")->addTextElement(juce::MemoryBlock(bytes, size).toBase64Encoding());
    juce::MemoryBlock blob;
    juce::AudioProcessor::copyXmlToBinary(state, blob);
    return blob;
}

juce::MemoryBlock hostBlobAround(const std::string& text)
{
    // One more than the text's length, so the terminating NUL is part of the state.
    return hostBlobAround(text.c_str(), text.size() + 1);
}

std::string pluginTextOf(const juce::MemoryBlock& hostBlob)
{
    const auto xml = juce::AudioProcessor::getXmlFromBinary(hostBlob.getData(), static_cast<int>(hostBlob.getSize()));
    if (xml == nullptr || xml->getChildByName("IComponent") == nullptr)
        return {};
    juce::MemoryBlock component;
    component.fromBase64Encoding(xml->getChildByName("IComponent")->getAllSubText());
    const auto* bytes = static_cast<const char*>(component.getData());
    // Bounded by the decoded size, so a component state without a NUL is not read past its end.
    return std::string(bytes, strnlen(bytes, component.getSize()));
}

std::string sessionText(float sphere, float contour)
{
    Host older;
    older.set("SPHERE", sphere);
    older.set("CONTOUR", contour);
    older.prepare(48000.0, 512);
    older.render(silence(1024));
    return pluginTextOf(older.stateBlob());
}

std::string withPatcherValue(const std::string& pluginText, const juce::String& parameter, const std::string& value)
{
    auto blob = juce::JSON::parse(pluginText);
    auto patcher = juce::JSON::parse(blob.getProperty("patcher", "").toString());
    // The patcher is JSON held as a string inside the outer JSON, hence the second parse. Old
    // value and whole patcher are printed in the same one-line form, so the value's text can be
    // found again inside the patcher's.
    const auto old = juce::JSON::toString(patcher[parameter.toRawUTF8()], true);
    auto patcherText = juce::JSON::toString(patcher, true).toStdString();
    const auto key = "\"" + parameter.toStdString() + "\": " + old.toStdString();
    const auto at = patcherText.find(key);
    if (at == std::string::npos)
        throw std::runtime_error("no " + key + " in " + patcherText);
    // Spliced in as text and not parsed, so value may be anything a test wants to try: "7" for
    // SPHERE leaves "SPHERE":{"value":7} there.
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

Channels settingsRender(const Channels& input, float bypass, float sphere, float contour, double rate)
{
    Host host;
    host.set("bypass", bypass);
    host.set("SPHERE", sphere);
    host.set("CONTOUR", contour);
    // The maximum matches the default plan of render(), whose blocks are 512 long.
    host.prepare(rate, 512);
    return host.render(input);
}

} // namespace qmvhost

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Lives until RUN_ALL_TESTS has returned, so every test finds JUCE's message manager in place.
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
