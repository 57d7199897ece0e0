// The built VST3 driven as a VST3 host drives it, through the SDK's module loader: a stepped
// parameter given a value between its steps takes the step the plug-in applies. The controller
// reads that step once the plug-in's message thread has told it, the component's state holds it
// at once, a fresh instance that loads the state reads it, and the next block keeps it; a
// validator's restoration sequence reads back what it read.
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

double savedValue(Vst3Host& host, const std::string& name)
{
    const auto blob = juce::JSON::parse(juce::String(host.componentStateText()));
    const auto patcher = juce::JSON::parse(blob.getProperty("patcher", "").toString());
    return static_cast<double>(patcher[juce::Identifier(name)]["value"]);
}

// Waits until the controller reads these values, at most for the time given: the plug-in tells its
// controller the step from its message thread. False when it did not come.
bool controllerComesTo(Vst3Host& host, const std::vector<ParamID>& ids, const std::vector<ParamValue>& expected,
                       std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;)
    {
        bool all = true;
        for (size_t i = 0; i < ids.size(); ++i)
            all = all && host.controller->getParamNormalized(ids[i]) == expected[i];
        if (all)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// The host's side of the controller's edits: counts the gestures the plug-in ends, per parameter.
class EditCounter : public Steinberg::Vst::IComponentHandler
{
public:
    explicit EditCounter(const std::vector<ParamID>& ids) : ids(ids), ended(ids.size()) {}

    int endedFor(size_t i) const { return ended[i].load(); }

    tresult PLUGIN_API beginEdit(ParamID) override { return Steinberg::kResultOk; }
    tresult PLUGIN_API performEdit(ParamID, ParamValue) override { return Steinberg::kResultOk; }
    tresult PLUGIN_API endEdit(ParamID id) override
    {
        for (size_t i = 0; i < ids.size(); ++i)
            if (ids[i] == id)
                ended[i].fetch_add(1);
        return Steinberg::kResultOk;
    }
    tresult PLUGIN_API restartComponent(Steinberg::int32) override { return Steinberg::kResultOk; }

    tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** object) override
    {
        QUERY_INTERFACE(iid, object, Steinberg::FUnknown::iid, Steinberg::Vst::IComponentHandler)
        QUERY_INTERFACE(iid, object, Steinberg::Vst::IComponentHandler::iid, Steinberg::Vst::IComponentHandler)
        *object = nullptr;
        return Steinberg::kNoInterface;
    }
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }

private:
    const std::vector<ParamID> ids;
    std::vector<std::atomic<int>> ended;
};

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

// For each value: the state saved at once, the controller's value and its text, a fresh instance
// that loads the state, and the state and the controller's value after the next block give the
// one step.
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
            EXPECT_EQ(savedValue(host, name), plainOf(name, step)) << "saved at once";
            controllerComesTo(host, { id }, { step }, std::chrono::seconds(2));
            EXPECT_EQ(host.controller->getParamNormalized(id), step);
            EXPECT_EQ(textOf(host, id, host.controller->getParamNormalized(id)), textOf(host, id, step));

            Vst3Host fresh;
            fresh.load(preset);
            EXPECT_EQ(fresh.controller->getParamNormalized(id), step) << "loaded";
            EXPECT_EQ(savedValue(fresh, name), plainOf(name, step)) << "loaded";

            ASSERT_EQ(host.process({}, Vst3Host::maxBlock), Steinberg::kResultTrue);
            EXPECT_EQ(savedValue(host, name), plainOf(name, step)) << "after the next block";
            EXPECT_EQ(host.controller->getParamNormalized(id), step) << "after the next block";
        }
}

// A validator's restoration test after a test that set random values: it reads every parameter from
// the controller, saves, sets other random values, loads the saved preset and reads every parameter
// again. Nothing may differ, with blocks running on another thread and without; 2,000 rounds each,
// or as many as a loaded machine gives in 12 s.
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

        EditCounter edits(ids);
        host.controller->setComponentHandler(&edits);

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
        int stepsNotHeard = 0;
        int round = 0;
        for (; round < rounds && (round < 200 || std::chrono::steady_clock::now() < deadline); ++round)
        {
            // What the test before left: random values, which the controller reads as their steps
            // once the plug-in has told it.
            std::vector<ParamValue> steps;
            for (size_t i = 0; i < ids.size(); ++i)
            {
                const ParamValue value = anyValue(random);
                host.controller->setParamNormalized(ids[i], value);
                steps.push_back(stepOf(steppedParameters[i], value));
            }
            if (!controllerComesTo(host, ids, steps, std::chrono::seconds(2)))
                ++stepsNotHeard;

            std::vector<ParamValue> read;
            for (const ParamID id : ids)
                read.push_back(host.controller->getParamNormalized(id));
            auto preset = host.save();
            // The plug-in tells the host the step of each of these values from its message thread.
            std::vector<int> editsBefore;
            for (size_t i = 0; i < ids.size(); ++i)
            {
                editsBefore.push_back(edits.endedFor(i));
                host.controller->setParamNormalized(ids[i], anyValue(random));
            }
            host.load(preset);
            for (size_t i = 0; i < ids.size(); ++i)
                if (host.controller->getParamNormalized(ids[i]) != read[i])
                    ++differences;
            // As a host's next action follows what it was told: a host set meeting the plug-in's
            // message thread as it passes an older step to the controller is the framework's race.
            const auto told = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            for (size_t i = 0; i < ids.size(); ++i)
                while (edits.endedFor(i) == editsBefore[i] && std::chrono::steady_clock::now() < told)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        stop.store(true);
        if (audio.joinable())
            audio.join();
        host.controller->setComponentHandler(nullptr);
        EXPECT_EQ(stepsNotHeard, 0) << "of " << round << " rounds";
        EXPECT_EQ(differences, 0) << "of " << round << " rounds";
    }
}
