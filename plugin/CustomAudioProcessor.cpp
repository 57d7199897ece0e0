#include "plugin/CustomAudioProcessor.h"

#if __has_include("editor/CustomAudioEditor.h")
#include "editor/CustomAudioEditor.h"
#define QMV_HAS_CUSTOM_EDITOR 1
#else
#define QMV_HAS_CUSTOM_EDITOR 0
#endif

#if __has_include("editor/OnlineServices.h")
#include "editor/OnlineServices.h"
#define QMV_HAS_ONLINE_SERVICES 1
#else
#define QMV_HAS_ONLINE_SERVICES 0
namespace OV
{
class Backend
{
};
} // namespace OV
#endif

#include "patch/core/TopPatcher.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace
{

// A whole number from a blob's value, as the framework converts it, held within int before any
// rule of the editor's sees it; NaN and values below 0 give -1.
int wholeNumberFrom(const juce::var& value)
{
    const double whole = std::trunc(static_cast<double>(value));
    if (!(whole >= 0.0))
        return -1;
    return static_cast<int>(std::min(whole, 1.0e9));
}

// Deepest nesting accepted in a host's blob before the framework's (recursive) reader sees it.
constexpr int maxBlobNesting = 64;

bool nestsTooDeeply(const juce::String& text)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (auto p = text.getCharPointer(); !p.isEmpty(); ++p)
    {
        const auto c = *p;
        if (inString)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        }
        else if (c == '"')
            inString = true;
        else if (c == '[' || c == '{')
        {
            if (++depth > maxBlobNesting)
                return true;
        }
        else if (c == ']' || c == '}')
            --depth;
    }
    return false;
}

// What a failing plug-in earlier in the chain may hand on never reaches the patch: a sample that
// is not finite would stay in the reverb's loops for good (and the limiter then silences the track
// until the next preparation), and one beyond +60 dBFS overflows the binaural renderer's
// single-precision transforms for as long as the tail lasts; the bypass passes the same input.
void sanitizeInput(juce::AudioBuffer<float>& buffer, int inputs)
{
    constexpr float largest = 1000.0f;
    const int frames = buffer.getNumSamples();
    for (int c = 0; c < std::min(inputs, buffer.getNumChannels()); ++c)
    {
        float* samples = buffer.getWritePointer(c);
        for (int i = 0; i < frames; ++i)
        {
            const float x = samples[i];
            samples[i] = std::isfinite(x) ? std::clamp(x, -largest, largest) : 0.0f;
        }
    }
}

// Output samples smaller than the smallest normal float leave the plug-in as 0:
// a reverb tail decays through subnormal numbers, and arithmetic on them can
// cost the next plug-in in the host's chain a hundred times its usual time.
void flushSubnormalOutput(juce::AudioBuffer<float>& buffer)
{
    constexpr float smallestNormal = std::numeric_limits<float>::min();
    const int frames = buffer.getNumSamples();
    for (int c = 0; c < buffer.getNumChannels(); ++c)
    {
        float* samples = buffer.getWritePointer(c);
        for (int i = 0; i < frames; ++i)
            samples[i] = std::abs(samples[i]) < smallestNormal ? 0.0f : samples[i];
    }
}

template <typename T>
void raiseTo(std::atomic<T>& field, T value)
{
    if (value > field.load(std::memory_order_relaxed))
        field.store(value, std::memory_order_relaxed);
}

template <typename T>
void lowerTo(std::atomic<T>& field, T value)
{
    if (value < field.load(std::memory_order_relaxed))
        field.store(value, std::memory_order_relaxed);
}

} // namespace

CustomAudioProcessor::CustomAudioProcessor(const nlohmann::json& description, const nlohmann::json& presets,
                                           const Runtime::BinaryDataImpl& data)
    : Runtime::JuceAudioProcessor(description, presets, data)
{
    for (auto* parameter : getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(parameter);
            ranged != nullptr && ranged->getParameterID() == "bypass" && ranged->isBoolean())
            bypassParameter = ranged;
#if QMV_HAS_ONLINE_SERVICES
    backend = std::make_unique<OV::Backend>(*this);
#if QMV_USAGE_STATS
    auto params = juce::DynamicObject::Ptr(new juce::DynamicObject());
    params->setProperty("ov_type", "load");
    backend->sendStat("G-TQ3WZ8YRNH", "qZ4tR8mWvN2xYs6HjPa0Ue", params);
#endif
#endif
}

CustomAudioProcessor::~CustomAudioProcessor()
{
    // First: a drain on the message thread calls this class's handlers, and the host may be
    // destroying it on another thread.
    stopWakeUps();
    stopWorkerThread();
    backend.reset();
}

void CustomAudioProcessor::prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock)
{
    const int hostBlock = std::max(0, maximumExpectedSamplesPerBlock);
    JuceAudioProcessor::prepareToPlay(sampleRate, hostBlock);
    blockDurationMs = isSupportedSampleRate(sampleRate)
                          ? static_cast<float>(hostBlock) * 1000.0f / static_cast<float>(sampleRate)
                          : 0.0f;

    if (isLogEnabled())
    {
        const auto kiloHertz = juce::String::formatted("%f", sampleRate / 1000.0).toStdString();
        const auto category = getTrackName();
        if (!isSupportedSampleRate(sampleRate))
            writeLogLine("Not prepared: Fs = " + kiloHertz
                             + " kHz is outside 1 to 768 kHz; the output is silent until the next preparation",
                         2, category);
        else
            writeLogLine("Prepared for Fs = " + kiloHertz + " kHz, N = " + std::to_string(hostBlock), 7, category);
        if (isSupportedSampleRate(sampleRate) && !rendersAtPreparedRate())
            writeLogLine("No HRIR set for Fs = " + kiloHertz
                             + " kHz: the output is silent (sets exist for 44.1, 48, 88.2, 96 and 192 kHz)",
                         2, category);
    }

    // Last, and with no lock of ours held: the framework tells its listeners at once, and a host of
    // the framework's may prepare again inside that call. (A VST3 host reads the latency itself
    // once its setActive returns.) The latest preparation's figure, should one have come since.
    if (const int latency = preparedLatency.load(); latency != getLatencySamples())
        setLatencySamples(latency);
}

void CustomAudioProcessor::beforeBlocksResume(double, int)
{
    // The patch's own delay at this rate, read once the start-up lists are in, and before a block
    // may route lists to the limiter again.
    const auto* top = topPatcher();
    preparedLatency = top != nullptr ? static_cast<int>(top->latencySamples()) : 0;
    lastProcessTimeMs = 0;
    numProcessedBuffers = 0;
    averagePlaybackSpeed = 0.0f;
    if (isLogEnabled())
        resetStatistics();
}

void CustomAudioProcessor::landFirstBlockValuesAtOnce() noexcept
{
    if (auto* top = topPatcher())
        top->landNextBlockStartAtOnce();
}

Runtime::TopPatcher* CustomAudioProcessor::topPatcher()
{
    return dynamic_cast<Runtime::TopPatcher*>(coreObject.getEngine().getPatcher());
}

bool CustomAudioProcessor::rendersAtPreparedRate()
{
    const auto* top = topPatcher();
    return top == nullptr || top->getBinauralStage().hasHrirSet();
}

float CustomAudioProcessor::channelPeak(const juce::AudioBuffer<float>& buffer, int channel)
{
    if (buffer.hasBeenCleared() || buffer.getNumSamples() == 0)
        return 0.0f;
    const auto range = buffer.findMinMax(channel, 0, buffer.getNumSamples());
    return std::max(std::abs(range.getStart()), std::abs(range.getEnd()));
}

void CustomAudioProcessor::followHostBypass(bool hostBypassed)
{
    // The set lands at this block's start (a set without a time never allocates or blocks).
    if (bypassParameter != nullptr && (hostBypassed || lastBlockBypassed))
        bypassParameter->setValue(hostBypassed ? 1.0f : 0.0f);
    lastBlockBypassed = hostBypassed;
}

void CustomAudioProcessor::beginHostBlock(juce::AudioBuffer<float>& buffer)
{
    const int frames = buffer.getNumSamples();
    const int inputs = std::max(1, getTotalNumInputChannels());
    if (frames > 0 && !buffer.hasBeenCleared())
    {
        sanitizeInput(buffer, inputs);
        for (int c = inputs; c < buffer.getNumChannels(); ++c)
            buffer.copyFrom(c, 0, buffer, inputs - 1, 0, frames);
    }
}

void CustomAudioProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    followHostBypass(false);
    processHostBlock(buffer, midi);
}

void CustomAudioProcessor::processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    followHostBypass(true);
    processHostBlock(buffer, midi);
}

void CustomAudioProcessor::processAdmittedBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const int channels = buffer.getNumChannels();
    const int frames = buffer.getNumSamples();
    const bool editorOpen = numEditors.load(std::memory_order_relaxed) > 0;
    const auto now = juce::Time::currentTimeMillis();

    beginHostBlock(buffer);
    if (editorOpen)
        for (int c = 0; c < std::min(2, channels); ++c)
            raiseTo(levelPeaks[c], channelPeak(buffer, c));
    processFloatBlock(buffer, midi);
    flushSubnormalOutput(buffer);

    lastProcessTimeMs = now;
    numProcessedBuffers.fetch_add(1, std::memory_order_relaxed);

    if (editorOpen && isLogEnabled())
    {
        lowerTo(minBlockSize, frames);
        raiseTo(maxBlockSize, frames);
        lowerTo(minNumChannels, channels);
        raiseTo(maxNumChannels, channels);
        for (int c = 0; c < std::min(2, channels); ++c)
            raiseTo(statsPeaks[c], channelPeak(buffer, c));
    }
}

void CustomAudioProcessor::resetStatistics()
{
    minBlockSize = 2147483647;
    maxBlockSize = 0;
    minNumChannels = 2147483647;
    maxNumChannels = 0;
    statsPeaks[0] = -100.0f;
    statsPeaks[1] = -100.0f;
}

juce::AudioProcessorEditor* CustomAudioProcessor::createEditor()
{
    ++numEditors;
    writeLogLine("Registered editor", 4, getTrackName());
#if QMV_HAS_CUSTOM_EDITOR
    return new CustomAudioEditor(*this, coreObject);
#else
    return new juce::GenericAudioProcessorEditor(*this);
#endif
}

void CustomAudioProcessor::getStateInformation(juce::MemoryBlock& destination)
{
    const auto state = coreObject.getPatcherState();
    auto* object = new juce::DynamicObject();
    object->setProperty("patcher", juce::String::fromUTF8(Runtime::patcherStateToJsonText(*state).c_str()));
    object->setProperty("ui_h", editorBounds.getHeight());
    object->setProperty("ui_skin", uiSkin.load());
    if (const int program = currentProgram.load(); program >= 0 && program < getNumPrograms())
        object->setProperty("program", program);
    const auto text = juce::JSON::toString(juce::var(object));

    destination.reset();
    destination.append(text.toRawUTF8(), text.getNumBytesAsUTF8() + 1);
}

void CustomAudioProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 0)
    {
        writeLogLine("State not restored: empty blob", 2, getTrackName());
        return;
    }

    const auto text = juce::String::createStringFromData(data, sizeInBytes);
    if (nestsTooDeeply(text))
    {
        writeLogLine("State not restored: blob nests too deeply", 2, getTrackName());
        return;
    }
    const auto blob = juce::JSON::parse(text);
    if (blob.getDynamicObject() == nullptr)
    {
        writeLogLine("State not restored: blob is not a JSON object", 2, getTrackName());
        return;
    }

    // The patcher's values are read whole before anything changes: a blob whose patcher state
    // cannot be read leaves everything as it was, the editor's size and skin included. A blob
    // without a patcher state carries the editor's settings only.
    std::optional<Runtime::ParameterValueSet> values;
    if (blob.hasProperty("patcher"))
    {
        try
        {
            auto state = Runtime::patcherStateFromJsonText(blob.getProperty("patcher", "").toString().toStdString());
            values = coreObject.readPatcherStateValues(*state);
        }
        catch (const std::exception& e)
        {
            writeLogLine(std::string("State not restored: ") + e.what(), 2, getTrackName());
            return;
        }
    }

    editorBounds.setHeight(editorHeightFromState(blob.getProperty("ui_h", 0)));
    uiSkin = skinFromState(blob.getProperty("ui_skin", 0));
    // Only the index: the restored values are the project's, not the program's preset.
    if (const int program = programFromState(blob.getProperty("program", {})); program >= 0)
        currentProgram = program;

    if (!values.has_value())
    {
        writeLogLine("Only the editor settings and the program restored: blob carries no patcher state", 2,
                     getTrackName());
        return;
    }
    try
    {
        restoreParameterValues(*values);
    }
    catch (const std::exception& e)
    {
        writeLogLine(std::string("State not restored: ") + e.what(), 2, getTrackName());
    }
}

int CustomAudioProcessor::editorHeightFromState(const juce::var& value)
{
#if QMV_HAS_CUSTOM_EDITOR
    return CustomAudioEditor::clampHeight(wholeNumberFrom(value));
#else
    return 0; // without the web editor there is no size to keep
#endif
}

int CustomAudioProcessor::programFromState(const juce::var& value)
{
    if (!value.isInt() && !value.isInt64())
        return -1;
    const auto program = static_cast<juce::int64>(value);
    return program >= 0 && program < getNumPrograms() ? static_cast<int>(program) : -1;
}

int CustomAudioProcessor::skinFromState(const juce::var& value)
{
#if QMV_HAS_CUSTOM_EDITOR
    return CustomAudioEditor::clampSkin(std::max(0, wholeNumberFrom(value)));
#else
    return 0;
#endif
}

void CustomAudioProcessor::updateTrackProperties(const TrackProperties& properties)
{
    const std::lock_guard<std::mutex> lock(trackNameMutex);
    trackName = properties.name.has_value() ? properties.name->toStdString() : std::string();
}

std::string CustomAudioProcessor::getTrackName() const
{
    const std::lock_guard<std::mutex> lock(trackNameMutex);
    return trackName;
}

juce::Rectangle<int> CustomAudioProcessor::EditorBounds::get() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return bounds;
}

CustomAudioProcessor::EditorBounds& CustomAudioProcessor::EditorBounds::operator=(const juce::Rectangle<int>& newBounds)
{
    const std::lock_guard<std::mutex> lock(mutex);
    bounds = newBounds;
    return *this;
}

void CustomAudioProcessor::EditorBounds::setHeight(int height)
{
    const std::lock_guard<std::mutex> lock(mutex);
    bounds.setHeight(height);
}

bool CustomAudioProcessor::isBusesLayoutSupported(const BusesLayout& layout) const
{
    return Runtime::JuceAudioProcessor::isBusesLayoutSupported(layout);
}

void CustomAudioProcessor::versionCheckReceived(const juce::String& reply)
{
    versionCheckReply = reply;
}
