// Recall through the built VST3, rendered by the render tool as a host would run it: a state
// saved by the host and restored before the first prepare, right after it or during playback
// sounds exactly as the same settings given as host parameters, for every "SPHERE" x "CONTOUR"
// pair with "bypass" off and on. The tool and the plug-in come from QMV_RENDER and QMV_PLUGIN.
#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

struct Settings
{
    int bypass;
    int sphere;
    int contour;
};

std::string describe(const Settings& s)
{
    return "bypass " + std::to_string(s.bypass) + ", SPHERE " + std::to_string(s.sphere) + ", CONTOUR "
           + std::to_string(s.contour);
}

class RecallThroughTheVst3 : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* render = std::getenv("QMV_RENDER");
        const char* plugin = std::getenv("QMV_PLUGIN");
        if (render == nullptr || plugin == nullptr)
            GTEST_SKIP() << "QMV_RENDER and QMV_PLUGIN name the render tool and the VST3";
        renderTool = juce::File(render);
        vst3 = juce::File(plugin);
        // The renders need no display: the framework falls back to ":0.0" when DISPLAY is empty,
        // and a display shared with other programs may drop the connection. A name that no
        // server answers keeps the tool headless, as on the build machines.
        setenv("DISPLAY", ":qmv-headless", 1);
        folder = juce::File::createTempFile("qmvrecall");
        ASSERT_TRUE(folder.createDirectory());
    }

    void TearDown() override { folder.deleteRecursively(); }

    // Renders 0.8 s of noise (the same noise every time) with these options; empty on failure.
    juce::AudioBuffer<float> render(const juce::StringArray& options, const juce::String& name)
    {
        const auto output = folder.getChildFile(name + ".wav");
        juce::StringArray command { renderTool.getFullPathName(),
                                    "--plugin",
                                    vst3.getFullPathName(),
                                    "--seconds",
                                    "0.8",
                                    "--signal",
                                    "noise",
                                    "--level",
                                    "0.1",
                                    "--output",
                                    output.getFullPathName() };
        command.addArray(options);
        juce::ChildProcess process;
        if (!process.start(command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
            return {};
        const auto log = process.readAllProcessOutput();
        if (process.getExitCode() != 0)
        {
            ADD_FAILURE() << command.joinIntoString(" ") << "\n" << log;
            return {};
        }
        auto stream = output.createInputStream();
        if (stream == nullptr)
        {
            ADD_FAILURE() << "no output from " << command.joinIntoString(" ") << "\n" << log;
            return {};
        }
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(stream.release(), true));
        if (reader == nullptr)
            return {};
        juce::AudioBuffer<float> samples(static_cast<int>(reader->numChannels),
                                         static_cast<int>(reader->lengthInSamples));
        reader->read(&samples, 0, samples.getNumSamples(), 0, true, true);
        return samples;
    }

    // The host's own blob for these settings (set before the first prepare, saved after a short run).
    juce::File savedState(const Settings& s, const juce::String& name)
    {
        const auto blob = folder.getChildFile(name + ".state");
        juce::StringArray options = settingsAt(s, {});
        options.addArray({ "--save-state", blob.getFullPathName() });
        render(options, name + "-saving");
        return blob;
    }

    static juce::StringArray settingsAt(const Settings& s, const juce::String& at)
    {
        const juce::String suffix = at.isEmpty() ? juce::String() : "@" + at;
        return { "--set", "bypass=" + juce::String(s.bypass) + suffix,
                 "--set", "SPHERE=" + juce::String(s.sphere) + suffix,
                 "--set", "CONTOUR=" + juce::String(s.contour) + suffix };
    }

    static double largestDifference(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
    {
        if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples()
            || a.getNumSamples() == 0)
            return INFINITY;
        double largest = 0.0;
        for (int c = 0; c < a.getNumChannels(); ++c)
            for (int i = 0; i < a.getNumSamples(); ++i)
                largest = std::max(largest, std::fabs(static_cast<double>(a.getSample(c, i)) - b.getSample(c, i)));
        return largest;
    }

    juce::File renderTool;
    juce::File vst3;
    juce::File folder;
};

TEST_F(RecallThroughTheVst3, ARestoredStateSoundsAsTheSameHostParameters)
{
    // A restore during playback lands in the block that holds this sample; a bypassed render
    // turns the bypass off later, so the settings are heard.
    const juce::String duringPlayback = "14000";
    const juce::StringArray bypassOffLater { "--set", "bypass=0@30000" };

    std::vector<juce::AudioBuffer<float>> references;
    double largest = 0.0;
    int index = 0;
    for (const int bypass : { 0, 1 })
        for (const int sphere : { 0, 1, 2 })
            for (const int contour : { 0, 1, 2 })
            {
                const Settings s { bypass, sphere, contour };
                SCOPED_TRACE(describe(s));
                const juce::String name(index++);
                const juce::StringArray later = bypass != 0 ? bypassOffLater : juce::StringArray();
                const auto blob = savedState(s, name);
                ASSERT_TRUE(blob.existsAsFile());

                juce::StringArray byParameters = settingsAt(s, {});
                byParameters.addArray(later);
                const auto expected = render(byParameters, name + "-parameters");
                ASSERT_GT(expected.getNumSamples(), 0);
                references.push_back(expected);

                for (const char* when : { "before", "after" })
                {
                    juce::StringArray restoring { "--state-in", blob.getFullPathName(), "--state-at", when };
                    restoring.addArray(later);
                    const double difference = largestDifference(render(restoring, name + "-" + when), expected);
                    largest = std::max(largest, difference);
                    EXPECT_LE(difference, 1e-7) << "restored " << when << " the first prepare";
                }

                juce::StringArray parametersLater = settingsAt(s, duringPlayback);
                parametersLater.addArray(later);
                juce::StringArray restoringLater { "--state-in", blob.getFullPathName(), "--state-at", duringPlayback };
                restoringLater.addArray(later);
                const double difference = largestDifference(render(restoringLater, name + "-playing"),
                                                            render(parametersLater, name + "-playing-parameters"));
                largest = std::max(largest, difference);
                EXPECT_LE(difference, 1e-7) << "restored during playback";
            }
    std::printf("recall through the VST3: largest difference %g over %zu pairs of renders\n", largest,
                references.size() * 3);

    // Every pair sounds different (bypassed ones too, once the bypass is off): nothing above
    // passes because the settings do not matter.
    for (size_t a = 0; a < references.size(); ++a)
        for (size_t b = a + 1; b < references.size(); ++b)
            if (a % 9 != b % 9)
            {
                EXPECT_GT(largestDifference(references[a], references[b]), 1e-3) << a << " and " << b;
            }
}

} // namespace
