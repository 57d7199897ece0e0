// The built VST3 driven as a VST3 host drives it, through the SDK's module loader: a stepped
// parameter given a value between its steps takes the step the plug-in applies. The component's
// state holds it at once, a fresh instance that loads the state reads it, and the next block keeps
// it; the controller keeps the value the host gave (the plug-in never answers a host's set); a
// validator's restoration sequence reads back the steps of what it read; of two host sets moments
// apart, the later one stays.
#include "Vst3SdkHost.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace qmvvst3;

const char* const steppedParameters[] = { "bypass", "SPHERE", "CONTOUR" };

// The normalised value of the step the plug-in applies for a host's normalised value: "bypass" is on
// for any value above 0, "SPHERE" and "CONTOUR" take 2 x value rounded, halves away from zero.
ParamValue stepOf(const std::string& name, ParamValue normalised)
{
    if (name == "bypass")
        return normalised > 0.0 ? 1.0 : 0.0;
    return std::floor(2.0 * normalised + 0.5) / 2.0;
}

double plainOf(const std::string& name, ParamValue normalisedStep)
{
    return name == "bypass" ? normalisedStep : 2.0 * normalisedStep;
}

// Values across [0, 1]: the steps, the midpoints between them and their neighbours. The framework's
// parameters hold single precision values, so the neighbours are those of single precision.
std::vector<ParamValue> valuesAcross(const std::string& name)
{
    const auto below = [](float x) { return static_cast<double>(std::nextafter(x, 0.0f)); };
    const auto above = [](float x) { return static_cast<double>(std::nextafter(x, 1.0f)); };
    if (name == "bypass")
        return { 0.0, 1.0e-6, 0.3, 0.5, below(1.0f), 1.0 };
    return { 0.0,  0.1,           below(0.25f), 0.25, above(0.25f), 0.4,  0.5, 0.6, 0.67577,
             0.74, below(0.75f), 0.75,          above(0.75f), 0.9,  1.0 };
}

// The controller's text for a value.
std::string textOf(Vst3Host& host, ParamID id, ParamValue value)
{
    Steinberg::Vst::String128 text {};
    host.controller->getParamStringByValue(id, value, text);
    std::string narrow;
    for (const auto c : text)
    {
        if (c == 0)
            break;
        narrow += static_cast<char>(c);
    }
    return narrow;
}

// As a host sets a value: on its controller, and to the component in a process call without samples.
void hostSets(Vst3Host& host, ParamID id, ParamValue value)
{
    host.controller->setParamNormalized(id, value);
    EXPECT_EQ(host.flush({ { id, value } }), Steinberg::kResultTrue);
}

} // namespace

// For each value: the state saved at once, the text of the controller's value, a fresh instance
// that loads the state, and the state after the next block give the one step; the controller keeps
// the value the host gave.
TEST(Vst3Values, ASteppedParameterTakesTheStepItAppliesThroughTheVst3Interfaces)
{
    for (const std::string name : steppedParameters)
        for (const ParamValue value : valuesAcross(name))
        {
            SCOPED_TRACE(name + " set to " + juce::String(value, 17).toStdString());
            const ParamValue step = stepOf(name, value);
            Vst3Host host;
            ASSERT_EQ(host.process({}, Vst3Host::maxBlock), Steinberg::kResultTrue);
            const ParamID id = host.parameterId(name);
            hostSets(host, id, value);
            auto preset = host.save();
            EXPECT_EQ(host.savedValue(name), plainOf(name, step)) << "saved at once";
            EXPECT_EQ(host.controller->getParamNormalized(id), value) << "the host's own value";
            EXPECT_EQ(textOf(host, id, host.controller->getParamNormalized(id)), textOf(host, id, step));

            Vst3Host fresh;
            fresh.load(preset);
            EXPECT_EQ(fresh.controller->getParamNormalized(id), step) << "loaded";
            EXPECT_EQ(fresh.savedValue(name), plainOf(name, step)) << "loaded";

            ASSERT_EQ(host.process({}, Vst3Host::maxBlock), Steinberg::kResultTrue);
            EXPECT_EQ(host.savedValue(name), plainOf(name, step)) << "after the next block";
            EXPECT_EQ(host.controller->getParamNormalized(id), value) << "after the next block";
        }
}

// A validator's restoration test after a test that set random values: it reads every parameter from
// the controller, saves, sets other random values, loads the saved preset and reads every parameter
// again: each reads the step the plug-in took for what was read (the plug-in keeps steps, and the
// controller reads them from the state), with blocks running on another thread and without; 2,000
// rounds each, or as many as a loaded machine gives in 12 s.
TEST(Vst3Values, TheValidatorsRestorationSequenceReadsBackWhatItRead)
{
    constexpr int rounds = 2000;
    for (const bool blocksRunning : { false, true })
    {
        SCOPED_TRACE(blocksRunning ? "blocks running" : "no blocks");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(12);
        Vst3Host host;
        ASSERT_EQ(host.process({}, Vst3Host::maxBlock), Steinberg::kResultTrue);
        std::vector<ParamID> ids;
        for (const std::string name : steppedParameters)
            ids.push_back(host.parameterId(name));

        std::atomic<bool> stop { false };
        std::thread audio;
        if (blocksRunning)
            audio = std::thread([&] {
                while (!stop.load())
                    host.process({}, Vst3Host::maxBlock);
            });

        std::mt19937 random(21);
        std::uniform_real_distribution<ParamValue> anyValue(0.0, 1.0);
        int differences = 0;
        int round = 0;
        for (; round < rounds && (round < 200 || std::chrono::steady_clock::now() < deadline); ++round)
        {
            // What the test before left: random values.
            for (const ParamID id : ids)
                host.controller->setParamNormalized(id, anyValue(random));

            std::vector<ParamValue> read;
            for (size_t i = 0; i < ids.size(); ++i)
                read.push_back(stepOf(steppedParameters[i], host.controller->getParamNormalized(ids[i])));
            auto preset = host.save();
            for (const ParamID id : ids)
                host.controller->setParamNormalized(id, anyValue(random));
            host.load(preset);
            for (size_t i = 0; i < ids.size(); ++i)
                if (host.controller->getParamNormalized(ids[i]) != read[i])
                    ++differences;
        }
        stop.store(true);
        if (audio.joinable())
            audio.join();
        EXPECT_EQ(differences, 0) << "of " << round << " rounds";
    }
}

// A host sets a value between steps and, moments later (0 to 3 ms), another one: the later value
// stays with the controller, and the plug-in takes its step; 3,000 rounds, or as many as a loaded
// machine gives in 20 s.
TEST(Vst3Values, OfTwoHostSetsMomentsApartTheLaterStays)
{
    constexpr int rounds = 3000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    Vst3Host host;
    ASSERT_EQ(host.process({}, Vst3Host::maxBlock), Steinberg::kResultTrue);
    const ParamID id = host.parameterId("CONTOUR");
    std::mt19937 random(43);
    std::uniform_int_distribution<int> apartMicroseconds(0, 3000);
    int wrongController = 0;
    int wrongPlugin = 0;
    int round = 0;
    for (; round < rounds && (round < 300 || std::chrono::steady_clock::now() < deadline); ++round)
    {
        // Values between steps, the first one's step another than the second's.
        const ParamValue first = round % 2 == 0 ? 0.7 : 0.2;
        const ParamValue second = round % 2 == 0 ? 0.95 : 0.3;
        hostSets(host, id, first);
        std::this_thread::sleep_for(std::chrono::microseconds(apartMicroseconds(random)));
        hostSets(host, id, second);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        if (host.controller->getParamNormalized(id) != second)
            ++wrongController;
        if (host.savedValue("CONTOUR") != plainOf("CONTOUR", stepOf("CONTOUR", second)))
            ++wrongPlugin;
    }
    EXPECT_EQ(wrongController, 0) << "rounds whose controller lost the later value, of " << round;
    EXPECT_EQ(wrongPlugin, 0) << "rounds whose plug-in lost the later value, of " << round;
}
