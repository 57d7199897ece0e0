// qmv_render: loads a VST3 plug-in through JUCE's hosting and renders a WAV file through it.
//
//   qmv_render [--plugin PATH] [--input IN.wav] [--output OUT.wav] [--sphere 0|1|2]
//              [--contour 0|1|2] [--bypass 0|1] [--seconds S] [--rate HZ] [--block N] [--check]
//              [--save-state STATE.bin]   (the plug-in's state blob after rendering)
//
// Without --input it renders a generated stereo test signal (clicks over quiet noise).
// Prints peak, RMS and the plug-in's latency; with --check it fails on non-finite or silent output.

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <iostream>
#include <map>

namespace
{

struct Options
{
    juce::File plugin { QMV_DEFAULT_PLUGIN };
    juce::File input;
    juce::File output { QMV_DEFAULT_OUTPUT };
    std::map<juce::String, float> plainValues { { "SPHERE", 1.0f }, { "CONTOUR", 1.0f }, { "bypass", 0.0f } };
    double seconds = 3.0;
    double rate = 48000.0;
    int block = 512;
    bool check = false;
    juce::File stateOut;
};

int usage(const char* message)
{
    std::cerr << "qmv_render: " << message << "\n"
              << "usage: qmv_render [--plugin PATH] [--input IN.wav] [--output OUT.wav] [--sphere 0|1|2]\n"
                 "                  [--contour 0|1|2] [--bypass 0|1] [--seconds S] [--rate HZ] [--block N] [--check]\n"
                 "                  [--save-state STATE.bin]\n";
    return 2;
}

// The .vst3 folder that holds the given path (the module file sits inside it).
juce::File bundleOf(const juce::File& path)
{
    for (auto f = path; f != f.getParentDirectory(); f = f.getParentDirectory())
        if (f.hasFileExtension(".vst3") && f.isDirectory())
            return f;
    return path;
}

// Clicks every quarter second, alternating sides, over noise at -40 dBFS.
juce::AudioBuffer<float> testSignal(double rate, double seconds)
{
    const int frames = static_cast<int>(rate * seconds);
    juce::AudioBuffer<float> signal(2, frames);
    juce::Random random(12345);
    const int spacing = static_cast<int>(rate / 4);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < 2; ++c)
        {
            float x = (random.nextFloat() * 2.0f - 1.0f) * 0.01f;
            if (i % spacing == 0 && ((i / spacing) % 2) == c)
                x = 0.8f;
            signal.setSample(c, i, x);
        }
    return signal;
}

bool readWav(const juce::File& file, juce::AudioBuffer<float>& signal, double& rate)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(file));
    if (reader == nullptr)
        return false;
    signal.setSize(2, static_cast<int>(reader->lengthInSamples));
    reader->read(&signal, 0, signal.getNumSamples(), 0, true, true);
    if (reader->numChannels == 1)
        signal.copyFrom(1, 0, signal, 0, 0, signal.getNumSamples());
    rate = reader->sampleRate;
    return true;
}

bool writeWav(const juce::File& file, const juce::AudioBuffer<float>& signal, double rate)
{
    file.getParentDirectory().createDirectory();
    file.deleteFile();
    auto stream = file.createOutputStream();
    if (stream == nullptr)
        return false;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(stream.get(), rate, 2, 32, {}, 0));
    if (writer == nullptr)
        return false;
    stream.release();
    return writer->writeFromAudioSampleBuffer(signal, 0, signal.getNumSamples());
}

int render(const Options& options)
{
    juce::AudioBuffer<float> signal;
    double rate = options.rate;
    if (options.input != juce::File())
    {
        if (!readWav(options.input, signal, rate))
            return usage(("cannot read " + options.input.getFullPathName()).toRawUTF8());
    }
    else
        signal = testSignal(rate, options.seconds);

    juce::AudioPluginFormatManager formats;
    formats.addFormat(new juce::VST3PluginFormat());
    juce::OwnedArray<juce::PluginDescription> types;
    juce::VST3PluginFormat vst3;
    const auto bundle = bundleOf(options.plugin);
    vst3.findAllTypesForFile(types, bundle.getFullPathName());
    if (types.isEmpty())
        return usage(("no VST3 plug-in in " + bundle.getFullPathName()).toRawUTF8());

    juce::String error;
    auto plugin = formats.createPluginInstance(*types[0], rate, options.block, error);
    if (plugin == nullptr)
        return usage(("cannot load the plug-in: " + error).toRawUTF8());

    auto layout = plugin->getBusesLayout();
    if (layout.inputBuses.size() > 0)
        layout.inputBuses.getReference(0) = juce::AudioChannelSet::stereo();
    if (layout.outputBuses.size() > 0)
        layout.outputBuses.getReference(0) = juce::AudioChannelSet::stereo();
    plugin->setBusesLayout(layout);

    for (auto* parameter : plugin->getParameters())
    {
        const auto found = options.plainValues.find(parameter->getName(64));
        if (found == options.plainValues.end())
            continue;
        // Plain values: bypass 0..1, SPHERE and CONTOUR 0..2. The host's view of a parameter
        // reports no step count, so the range is taken from the name.
        const float top = found->first == "bypass" ? 1.0f : 2.0f;
        parameter->setValueNotifyingHost(juce::jlimit(0.0f, 1.0f, found->second / top));
    }

    plugin->prepareToPlay(rate, options.block);
    const int channels = std::max(plugin->getTotalNumInputChannels(), plugin->getTotalNumOutputChannels());
    juce::AudioBuffer<float> block(std::max(2, channels), options.block);
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> out(2, signal.getNumSamples());

    for (int start = 0; start < signal.getNumSamples(); start += options.block)
    {
        const int n = std::min(options.block, signal.getNumSamples() - start);
        block.setSize(block.getNumChannels(), n, false, false, true);
        block.clear();
        for (int c = 0; c < 2; ++c)
            block.copyFrom(c, 0, signal, c, start, n);
        midi.clear();
        plugin->processBlock(block, midi);
        for (int c = 0; c < 2; ++c)
            out.copyFrom(c, start, block, c, 0, n);
    }
    const int latency = plugin->getLatencySamples();
    if (options.stateOut != juce::File())
    {
        juce::MemoryBlock state;
        plugin->getStateInformation(state);
        options.stateOut.replaceWithData(state.getData(), state.getSize());
    }
    plugin->releaseResources();
    plugin.reset();

    int nonFinite = 0;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < out.getNumSamples(); ++i)
            if (!std::isfinite(out.getSample(c, i)))
                ++nonFinite;

    if (!writeWav(options.output, out, rate))
        return usage(("cannot write " + options.output.getFullPathName()).toRawUTF8());

    std::cout << "plug-in:  " << types[0]->name << " by " << types[0]->manufacturerName << " ("
              << bundle.getFullPathName() << ")\n"
              << "input:    "
              << (options.input == juce::File() ? juce::String("generated test signal")
                                                : options.input.getFullPathName())
              << ", " << signal.getNumSamples() << " frames at " << rate << " Hz, block " << options.block << "\n"
              << "settings: SPHERE " << options.plainValues.at("SPHERE") << ", CONTOUR "
              << options.plainValues.at("CONTOUR") << ", bypass " << options.plainValues.at("bypass") << "\n"
              << "output:   " << options.output.getFullPathName() << "\n";
    bool silent = true;
    for (int c = 0; c < 2; ++c)
    {
        const float peak = out.getMagnitude(c, 0, out.getNumSamples());
        const float rms = out.getRMSLevel(c, 0, out.getNumSamples());
        silent = silent && !(peak > 0.0f);
        std::cout << (c == 0 ? "left:     " : "right:    ") << "peak " << juce::Decibels::gainToDecibels(peak, -200.0f)
                  << " dBFS, RMS " << juce::Decibels::gainToDecibels(rms, -200.0f) << " dBFS\n";
    }
    std::cout << "latency:  " << latency << " samples (" << latency * 1000.0 / rate << " ms)\n"
              << "non-finite samples: " << nonFinite << std::endl;

    if (options.check && (nonFinite > 0 || silent))
    {
        std::cerr << "qmv_render: check failed: " << (nonFinite > 0 ? "non-finite samples" : "silent output") << "\n";
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    Options options;
    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg(argv[i]);
        auto next = [&]() -> juce::String { return i + 1 < argc ? juce::String(argv[++i]) : juce::String(); };
        if (arg == "--check")
            options.check = true;
        else if (arg == "--plugin")
            options.plugin = juce::File::getCurrentWorkingDirectory().getChildFile(next());
        else if (arg == "--input")
            options.input = juce::File::getCurrentWorkingDirectory().getChildFile(next());
        else if (arg == "--output")
            options.output = juce::File::getCurrentWorkingDirectory().getChildFile(next());
        else if (arg == "--save-state")
            options.stateOut = juce::File::getCurrentWorkingDirectory().getChildFile(next());
        else if (arg == "--sphere")
            options.plainValues["SPHERE"] = next().getFloatValue();
        else if (arg == "--contour")
            options.plainValues["CONTOUR"] = next().getFloatValue();
        else if (arg == "--bypass")
            options.plainValues["bypass"] = next().getFloatValue();
        else if (arg == "--seconds")
            options.seconds = next().getDoubleValue();
        else if (arg == "--rate")
            options.rate = next().getDoubleValue();
        else if (arg == "--block")
            options.block = next().getIntValue();
        else if (arg == "--help" || arg == "-h")
            return usage("renders a WAV file through a VST3 plug-in");
        else
            return usage(("unknown argument " + arg).toRawUTF8());
    }
    if (options.block <= 0 || options.rate <= 0.0 || options.seconds <= 0.0)
        return usage("block, rate and seconds must be positive");

    juce::ScopedJuceInitialiser_GUI juce;
    return render(options);
}
