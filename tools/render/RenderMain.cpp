// qmv_render: loads a VST3 plug-in through JUCE's hosting and renders a WAV file through it, the way
// a host would: chosen block lengths (fixed, cyclic or random, empty blocks included), parameter
// changes, MIDI controllers and state restores at given samples, the host's bypass, a mono input.
// Prints the reported latency, the processing cost and the spread of the blocks' load on lines of
// their own (see --help).

#include "HostedPlugin.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Changes that happen before the first prepareToPlay carry this sample.
constexpr int64_t beforePrepare = -1;

// A requested value stays in the plug-in's plain units until applyParameterChanges() converts it,
// because the number of steps is known only once the plug-in is loaded.
struct ParameterChange
{
    juce::String name; // empty: the host's bypass parameter
    float plainValue = 0.0f;
    // The default of -1 sorts ahead of every real sample and lies below 0, so
    // applyParameterChanges(0) picks out exactly the changes meant for the time before the first
    // prepare.
    int64_t sample = beforePrepare;
};

// The --midi-cc option fills this and lets through only controllers and values in 0..127 with an
// explicit sample, so run() builds the MIDI message without checking again.
struct ControllerChange
{
    int controller = 0;
    int value = 0;
    int64_t sample = 0;
};

// testPattern is the default only: --signal accepts click, noise and sine, so once it is given the
// pattern can't be chosen again.
enum class Signal
{
    testPattern,
    click,
    noise,
    sine
};

// Selects which of three places in Renderer::run() calls restoreState(): ahead of prepareToPlay,
// straight after it, or inside the block loop.
enum class StateTime
{
    beforeFirstPrepare,
    afterFirstPrepare,
    atSample
};

// The apply functions in optionTable() fill this while main() parses; afterwards it is only read.
// Renderer keeps a reference to it, so it must outlive the renderer. A default-constructed
// juce::File in input, stateIn or stateOut means that the option was not given.
struct Options
{
    juce::File plugin { QMV_DEFAULT_PLUGIN };
    juce::File input;
    juce::File output { QMV_DEFAULT_OUTPUT };
    juce::File stateOut;
    juce::File stateIn;
    StateTime stateTime = StateTime::beforeFirstPrepare;
    // Read only when stateTime is atSample.
    int64_t stateSample = 0;
    std::vector<ParameterChange> parameterChanges;
    std::vector<ControllerChange> controllerChanges;
    Signal signal = Signal::testPattern;
    double level = 0.25;
    double frequency = 1000.0;
    int64_t clickAt = 0;
    double seconds = 3.0;
    double rate = 48000.0;
    // Not always the final maximum: BlockLengths raises it to the largest entry of blockPattern.
    int maxBlock = 512;
    // Has no effect on the lengths while blockPattern is non-empty, since BlockLengths::next()
    // looks at the pattern first.
    std::optional<uint64_t> randomBlockSeed;
    std::vector<int> blockPattern;
    bool mono = false;
    bool check = false;
};

// --- argument parsing ----------------------------------------------------------------------------

std::optional<int64_t> parseInteger(const juce::String& text, int64_t lowest)
{
    // Accepts the text only if strtoll consumes all of it: "12x" stops at the x and is refused. An
    // empty text and a number below `lowest` are refused as well.
    const auto s = text.trim().toStdString();
    if (s.empty())
        return std::nullopt;
    // strtoll sets errno on overflow but does not reset it on success, so a value left by an
    // earlier call would make a good number look out of range.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || end == s.c_str() || *end != '\0' || value < lowest)
        return std::nullopt;
    return static_cast<int64_t>(value);
}

// Follows the same whole-text rule as parseInteger(). The isfinite test is needed because strtod
// reads "nan" and "inf" as valid numbers.
std::optional<double> parseNumber(const juce::String& text)
{
    const auto s = text.trim().toStdString();
    if (s.empty())
        return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(s.c_str(), &end);
    if (errno != 0 || end == s.c_str() || *end != '\0' || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// "VALUE" or "VALUE@SAMPLE"; without a sample the change happens before the first prepare.
std::optional<std::pair<juce::String, int64_t>> splitAtSample(const juce::String& text)
{
    // The last '@' separates the sample, so "a@b=1@480" gives "a@b=1" and 480. Whatever follows
    // that '@' must be an integer of 0 or more, or the whole argument is refused.
    const int at = text.lastIndexOfChar('@');
    if (at < 0)
        return std::make_pair(text, beforePrepare);
    const auto sample = parseInteger(text.substring(at + 1), 0);
    if (!sample)
        return std::nullopt;
    return std::make_pair(text.substring(0, at), *sample);
}

// One row drives both the parsing in main() and the text of printUsage(), so a new option needs
// only a new row in optionTable().
struct OptionSpec
{
    const char* name;
    const char* argument; // nullptr: a flag without argument
    const char* help;
    // main() calls this once for each time the option occurs, with an empty string for a flag. A
    // flag's function has to return true, because the message for a refused value prints
    // `argument`, which is nullptr there.
    std::function<bool(Options&, const juce::String&)> apply; // false: the argument is not valid
};

// getChildFile() resolves a relative path against the current directory and takes an absolute path
// as it is; constructing a juce::File straight from a relative path is not allowed.
juce::File fileArgument(const juce::String& text)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile(text);
}

// Shared by the shorthand options --sphere, --contour and --bypass. The range is not checked here:
// normalisedValue() later limits the result to 0..1.
bool setPlainValue(Options& options, const juce::String& name, const juce::String& text)
{
    const auto value = parseNumber(text);
    if (!value)
        return false;
    options.parameterChanges.push_back({ name, static_cast<float>(*value), beforePrepare });
    return true;
}

// The table is built on the first call and lives until the program ends, so main() may keep a
// reference to it. The row order is also the order of the help text.
const std::vector<OptionSpec>& optionTable()
{
    static const std::vector<OptionSpec> table {
        { "--plugin", "PATH", "the VST3 bundle (or a file inside it); default: the built plug-in",
          [](Options& o, const juce::String& a) {
              o.plugin = fileArgument(a);
              return true;
          } },
        { "--input", "IN.wav", "input file; default: a generated signal (see --signal)",
          [](Options& o, const juce::String& a) {
              o.input = fileArgument(a);
              return true;
          } },
        { "--output", "OUT.wav", "output file, 32-bit float WAV",
          [](Options& o, const juce::String& a) {
              o.output = fileArgument(a);
              return true;
          } },
        { "--rate", "HZ", "sample rate of a generated input (an input file keeps its own); default 48000",
          [](Options& o, const juce::String& a) {
              const auto v = parseNumber(a);
              // A failed parse leaves 0 in the field, but the false returned next makes main()
              // stop before anything reads it. The other numeric options work the same way.
              o.rate = v.value_or(0.0);
              return v && *v > 0.0;
          } },
        { "--seconds", "S", "length of a generated input; default 3",
          [](Options& o, const juce::String& a) {
              const auto v = parseNumber(a);
              o.seconds = v.value_or(0.0);
              return v && *v > 0.0;
          } },
        { "--signal", "click|noise|sine",
          "generated input: one click at --click-at, white noise of RMS --level (independent per channel), "
          "or a sine of peak --level at --freq; default: clicks every quarter second over quiet noise",
          [](Options& o, const juce::String& a) {
              static const std::map<juce::String, Signal> kinds { { "click", Signal::click },
                                                                  { "noise", Signal::noise },
                                                                  { "sine", Signal::sine } };
              const auto found = kinds.find(a);
              if (found == kinds.end())
                  return false;
              o.signal = found->second;
              return true;
          } },
        { "--level", "X", "click height, noise RMS or sine peak of the generated input; default 0.25",
          [](Options& o, const juce::String& a) {
              const auto v = parseNumber(a);
              o.level = v.value_or(0.0);
              // Any finite number passes, negative ones included: a level of -0.25 gives a click
              // of the same height pointing downwards.
              return v.has_value();
          } },
        { "--freq", "F", "sine frequency in Hz; default 1000",
          [](Options& o, const juce::String& a) {
              const auto v = parseNumber(a);
              o.frequency = v.value_or(0.0);
              return v && *v >= 0.0;
          } },
        { "--click-at", "SAMPLE", "position of the click; default 0",
          [](Options& o, const juce::String& a) {
              const auto v = parseInteger(a, 0);
              o.clickAt = v.value_or(0);
              return v.has_value();
          } },
        { "--mono", nullptr, "a mono input bus, fed with the input's first channel",
          [](Options& o, const juce::String&) {
              o.mono = true;
              return true;
          } },
        { "--block", "N", "maximum block length given to prepareToPlay, and the block length; default 512",
          [](Options& o, const juce::String& a) {
              const auto v = parseInteger(a, 1);
              // The limit is applied before the narrowing to int, so 20000000 becomes 16777216 (1
              // << 24) instead of being refused. It also keeps maxBlock + 1 in
              // BlockLengths::next() within the range of int.
              o.maxBlock = static_cast<int>(std::min<int64_t>(v.value_or(0), 1 << 24));
              return v.has_value();
          } },
        { "--random-blocks", "SEED",
          "block lengths drawn uniformly from 0..N (--block), empty blocks included, reproducible per seed",
          [](Options& o, const juce::String& a) {
              const auto v = parseInteger(a, 0);
              if (v)
                  o.randomBlockSeed = static_cast<uint64_t>(*v);
              return v.has_value();
          } },
        { "--blocks", "a,b,c",
          "block lengths taken cyclically from the list (0 allowed); the maximum given to prepareToPlay is "
          "raised to the largest entry",
          [](Options& o, const juce::String& a) {
              // A second --blocks replaces the first list instead of extending it.
              o.blockPattern.clear();
              juce::StringArray items;
              items.addTokens(a, ",", "");
              for (const auto& item : items)
              {
                  // Each item goes through parseInteger(), so an empty item, as in "64,,32",
                  // refuses the whole list.
                  const auto v = parseInteger(item, 0);
                  if (!v || *v > (1 << 24))
                      return false;
                  o.blockPattern.push_back(static_cast<int>(*v));
              }
              // At least one entry must be positive. With zeros alone, the block loop in
              // Renderer::run() would never move forward and never end.
              return std::any_of(o.blockPattern.begin(), o.blockPattern.end(), [](int n) { return n > 0; });
          } },
        { "--sphere", "0|1|2", "SPHERE before the first prepare (same as --set SPHERE=V)",
          [](Options& o, const juce::String& a) { return setPlainValue(o, "SPHERE", a); } },
        { "--contour", "0|1|2", "CONTOUR before the first prepare (same as --set CONTOUR=V)",
          [](Options& o, const juce::String& a) { return setPlainValue(o, "CONTOUR", a); } },
        { "--bypass", "0|1", "the plug-in's own bypass before the first prepare (same as --set bypass=V)",
          [](Options& o, const juce::String& a) { return setPlainValue(o, "bypass", a); } },
        { "--set", "NAME=VALUE[@SAMPLE]",
          "repeatable: sets a host parameter by its plain value (bypass 0..1, SPHERE and CONTOUR 0..2, any "
          "other parameter 0..1) at the start of the block that contains SAMPLE; without @SAMPLE before the "
          "first prepare",
          [](Options& o, const juce::String& a) {
              // "SPHERE=2@48000" first splits into "SPHERE=2" and 48000, then at '=' into the name
              // and the value 2. A failed split is mapped to -1, so the test below covers it
              // together with a missing '='.
              const auto split = splitAtSample(a);
              // An '=' at position 0 is refused as well, because an empty name is how a
              // ParameterChange marks the host's bypass.
              const int equals = split ? split->first.indexOfChar('=') : -1;
              if (equals <= 0)
                  return false;
              const auto value = parseNumber(split->first.substring(equals + 1));
              if (!value)
                  return false;
              o.parameterChanges.push_back(
                  { split->first.substring(0, equals), static_cast<float>(*value), split->second });
              return true;
          } },
        { "--host-bypass", "0|1[@SAMPLE]",
          "repeatable: the host's bypass switch (the parameter the plug-in names as its bypass) at the start of "
          "the block that contains SAMPLE; without @SAMPLE before the first prepare",
          [](Options& o, const juce::String& a) {
              const auto split = splitAtSample(a);
              if (!split || (split->first != "0" && split->first != "1"))
                  return false;
              // The empty name makes findParameter() ask the plug-in for its bypass parameter
              // instead of searching by name.
              o.parameterChanges.push_back({ {}, split->first == "1" ? 1.0f : 0.0f, split->second });
              return true;
          } },
        { "--midi-cc", "CC=VALUE@SAMPLE",
          "repeatable: a MIDI control change (channel 1) at exactly that sample, inside its block",
          [](Options& o, const juce::String& a) {
              const auto split = splitAtSample(a);
              const int equals = split ? split->first.indexOfChar('=') : -1;
              // A controller change travels inside a block, so one without "@SAMPLE" has no block
              // to go into and is refused. "7=100@480" gives controller 7, value 100 at sample
              // 480.
              if (equals <= 0 || split->second == beforePrepare)
                  return false;
              const auto controller = parseInteger(split->first.substring(0, equals), 0);
              const auto value = parseInteger(split->first.substring(equals + 1), 0);
              if (!controller || !value || *controller > 127 || *value > 127)
                  return false;
              o.controllerChanges.push_back({ static_cast<int>(*controller), static_cast<int>(*value), split->second });
              return true;
          } },
        { "--state-in", "FILE", "restores this state blob (see --state-at)",
          [](Options& o, const juce::String& a) {
              o.stateIn = fileArgument(a);
              return true;
          } },
        { "--state-at", "before|after|SAMPLE",
          "when --state-in is restored: before the first prepareToPlay (default), right after it, or before "
          "the block that contains SAMPLE",
          [](Options& o, const juce::String& a) {
              // The two words are tried first, and anything else has to be an integer of 0 or
              // more. Options come in any order, so this may be set before --state-in or without
              // it; then it has no effect.
              if (a == "before")
                  o.stateTime = StateTime::beforeFirstPrepare;
              else if (a == "after")
                  o.stateTime = StateTime::afterFirstPrepare;
              else if (const auto v = parseInteger(a, 0))
              {
                  o.stateTime = StateTime::atSample;
                  o.stateSample = *v;
              }
              else
                  return false;
              return true;
          } },
        { "--save-state", "FILE", "writes the plug-in's state blob after rendering",
          [](Options& o, const juce::String& a) {
              o.stateOut = fileArgument(a);
              return true;
          } },
        { "--check", nullptr, "fails on non-finite or silent output",
          [](Options& o, const juce::String&) {
              o.check = true;
              return true;
          } },
    };
    return table;
}

void printUsage(std::ostream& out)
{
    out << "usage: qmv_render [options]\n\n";
    for (const auto& option : optionTable())
    {
        // Flags have no argument, so both the space and the argument are left out for them.
        const std::string head = std::string(option.name) + (option.argument != nullptr ? " " : "")
                                 + (option.argument != nullptr ? option.argument : "");
        out << "  " << std::left << std::setw(32) << head;
        // The help text wrapped to lines of at most 64 characters beside the option column.
        std::istringstream words(option.help);
        std::string word;
        size_t column = 0;
        while (words >> word)
        {
            // `column` counts each word with the space in front of it. At column 60 a three-letter
            // word still fits (60 + 1 + 3 = 64) and a four-letter word moves to the next line. The
            // test for column > 0 keeps an overlong first word from producing an empty line.
            if (column > 0 && column + 1 + word.size() > 64)
            {
                // 34 is the two-space indent plus the 32 characters of the option column, so
                // wrapped lines start under the first.
                out << "\n" << std::string(34, ' ');
                column = 0;
            }
            out << " " << word;
            column += word.size() + 1;
        }
        out << "\n";
    }
    out << "\nMachine-readable lines on standard output:\n"
           "  qmv-latency samples=L rate=R max_block=N      after prepareToPlay (getLatencySamples)\n"
           "  qmv-cost cpu_per_audio_second=F process_cpu_s=C audio_s=A blocks=B prepare_cpu_s=P "
           "prepare_wall_s=W\n"
           "      F = CPU seconds of the processing thread inside processBlock per second of audio;\n"
           "      P = CPU seconds of the calling thread inside the first prepareToPlay.\n"
           "  qmv-block-load median=M p99=Q p999=R max=X late=K blocks=B\n"
           "      the load of each block: CPU seconds of the processing thread inside that processBlock\n"
           "      over the block's duration (length / rate), over the B non-empty blocks that start at or\n"
           "      after one second of audio (a render of one second or less has none: blocks=0 and all\n"
           "      figures 0); M, Q, R and X are its median, 99th and 99.9th percentile (nearest rank) and\n"
           "      largest value; K counts the blocks with a load above 1, longer than their duration.\n"
           "  qmv-clock-cost per_block_s=S process_share=H\n"
           "      what this tool's own clock readings add to each block's measured CPU time (the median\n"
           "      of back-to-back readings, as around an empty block) and B x S over C: the same for\n"
           "      any plug-in, so a comparison may take it off both sides alike.\n";
}

// Returns the exit code, so callers can write `return usageError(...)`. The code 2 stands for a
// run that could not be carried out; a failed --check gives 1 instead.
int usageError(const juce::String& message)
{
    std::cerr << "qmv_render: " << message << "\n(qmv_render --help lists the options)\n";
    return 2;
}

// --- signals and files ---------------------------------------------------------------------------

juce::AudioBuffer<float> generatedSignal(const Options& options)
{
    // The fraction is dropped: 0.00001 s at 48000 Hz is 0.48 frames and gives an empty signal,
    // which the later code has to cope with.
    const int frames = static_cast<int>(options.rate * options.seconds);
    juce::AudioBuffer<float> signal(2, frames);
    // The click signal writes one sample per channel at most, so the rest has to be zero
    // beforehand.
    signal.clear();
    // The fixed seed gives the same noise in each run, so outputs of different runs can be
    // compared.
    juce::Random random(12345);
    switch (options.signal)
    {
        case Signal::testPattern:
        {
            // Clicks every quarter second, alternating sides, over noise at -40 dBFS.
            const int spacing = std::max(1, static_cast<int>(options.rate / 4));
            for (int i = 0; i < frames; ++i)
                for (int c = 0; c < 2; ++c)
                {
                    // Maps a draw from 0..1 to -0.01..0.01.
                    float x = (random.nextFloat() * 2.0f - 1.0f) * 0.01f;
                    // At 48000 Hz the spacing is 12000: frame 0 clicks on the left, 12000 on the
                    // right, 24000 on the left again. The click replaces the noise at that sample
                    // instead of adding to it.
                    if (i % spacing == 0 && ((i / spacing) % 2) == c)
                        x = 0.8f;
                    signal.setSample(c, i, x);
                }
            break;
        }
        case Signal::click:
            // A click position at or beyond the end leaves the signal silent and raises no error.
            if (options.clickAt < frames)
                for (int c = 0; c < 2; ++c)
                    signal.setSample(c, static_cast<int>(options.clickAt), static_cast<float>(options.level));
            break;
        case Signal::noise:
        {
            // Uniform white noise: RMS = peak / sqrt(3).
            const double peak = options.level * std::sqrt(3.0);
            // The channel loop is the outer one, so the second channel continues the random
            // sequence where the first stopped, and the two are different noise. A level of 0.25
            // gives a peak of about 0.433.
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < frames; ++i)
                    signal.setSample(c, i, static_cast<float>(peak * (random.nextDouble() * 2.0 - 1.0)));
            break;
        }
        case Signal::sine:
            for (int i = 0; i < frames; ++i)
            {
                // The phase is computed from the frame number each time instead of being added up,
                // so rounding errors do not grow along the signal.
                const double phase = 2.0 * juce::MathConstants<double>::pi * options.frequency * i / options.rate;
                for (int c = 0; c < 2; ++c)
                    signal.setSample(c, i, static_cast<float>(options.level * std::sin(phase)));
            }
            break;
    }
    return signal;
}

// Always leaves a two-channel signal: a mono file is copied to the second channel, and channels
// beyond the second are not read. `rate` is overwritten with the file's own rate, so --rate has no
// effect on an input file.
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
    // A JUCE output stream on an existing file starts writing at its end, so an old file has to go
    // first or the new audio would land behind it.
    file.deleteFile();
    auto stream = file.createOutputStream();
    if (stream == nullptr)
        return false;
    juce::WavAudioFormat wav;
    // 32 bits per sample is IEEE float in this writer.
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(stream.get(), rate, static_cast<unsigned int>(signal.getNumChannels()), 32, {}, 0));
    if (writer == nullptr)
        return false;
    // From here the writer owns the stream and deletes it. Without the release both owners would
    // delete it; releasing before the null test would leak it when no writer could be made.
    stream.release();
    return writer->writeFromAudioSampleBuffer(signal, 0, signal.getNumSamples());
}

// --- block lengths -------------------------------------------------------------------------------

// The host's block lengths: fixed, a cyclic list, or uniform in 0..max from a seeded generator
// (SplitMix64, so a seed gives the same lengths on every machine).
class BlockLengths
{
public:
    explicit BlockLengths(const Options& options)
        : maxBlock(options.maxBlock), pattern(options.blockPattern), seed(options.randomBlockSeed)
    {
        // --block 512 with --blocks 64,1024 gives a maximum of 1024; with --blocks 64,128 it stays
        // at 512.
        for (int n : pattern)
            maxBlock = std::max(maxBlock, n);
        state = seed.value_or(0);
    }

    // No length from next() exceeds this. Renderer::run() relies on that when it passes the value
    // to prepareToPlay and allocates its block buffer once.
    int maximum() const { return maxBlock; }

    int next()
    {
        // A pattern takes precedence over a seed when both are given. For 64,0,128 the lengths run
        // 64, 0, 128, 64 and so on.
        if (!pattern.empty())
            return pattern[position++ % pattern.size()];
        // The + 1 makes the maximum itself possible: with a maximum of 512 the remainder lies in
        // 0..512. A result of 0 is an empty block.
        if (seed)
            return static_cast<int>(nextRandom() % static_cast<uint64_t>(maxBlock + 1));
        return maxBlock;
    }

    // Follows the same precedence as next() and has to be changed along with it. It draws no
    // length, so calling it does not shift the sequence.
    juce::String describe() const
    {
        if (!pattern.empty())
        {
            juce::StringArray items;
            for (int n : pattern)
                items.add(juce::String(n));
            return "cyclic " + items.joinIntoString(",");
        }
        if (seed)
            return "random 0.." + juce::String(maxBlock) + " (seed " + juce::String(static_cast<juce::int64>(*seed))
                   + ")";
        return "fixed " + juce::String(maxBlock);
    }

private:
    uint64_t nextRandom()
    {
        // The additions and multiplications are meant to wrap around, which is well defined for
        // unsigned 64-bit numbers. Only `state` carries over between calls; the mixing below works
        // on the copy in z.
        uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

    int maxBlock;
    std::vector<int> pattern;
    std::optional<uint64_t> seed;
    uint64_t state = 0;
    size_t position = 0;
};

// --- costs ---------------------------------------------------------------------------------------

double clockSeconds(clockid_t clock)
{
    timespec now {};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Counts only the calling thread and only while it runs: time spent waiting, and work the plug-in
// does on threads of its own, are not included.
double threadCpuSeconds()
{
    return clockSeconds(CLOCK_THREAD_CPUTIME_ID);
}

// The monotonic clock is not moved by someone setting the system time. Its starting point is
// arbitrary, so only differences between two readings mean anything.
double wallSeconds()
{
    return clockSeconds(CLOCK_MONOTONIC);
}

// The CPU time two back-to-back readings of threadCpuSeconds() span: what the readings around a
// block add to its measured time (the median of many, so a preemption does not count).
double clockCostPerReading()
{
    // An odd number of spans has a true middle: index 2000, with 2000 values on either side.
    std::vector<double> spans(4001);
    for (double& span : spans)
    {
        const double before = threadCpuSeconds();
        span = threadCpuSeconds() - before;
    }
    const auto middle = spans.begin() + static_cast<std::ptrdiff_t>(spans.size() / 2);
    std::nth_element(spans.begin(), middle, spans.end());
    return *middle;
}

// The nearest-rank percentile: the smallest value that at least `percent` of the values do not
// exceed. Reorders the values.
double percentile(std::vector<double>& values, double percent)
{
    if (values.empty())
        return 0.0;
    // For 50 percent of 5 values the rank is ceil(2.5) = 3, which is index 2. For 99.9 percent of
    // 200 values it is ceil(199.8) = 200, the largest value.
    const double rank = std::ceil(percent / 100.0 * static_cast<double>(values.size()));
    // The lower limit of 1 keeps the subtraction from wrapping around when the percentage is 0.
    const auto index = static_cast<size_t>(std::clamp(rank, 1.0, static_cast<double>(values.size()))) - 1;
    const auto nth = values.begin() + static_cast<std::ptrdiff_t>(index);
    // Only the element at this rank has to be in its sorted place, so a partial ordering does the
    // work of a full sort in less time.
    std::nth_element(values.begin(), nth, values.end());
    return *nth;
}

// The percentile calls reorder `loads` between them. That changes no figure, since each depends
// only on the values and not on their order in time.
void printBlockLoads(std::vector<double>& loads)
{
    const auto late = std::count_if(loads.begin(), loads.end(), [](double load) { return load > 1.0; });
    const double largest = loads.empty() ? 0.0 : *std::max_element(loads.begin(), loads.end());
    const double median = percentile(loads, 50.0);
    const double p99 = percentile(loads, 99.0);
    const double p999 = percentile(loads, 99.9);
    std::cout << "qmv-block-load median=" << std::setprecision(6) << median << " p99=" << p99 << " p999=" << p999
              << " max=" << largest << " late=" << late << " blocks=" << loads.size() << std::endl;
}

// --- rendering -----------------------------------------------------------------------------------

// Plain value to the hosted parameter's normalised value: a stepped parameter's plain values are
// its steps, 0 to steps - 1 (bypass 0..1, SPHERE and CONTOUR 0..2); any other takes 0..1 as it is.
float normalisedValue(const juce::AudioProcessorParameter& parameter, float plain)
{
    // With three steps the top is 2, so a plain 1 becomes 0.5 and a plain 2 becomes 1. A value out
    // of range, such as 5, is limited to 1 instead of being refused.
    const float top = parameter.isDiscrete() ? static_cast<float>(parameter.getNumSteps() - 1) : 1.0f;
    return juce::jlimit(0.0f, 1.0f, plain / top);
}

// Drives one render: run() does the whole job, and the accessors give its results afterwards. The
// position in the pending changes only moves forward, so an object serves for a single run(). It
// owns neither the options nor the plug-in; both must exist while run() works.
class Renderer
{
public:
    Renderer(const Options& o, juce::AudioPluginInstance& p) : options(o), plugin(p) {}

    // Resolves every parameter name; false (with a message) when one is unknown.
    bool resolveParameters()
    {
        // All names are looked up before any value is set, so a misspelt name ends the run while
        // the plug-in is still untouched.
        for (const auto& change : options.parameterChanges)
        {
            auto* parameter = findParameter(change.name);
            if (parameter == nullptr)
            {
                std::cerr << "qmv_render: no parameter "
                          << (change.name.isEmpty() ? juce::String("for the host's bypass") : change.name.quoted())
                          << "\n";
                return false;
            }
            pending.push_back({ change, parameter });
        }
        // The sort is stable, so changes at the same sample keep their order on the command line
        // and the last one wins: SPHERE=1 followed by SPHERE=2 ends at 2.
        std::stable_sort(pending.begin(), pending.end(),
                         [](const auto& a, const auto& b) { return a.change.sample < b.change.sample; });
        return true;
    }

    // Called at most once per run, from one of three places in run(). It prints its own message on
    // failure, so the caller only has to return the error code.
    bool restoreState()
    {
        juce::MemoryBlock blob;
        if (!options.stateIn.loadFileAsData(blob))
        {
            std::cerr << "qmv_render: cannot read " << options.stateIn.getFullPathName() << "\n";
            return false;
        }
        plugin.setStateInformation(blob.getData(), static_cast<int>(blob.getSize()));
        return true;
    }

    // Applies the changes whose sample lies before the end of a block that ends at `end`.
    void applyParameterChanges(int64_t end)
    {
        // The list is sorted, so the loop can stop at the first change that is not due. For a
        // block of samples 0..511 `end` is 512: a change at 511 is applied now, one at 512 waits
        // for the next block. nextChange keeps the place between calls, so `end` must not
        // decrease.
        while (nextChange < pending.size() && pending[nextChange].change.sample < end)
        {
            const auto& item = pending[nextChange++];
            item.parameter->setValueNotifyingHost(normalisedValue(*item.parameter, item.change.plainValue));
        }
    }

    int run(juce::AudioBuffer<float>& signal, double rate)
    {
        if (!resolveParameters())
            return 2;
        // Real samples start at 0, so this takes only the changes marked beforePrepare. They come
        // ahead of a state restored before the prepare, which can therefore override them.
        applyParameterChanges(0);
        const bool hasState = options.stateIn != juce::File();
        if (hasState && options.stateTime == StateTime::beforeFirstPrepare && !restoreState())
            return 2;

        BlockLengths blocks(options);
        // Sets the rate and block size that the processor reports about itself before
        // prepareToPlay runs. The maximum used here can be larger than the one given when the
        // instance was created, because a block pattern may have raised it.
        plugin.setRateAndBufferSizeDetails(rate, blocks.maximum());
        // The two clocks answer different questions: wall time well above CPU time means that
        // prepareToPlay waited, or that other threads did the work.
        const double prepareCpuStart = threadCpuSeconds();
        const double prepareWallStart = wallSeconds();
        plugin.prepareToPlay(rate, blocks.maximum());
        const double prepareCpu = threadCpuSeconds() - prepareCpuStart;
        const double prepareWall = wallSeconds() - prepareWallStart;
        latency = plugin.getLatencySamples();
        std::cout << "qmv-latency samples=" << latency << " rate=" << rate << " max_block=" << blocks.maximum()
                  << std::endl;

        if (hasState && options.stateTime == StateTime::afterFirstPrepare && !restoreState())
            return 2;
        // Starts out true when there is no state or it has already been restored, so the loop
        // below acts only for a restore at a sample.
        bool stateRestored = !hasState || options.stateTime != StateTime::atSample;

        // Sorted as a copy because the options are const. Changes at the same sample keep their
        // command-line order, as the parameter changes do.
        auto controllers = options.controllerChanges;
        std::stable_sort(controllers.begin(), controllers.end(),
                         [](const auto& a, const auto& b) { return a.sample < b.sample; });
        size_t nextController = 0;

        // processBlock needs room for whichever is larger, the total of input or of output
        // channels over all buses. The minimum of 2 lets the copy to the stereo output read
        // channels 0 and 1 even when the plug-in has fewer.
        const int channels = std::max({ 2, plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels() });
        const int inputs = plugin.getTotalNumInputChannels();
        // Allocated at the largest length, so that shrinking and growing it for each block in the
        // loop needs no new memory.
        juce::AudioBuffer<float> block(channels, blocks.maximum());
        juce::MidiBuffer midi;
        midi.ensureSize(4096);
        // As long as the input: the result is written where it arrives, so it stays delayed by the
        // plug-in's latency, and whatever would sound after the last input sample is not rendered.
        output.setSize(2, signal.getNumSamples());
        output.clear();

        const int64_t total = signal.getNumSamples();
        double processCpu = 0.0;
        int64_t blockCount = 0;
        // A host has one block's duration for each block: its load counts, not the average. The
        // first second (start-up, caches) is left out.
        const auto firstMeasured = static_cast<int64_t>(std::ceil(rate));
        std::vector<double> blockLoads;
        // Enough for fixed blocks: 3 s at 48000 Hz in blocks of 512 gives 96000 / 512 = 187, plus
        // 1 for the rounding. Shorter random or cyclic blocks may need more, and then the vector
        // grows.
        blockLoads.reserve(static_cast<size_t>(std::max<int64_t>(0, total - firstMeasured)
                                               / std::max(1, blocks.maximum()))
                           + 1);
        for (int64_t start = 0; start < total;)
        {
            // The last block is cut to what remains: 1000 samples in blocks of 512 give 512 and
            // 488. An empty block leaves `start` where it is but still goes through processBlock.
            const int n = static_cast<int>(std::min<int64_t>(blocks.next(), total - start));
            const int64_t end = start + n;
            // The state goes in ahead of the parameter changes of the same block, so a --set that
            // falls into this block acts on top of the restored state. For an empty block `end`
            // equals `start`, so anything due at that sample waits for the next block with
            // content.
            if (!stateRestored && options.stateSample < end)
            {
                if (!restoreState())
                    return 2;
                stateRestored = true;
            }
            applyParameterChanges(end);
            // The plug-in may have left events of its own in the buffer during the last block;
            // without this they would be sent back to it as input.
            midi.clear();
            for (; nextController < controllers.size() && controllers[nextController].sample < end; ++nextController)
            {
                // Event positions count from the start of the block: sample 700 in a block
                // starting at 512 gets position 188.
                const auto& cc = controllers[nextController];
                midi.addEvent(juce::MidiMessage::controllerEvent(1, cc.controller, cc.value),
                              static_cast<int>(std::max<int64_t>(0, cc.sample - start)));
            }

            // The last argument avoids a reallocation and keeps the memory allocated for the
            // maximum length. The old contents need not survive, as the block is cleared and
            // filled anew.
            block.setSize(channels, n, false, false, true);
            // Input channels beyond the first two, such as a side chain, get silence this way
            // instead of the previous block's output.
            block.clear();
            for (int c = 0; c < std::min(inputs, 2); ++c)
                block.copyFrom(c, 0, signal, c, static_cast<int>(start), n);

            // Only processBlock stands between the two readings, so restoring a state, setting
            // parameters and copying audio do not count towards the cost.
            const double cpuStart = threadCpuSeconds();
            plugin.processBlock(block, midi);
            const double blockCpu = threadCpuSeconds() - cpuStart;
            processCpu += blockCpu;
            ++blockCount;
            // The load is the CPU time over the block's duration n / rate: 0.002 s for 512 samples
            // at 48000 Hz gives 0.1875. Empty blocks have no duration and would divide by zero, so
            // they count in processCpu but have no load.
            if (start >= firstMeasured && n > 0)
                blockLoads.push_back(blockCpu * rate / n);

            for (int c = 0; c < 2; ++c)
                output.copyFrom(c, static_cast<int>(start), block, c, 0, n);
            start = end;
        }

        // A change at a sample equal to the input's length is never below any block's `end`, so it
        // is still waiting here. This is only a warning: the render counts as successful.
        if (nextChange < pending.size() || nextController < controllers.size() || !stateRestored)
            std::cerr << "qmv_render: warning: changes at or after the end of the input were not applied\n";

        // An empty input gives 0 seconds, which is why the ratio below is guarded.
        const double audioSeconds = static_cast<double>(total) / rate;
        std::cout << "qmv-cost cpu_per_audio_second=" << std::setprecision(6)
                  << (audioSeconds > 0.0 ? processCpu / audioSeconds : 0.0) << " process_cpu_s=" << processCpu
                  << " audio_s=" << audioSeconds << " blocks=" << blockCount << " prepare_cpu_s=" << prepareCpu
                  << " prepare_wall_s=" << prepareWall << std::endl;
        printBlockLoads(blockLoads);
        // Measured after the loop, so these thousands of readings do not enter the figures above.
        // With 1e-7 s per reading, 300 blocks and 0.03 s of processing, the share is 0.001.
        const double clockCost = clockCostPerReading();
        std::cout << "qmv-clock-cost per_block_s=" << std::setprecision(6) << clockCost << " process_share="
                  << (processCpu > 0.0 ? clockCost * static_cast<double>(blockCount) / processCpu : 0.0)
                  << std::endl;
        blockDescription = blocks.describe();
        return 0;
    }

    // This and the two accessors below return data the renderer holds itself, so they still work
    // after the plug-in has been destroyed; render() depends on that.
    const juce::AudioBuffer<float>& rendered() const { return output; }
    int reportedLatency() const { return latency; }
    const juce::String& blockText() const { return blockDescription; }

private:
    struct PendingChange
    {
        ParameterChange change;
        // Belongs to the plug-in and is valid only as long as the instance exists.
        juce::AudioProcessorParameter* parameter;
    };

    // Gives nullptr when no name matches or the plug-in names no bypass parameter;
    // resolveParameters() turns that into an error. Names must match exactly, including case, and
    // the first match wins.
    juce::AudioProcessorParameter* findParameter(const juce::String& name) const
    {
        if (name.isEmpty())
            return plugin.getBypassParameter();
        for (auto* parameter : plugin.getParameters())
            if (parameter->getName(64) == name)
                return parameter;
        return nullptr;
    }

    const Options& options;
    juce::AudioPluginInstance& plugin;
    std::vector<PendingChange> pending;
    // Index of the first change not yet applied; everything before it in `pending` is done.
    size_t nextChange = 0;
    juce::AudioBuffer<float> output;
    int latency = 0;
    juce::String blockDescription;
};

// The order matters: the signal comes first because an input file decides the sample rate, then
// the instance is made for that rate, its buses are set, and only then does Renderer::run()
// prepare it. Returns the exit code: 0, 1 for a failed check, 2 when the render could not be done.
int render(const Options& options)
{
    juce::AudioBuffer<float> signal;
    double rate = options.rate;
    if (options.input != juce::File())
    {
        if (!readWav(options.input, signal, rate))
            return usageError("cannot read " + options.input.getFullPathName());
    }
    else
        signal = generatedSignal(options);
    // Both channels then hold the first one, so whatever the renderer feeds to the plug-in comes
    // from that channel.
    if (options.mono)
        signal.copyFrom(1, 0, signal, 0, 0, signal.getNumSamples());

    qmvtool::HostedPlugin hosted(options.plugin);
    auto plugin = hosted.createInstance(rate, options.maxBlock);
    if (plugin == nullptr)
        return usageError(hosted.getError());

    // Only the first input and first output bus are changed; further buses keep the layout the
    // plug-in came with. This has to happen before prepareToPlay, which the renderer calls.
    auto layout = plugin->getBusesLayout();
    if (layout.inputBuses.size() > 0)
        layout.inputBuses.getReference(0) =
            options.mono ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    if (layout.outputBuses.size() > 0)
        layout.outputBuses.getReference(0) = juce::AudioChannelSet::stereo();
    if (!plugin->setBusesLayout(layout))
        return usageError(juce::String("the plug-in refuses a ") + (options.mono ? "mono" : "stereo")
                          + " input with a stereo output");

    Renderer renderer(options, *plugin);
    if (const int result = renderer.run(signal, rate); result != 0)
        return result;

    // Taken while the plug-in is still prepared and holds every change made during the render.
    if (options.stateOut != juce::File())
    {
        juce::MemoryBlock state;
        plugin->getStateInformation(state);
        options.stateOut.replaceWithData(state.getData(), state.getSize());
    }
    plugin->releaseResources();
    // The renderer's reference to the plug-in is dead from here on. The code below may use only
    // the renderer's stored results and must not call run() again.
    plugin.reset();

    const auto& out = renderer.rendered();
    // Counted in both channels but acted on only at the end, so the output file is written even
    // when --check then fails.
    int nonFinite = 0;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < out.getNumSamples(); ++i)
            if (!std::isfinite(out.getSample(c, i)))
                ++nonFinite;

    if (!writeWav(options.output, out, rate))
        return usageError("cannot write " + options.output.getFullPathName());

    const auto& description = hosted.getDescription();
    std::cout << "plug-in:  " << description.name << " by " << description.manufacturerName << " ("
              << hosted.getBundle().getFullPathName() << ")\n"
              << "input:    "
              << (options.input == juce::File() ? juce::String("generated signal") : options.input.getFullPathName())
              << (options.mono ? " (mono)" : "") << ", " << signal.getNumSamples() << " frames at " << rate
              << " Hz, blocks " << renderer.blockText() << "\n"
              << "output:   " << options.output.getFullPathName() << "\n";
    bool silent = true;
    for (int c = 0; c < 2; ++c)
    {
        const float peak = out.getMagnitude(c, 0, out.getNumSamples());
        const float rms = out.getRMSLevel(c, 0, out.getNumSamples());
        // Stays true only if neither channel has a peak above 0, so sound on one side is enough.
        // Written as a negation, the test also counts a NaN peak as silent, because a comparison
        // with NaN is false.
        silent = silent && !(peak > 0.0f);
        // -200 is the floor, printed for a gain of 0 where the logarithm would be minus infinity.
        std::cout << (c == 0 ? "left:     " : "right:    ") << "peak " << juce::Decibels::gainToDecibels(peak, -200.0f)
                  << " dBFS, RMS " << juce::Decibels::gainToDecibels(rms, -200.0f) << " dBFS\n";
    }
    const int latency = renderer.reportedLatency();
    // 480 samples at 48000 Hz print as 10 ms. The 1000.0 makes the whole calculation floating
    // point.
    std::cout << "latency:  " << latency << " samples (" << latency * 1000.0 / rate << " ms)\n"
              << "non-finite samples: " << nonFinite << std::endl;

    // When both faults are present the message names the non-finite samples.
    if (options.check && (nonFinite > 0 || silent))
    {
        std::cerr << "qmv_render: check failed: " << (nonFinite > 0 ? "non-finite samples" : "silent output") << "\n";
        return 1;
    }
    return 0;
}

} // namespace

// Arguments are handled from left to right, so for an option that sets a single value the last
// occurrence wins, while the repeatable ones add to their lists.
int main(int argc, char* argv[])
{
    Options options;
    const auto& table = optionTable();
    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg(argv[i]);
        // Acted on when it is reached, so a wrong argument in front of it is reported instead of
        // the help.
        if (arg == "--help" || arg == "-h")
        {
            std::cout << "qmv_render: renders a WAV file through a VST3 plug-in\n";
            printUsage(std::cout);
            return 0;
        }
        const auto option = std::find_if(table.begin(), table.end(), [&](const auto& s) { return arg == s.name; });
        if (option == table.end())
            return usageError("unknown argument " + arg);
        juce::String value;
        if (option->argument != nullptr)
        {
            if (i + 1 >= argc)
                return usageError(arg + " needs " + option->argument);
            // The next argument is taken whatever it looks like, so a negative number such as -0.5
            // works as a value.
            value = argv[++i];
        }
        if (!option->apply(options, value))
            return usageError("bad value for " + arg + ": " + value.quoted() + " (expected " + option->argument + ")");
    }

    // JUCE's message system has to exist while a plug-in is hosted. This object outlives the call
    // to render(), so the instance is gone before JUCE shuts down. Starting it after the parsing
    // keeps --help and argument errors from needing it.
    juce::ScopedJuceInitialiser_GUI juce;
    return render(options);
}
