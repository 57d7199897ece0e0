/*
 * Drives a whole processor through the calls a host makes (bus queries, parameter changes,
 * programs, saved state, preparation) and compares what the host is shown with what the engine
 * holds. The usual path is to prepare, set a normalised value on the host's side, run a few
 * blocks, drain to the host and only then read both sides. The state tests pass captured or
 * handwritten blobs to setStateInformation and then read the parameters, the program index or the
 * editor's height and skin. A processor is local to its test, so no setting passes from one test
 * to the next.
 */
#include "ProcessorTestSupport.h"

#include "editor/CustomAudioEditor.h"
#include "plugin/JuceParameters.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>

using qmvtest::makeProcessor;
using qmvtest::parameterById;

namespace
{

// Runs during static initialisation, because googletest must know an environment before
// RUN_ALL_TESTS starts. Googletest takes ownership of the object, so nothing here deletes it.
const auto* juceEnvironment = ::testing::AddGlobalTestEnvironment(new qmvtest::JuceEnvironment);

// The returned block owns the bytes: a pointer from getData() is good only while that block lives.
juce::MemoryBlock saveState(CustomAudioProcessor& processor)
{
    juce::MemoryBlock blob;
    processor.getStateInformation(blob);
    return blob;
}

// Reads the host's side of a parameter, not the engine's: the normalised value is mapped onto the
// parameter's own range, so 0.5 on SPHERE (0 to 2) gives 1. Tests compare it with
// getParameterValue of the core object to see whether the two sides agree.
float plainValue(CustomAudioProcessor& processor, const char* id)
{
    auto& parameter = parameterById(processor, id);
    return parameter.convertFrom0to1(parameter.getValue());
}

} // namespace

// The order matters beyond this test: the others ask the engine by index, 0 for bypass, 1 for
// SPHERE and 2 for CONTOUR, and would read the wrong parameter if it changed.
TEST(Processor, BuildsStereoBusesAndThreeParametersInEngineOrder)
{
    auto processor = makeProcessor();
    EXPECT_EQ(processor->getName(), "Quillmarsh Vorrant");
    ASSERT_EQ(processor->getBusCount(true), 1);
    ASSERT_EQ(processor->getBusCount(false), 1);
    EXPECT_EQ(processor->getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(processor->getBus(true, 0)->getNumberOfChannels(), 2);
    EXPECT_EQ(processor->getBus(false, 0)->getNumberOfChannels(), 2);
    EXPECT_TRUE(processor->acceptsMidi());
    EXPECT_FALSE(processor->producesMidi());
    EXPECT_EQ(processor->getNotifyParameters(), (std::set<size_t> { 0, 1, 2 }));

    const auto& parameters = processor->getParameters();
    ASSERT_EQ(parameters.size(), 3);
    const char* ids[] = { "bypass", "SPHERE", "CONTOUR" };
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(dynamic_cast<juce::RangedAudioParameter*>(parameters[i])->getParameterID(), ids[i]);
}

TEST(Processor, BusLayoutsMonoOrStereoInStereoOut)
{
    auto processor = makeProcessor();
    struct Case
    {
        juce::AudioChannelSet in, out;
        bool supported;
    };
    // Mono is accepted on the input side only, and an input that is switched off is refused, so
    // the plug-in cannot be opened as a generator.
    const Case cases[] = {
        { juce::AudioChannelSet::mono(), juce::AudioChannelSet::stereo(), true },
        { juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo(), true },
        { juce::AudioChannelSet::stereo(), juce::AudioChannelSet::mono(), false },
        { juce::AudioChannelSet::createLCR(), juce::AudioChannelSet::stereo(), false },
        { juce::AudioChannelSet::disabled(), juce::AudioChannelSet::stereo(), false },
    };
    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(c.in);
        layout.outputBuses.add(c.out);
        EXPECT_EQ(processor->isBusesLayoutSupported(layout), c.supported) << c.in.getDescription();
    }
}

TEST(Processor, HostIdsAreHashedEngineIds)
{
    // The expected ids are literals, so a changed hash fails even if the sum below were changed
    // along with it. A host knows a parameter by this id, and a different one would cut saved
    // automation off from it.
    struct Case
    {
        const char* id;
        const char* hostId;
    };
    // hashString by hand: h = h * 65599 + byte, from 0, modulo 2^32.
    for (const Case& c : { Case { "bypass", "hashed_0x22e871c8" }, Case { "SPHERE", "hashed_0xa2782fad" },
                           Case { "CONTOUR", "hashed_0x026bbd3a" } })
    {
        // Unsigned 32-bit arithmetic wraps by itself, which is the modulo. For "bypass" the first
        // steps are 98 for 'b', then 98 * 65599 + 121 = 6428823 for 'y'.
        uint32_t h = 0;
        for (const char* p = c.id; *p != '\0'; ++p)
            h = h * 65599u + static_cast<uint32_t>(static_cast<signed char>(*p));
        // The hex text comes without leading zeros: CONTOUR's hash gives the seven digits 26bbd3a
        // and needs the padding to become 026bbd3a. Widened to 64 bits, a hash with its top bit
        // set, such as SPHERE's, stays positive.
        EXPECT_EQ(juce::String("hashed_0x") + juce::String::toHexString(static_cast<juce::int64>(h)).paddedLeft('0', 8),
                  c.hostId);
        EXPECT_EQ(Runtime::hostParameterId(c.id, 1).getParamID(), c.hostId);
    }
}

TEST(Processor, ParameterRangesStepsAndTexts)
{
    auto processor = makeProcessor();
    auto& bypass = parameterById(*processor, "bypass");
    auto& sphere = parameterById(*processor, "SPHERE");
    auto& contour = parameterById(*processor, "CONTOUR");

    // What the format wrappers read: the VST3 wrapper reports a step count (and hosts show a
    // switch or a selector) only for a discrete parameter; a boolean one is a switch.
    struct StepCase
    {
        juce::RangedAudioParameter* parameter;
        int steps;
        bool boolean;
        juce::StringArray texts;
    };
    // The number of steps counts the values, not the gaps between them, so it equals the number of
    // texts. Bypass is shown with two decimals, the two selectors as whole numbers.
    const StepCase stepCases[] = {
        { &bypass, 2, true, { "0.00", "1.00" } },
        { &sphere, 3, false, { "0", "1", "2" } },
        { &contour, 3, false, { "0", "1", "2" } },
    };
    for (const auto& c : stepCases)
    {
        SCOPED_TRACE(c.parameter->getParameterID());
        EXPECT_EQ(c.parameter->getNumSteps(), c.steps);
        EXPECT_TRUE(c.parameter->isDiscrete());
        EXPECT_EQ(c.parameter->isBoolean(), c.boolean);
        EXPECT_EQ(c.parameter->getAllValueStrings(), c.texts);
    }
    EXPECT_EQ(sphere.getNormalisableRange().start, 0.0f);
    EXPECT_EQ(sphere.getNormalisableRange().end, 2.0f);
    // Defaults are normalised too: 0.5 of the range 0 to 2 is the plain value 1, the middle one of
    // the three steps.
    EXPECT_FLOAT_EQ(sphere.getDefaultValue(), 0.5f);
    EXPECT_FLOAT_EQ(bypass.getDefaultValue(), 0.0f);

    struct TextCase
    {
        juce::RangedAudioParameter* parameter;
        float normalised;
        const char* text;
    };
    // SPHERE goes to the nearest step with halves going up: 0.25 * 2 = 0.5 shows 1, 0.24 * 2 =
    // 0.48 shows 0 and 0.75 * 2 = 1.5 shows 2. Bypass follows another rule: 0.3 already shows as
    // on, where rounding to the nearest would give off.
    const TextCase cases[] = {
        { &bypass, 0.0f, "0.00" }, { &bypass, 1.0f, "1.00" }, { &bypass, 0.3f, "1.00" },
        { &sphere, 0.5f, "1" },    { &sphere, 0.25f, "1" },   { &sphere, 0.24f, "0" },
        { &sphere, 0.75f, "2" },   { &contour, 1.0f, "2" },   { &contour, 0.0f, "0" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.parameter->getText(c.normalised, 32), c.text)
            << c.parameter->getParameterID() << " " << c.normalised;
    // The way back from text gives a normalised value: plain 2 is the end of the range, hence 1.
    EXPECT_FLOAT_EQ(sphere.getValueForText("2"), 1.0f);
}

TEST(Processor, HostValuesReachTheEngineAndComeBack)
{
    auto processor = makeProcessor();
    processor->prepareToPlay(48000.0, 512);
    auto& sphere = parameterById(*processor, "SPHERE");
    auto& contour = parameterById(*processor, "CONTOUR");
    auto& bypass = parameterById(*processor, "bypass");

    // All three values differ from where the processor starts (1, 1 and 0 in plain units), so a
    // change that gets lost on the way shows.
    sphere.setValueNotifyingHost(0.0f);
    contour.setValueNotifyingHost(1.0f);
    bypass.setValueNotifyingHost(1.0f);
    qmvtest::runBlocks(*processor, 512, 4);
    qmvtest::drainToHost(*processor);

    auto& core = processor->getCoreObject();
    // The engine answers in plain units, so CONTOUR set to the normalised 1 reads 2 here. Exact
    // comparison is fine, as 0, 1 and 2 have exact floating-point forms.
    EXPECT_EQ(core.getParameterValue(1), 0.0);
    EXPECT_EQ(core.getParameterValue(2), 2.0);
    EXPECT_EQ(core.getParameterValue(0), 1.0);
    EXPECT_EQ(plainValue(*processor, "SPHERE"), 0.0f);
    EXPECT_EQ(plainValue(*processor, "CONTOUR"), 2.0f);
}

// Hosts hand on whatever their automation holds: values outside 0..1 take the nearest end, and a
// value that is not a number changes nothing (no settings change starts).
TEST(Processor, HostValuesOutsideTheRangeTakeTheNearestEndAndNotANumberChangesNothing)
{
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        float normalised;
        double plain; // SPHERE, which starts at 1
    };
    // The last case needs a check of its own in the processor: every ordered comparison with a NaN
    // is false, so a plain clamp to 0..1 can let it through.
    const Case cases[] = {
        { -1.0f, 0.0 }, { 2.0f, 2.0 }, { inf, 2.0 }, { -inf, 0.0 }, { std::numeric_limits<float>::quiet_NaN(), 1.0 }
    };
    for (const auto& c : cases)
    {
        // A new processor for each case, so that SPHERE starts at 1. With a shared one, the NaN
        // case would find the 0 left by minus infinity and "unchanged" would no longer mean 1.
        auto processor = makeProcessor();
        processor->prepareToPlay(48000.0, 512);
        parameterById(*processor, "SPHERE").setValueNotifyingHost(c.normalised);
        qmvtest::runBlocks(*processor, 512, 4);
        qmvtest::drainToHost(*processor);
        EXPECT_EQ(processor->getCoreObject().getParameterValue(1), c.plain) << c.normalised;
        EXPECT_EQ(plainValue(*processor, "SPHERE"), static_cast<float>(c.plain)) << c.normalised;
    }
}

TEST(Processor, ProgramsAreTheInitialStateAndTheEmbeddedPresets)
{
    auto processor = makeProcessor();
    processor->prepareToPlay(48000.0, 512);
    // Index 0 is the initial state and index 1 the one preset; an index on either side of the list
    // has an empty name.
    EXPECT_EQ(processor->getNumPrograms(), 2);
    EXPECT_EQ(processor->getProgramName(0), "inital");
    EXPECT_EQ(processor->getProgramName(1), "untitled");
    EXPECT_EQ(processor->getProgramName(2), "");
    EXPECT_EQ(processor->getProgramName(-1), "");

    auto& core = processor->getCoreObject();
    struct Case
    {
        int program;
        double sphere, contour;
    };
    // The preset comes first to move the values off their defaults, so that program 0 has
    // something to bring back (0 and 2 return to 1 and 1). The second visit to program 1 shows
    // that its preset survived the switch.
    for (const Case& c : { Case { 1, 0.0, 2.0 }, Case { 0, 1.0, 1.0 }, Case { 1, 0.0, 2.0 } })
    {
        processor->setCurrentProgram(c.program);
        qmvtest::runBlocks(*processor, 512, 2);
        qmvtest::drainToHost(*processor);
        EXPECT_EQ(core.getParameterValue(1), c.sphere) << c.program;
        EXPECT_EQ(core.getParameterValue(2), c.contour) << c.program;
        EXPECT_EQ(processor->getCurrentProgram(), c.program);
    }
    // One past the end of the list: the index is kept as the current program, but no values are
    // loaded, so SPHERE stays at the 0 of program 1.
    processor->setCurrentProgram(2);
    qmvtest::runBlocks(*processor, 512, 2);
    EXPECT_EQ(processor->getCurrentProgram(), 2);
    EXPECT_EQ(core.getParameterValue(1), 0.0);
}

TEST(Processor, StateBlobRoundTrip)
{
    auto source = makeProcessor();
    source->prepareToPlay(48000.0, 512);
    // SPHERE ends at 2, CONTOUR at 0 and bypass at 1, each away from its starting value; otherwise
    // a restore that did nothing would pass for that parameter.
    parameterById(*source, "SPHERE").setValueNotifyingHost(1.0f);
    parameterById(*source, "CONTOUR").setValueNotifyingHost(0.0f);
    parameterById(*source, "bypass").setValueNotifyingHost(1.0f);
    qmvtest::runBlocks(*source, 512, 2);
    source->editorBounds.setHeight(400);
    source->uiSkin = 1;

    const auto blob = saveState(*source);
    ASSERT_GT(blob.getSize(), 1u);
    const auto* bytes = static_cast<const char*>(blob.getData());
    // The closing zero lets the blob be read as a C string, which strlen and the JSON parser below
    // rely on. The size check above keeps this index from going below the start.
    EXPECT_EQ(bytes[blob.getSize() - 1], '\0');
    EXPECT_EQ(std::strlen(bytes), blob.getSize() - 1) << "exactly one zero byte, at the end";

    const auto json = nlohmann::json::parse(bytes);
    EXPECT_EQ(json["ui_h"], 400);
    EXPECT_EQ(json["ui_skin"], 1);
    // The patcher state is a JSON document stored as text inside the outer one, so it takes a
    // second parse. Its values are plain ones: 2, not the normalised 1.
    const auto patcher = nlohmann::json::parse(json["patcher"].get<std::string>());
    EXPECT_EQ(patcher["__presetid"], "patcher");
    EXPECT_EQ(patcher["SPHERE"]["value"], 2.0);
    EXPECT_TRUE(patcher["__sps"].is_object());

    auto target = makeProcessor();
    target->prepareToPlay(48000.0, 512);
    target->setStateInformation(blob.getData(), static_cast<int>(blob.getSize()));
    // No block is run between the restore and these checks: setStateInformation has to bring both
    // the host's parameters and the engine up to date before it returns.
    EXPECT_EQ(plainValue(*target, "SPHERE"), 2.0f);
    EXPECT_EQ(plainValue(*target, "CONTOUR"), 0.0f);
    EXPECT_EQ(plainValue(*target, "bypass"), 1.0f);
    EXPECT_EQ(target->editorBounds.getHeight(), 400);
    EXPECT_EQ(target->uiSkin.load(), 1);
    EXPECT_EQ(target->getCoreObject().getParameterValue(1), 2.0);
}

// The blob keeps the current program's index after the editor's settings. A restore sets the index
// only: the values saved with it stay, the program's preset is not applied again.
TEST(Processor, TheProgramSurvivesASaveWithoutItsPresetBeingAppliedAgain)
{
    auto source = makeProcessor();
    source->prepareToPlay(48000.0, 512);
    source->setCurrentProgram(1); // "untitled": SPHERE 0, CONTOUR 2
    qmvtest::runBlocks(*source, 512, 2);
    // Moves SPHERE from the preset's 0 to 2. Without this the saved values would equal the preset,
    // and applying it again after the restore could not be told from leaving it alone.
    parameterById(*source, "SPHERE").setValueNotifyingHost(1.0f);
    qmvtest::runBlocks(*source, 512, 2);
    const auto blob = saveState(*source);
    const std::string text = static_cast<const char*>(blob.getData());
    ASSERT_NE(text.find("\"program\": 1"), std::string::npos) << text;
    // A missing "ui_skin" fails here as well, because npos is larger than any position.
    EXPECT_LT(text.find("\"ui_skin\""), text.find("\"program\""));

    auto target = makeProcessor();
    target->prepareToPlay(48000.0, 512);
    target->setStateInformation(blob.getData(), static_cast<int>(blob.getSize()));
    // Many more blocks than a change needs elsewhere in these tests, then a drain, so that a
    // preset applied late would still show up in the checks.
    qmvtest::runBlocks(*target, 512, 20);
    qmvtest::drainToHost(*target);
    EXPECT_EQ(target->getCurrentProgram(), 1);
    EXPECT_EQ(target->getCoreObject().getParameterValue(1), 2.0);
    EXPECT_EQ(target->getCoreObject().getParameterValue(2), 2.0);
    EXPECT_EQ(plainValue(*target, "SPHERE"), 2.0f);

    // An index outside the list is not saved.
    source->setCurrentProgram(2);
    // The whole text is searched, the patcher state included, so no other key or value in the blob
    // may contain this word either.
    EXPECT_FALSE(saveState(*source).toString().contains("program"));
}

TEST(Processor, OnlyAnIndexOfTheListIsRestored)
{
    struct Case
    {
        // Spliced into the blob behind the skin, hence the leading comma; an empty text leaves the
        // member out.
        const char* member;
        int program;
    };
    // Each restore starts from program 1; a blob without the member leaves it, as before.
    const Case cases[] = {
        { "", 1 },
        { R"(, "program": 0)", 0 },
        { R"(, "program": 1)", 1 },
        { R"(, "program": 2)", 1 },
        { R"(, "program": -1)", 1 },
        { R"(, "program": 0.5)", 1 },
        { R"(, "program": "0")", 1 },
        { R"(, "program": false)", 1 },
        { R"(, "program": null)", 1 },
        { R"(, "program": 1e300)", 1 },
        { R"(, "program": 4294967296)", 1 },
    };
    auto processor = makeProcessor();
    for (const auto& c : cases)
    {
        // Starting from 1 exposes careless conversions, since many of them end at the valid index
        // 0: 0.5 cut to an integer, "0", false and null read as numbers, and 4294967296 (2^32) cut
        // to 32 bits.
        processor->setCurrentProgram(1);
        const std::string blob = std::string(R"({"ui_h": 0, "ui_skin": 0)") + c.member + "}";
        processor->setStateInformation(blob.data(), static_cast<int>(blob.size()));
        EXPECT_EQ(processor->getCurrentProgram(), c.program) << blob;
    }
}

TEST(Processor, BadBlobsLeaveThePatcherStateAsItWas)
{
    auto processor = makeProcessor();
    processor->prepareToPlay(48000.0, 512);
    // Leaves SPHERE at 0 and CONTOUR at 2, so that a bad blob that reset the parameters to their
    // defaults of 1 would be noticed.
    parameterById(*processor, "SPHERE").setValueNotifyingHost(0.0f);
    parameterById(*processor, "CONTOUR").setValueNotifyingHost(1.0f);
    qmvtest::runBlocks(*processor, 512, 2);
    processor->uiSkin = 1;
    processor->editorBounds.setHeight(300);

    // A fixed seed gives the same noise in every run, so a failure can be repeated.
    juce::Random random(7);
    juce::MemoryBlock noise(4096);
    for (size_t i = 0; i < noise.getSize(); ++i)
        noise[i] = static_cast<char>(random.nextInt(256));

    struct Case
    {
        const char* name;
        // A string with its own length, not a C string: the noise can contain zero bytes, which
        // would end it early.
        std::string bytes;
        // A JSON object whose patcher state reads (or that has none) gives the editor's settings
        // (400, 0 here); every other blob leaves them as they were (300, 1). A value of the wrong
        // kind is not taken; the others are.
        bool editorSettingsTaken;
    };
    const Case cases[] = {
        { "random bytes", std::string(static_cast<const char*>(noise.getData()), noise.getSize()), false },
        { "not JSON", "hello", false },
        { "JSON array", "[1, 2, 3]", false },
        { "deep nesting", std::string(100000, '[') + std::string(100000, ']'), false },
        { "patcher not JSON", "{\"patcher\": \"{nope\", \"ui_skin\": 0, \"ui_h\": 400}", false },
        { "patcher deep", "{\"patcher\": \"" + std::string(1000, '[') + "\", \"ui_skin\": 0, \"ui_h\": 400}", false },
        { "wrong kind after a good value",
          "{\"patcher\": \"{\\\"CONTOUR\\\":{\\\"value\\\":2},\\\"SPHERE\\\":{\\\"value\\\":\\\"x\\\"}}\", "
          "\"ui_skin\": 0, "
          "\"ui_h\": 400}",
          true },
        { "patcher missing", "{\"ui_skin\": 0, \"ui_h\": 400}", true },
    };
    for (const auto& c : cases)
    {
        // Set again for each case, because a blob whose editor settings are taken leaves 0 and 400
        // behind for the next one.
        processor->uiSkin = 1;
        processor->editorBounds.setHeight(300);
        processor->setStateInformation(c.bytes.data(), static_cast<int>(c.bytes.size()));
        // Gives a change that the blob may have started time to reach the engine and the host
        // before both are read.
        qmvtest::runBlocks(*processor, 512, 2);
        qmvtest::drainToHost(*processor);
        EXPECT_EQ(processor->getCoreObject().getParameterValue(1), 0.0) << c.name;
        EXPECT_EQ(processor->getCoreObject().getParameterValue(2), 2.0) << c.name;
        EXPECT_EQ(plainValue(*processor, "SPHERE"), 0.0f) << c.name;
        EXPECT_EQ(plainValue(*processor, "CONTOUR"), 2.0f) << c.name;
        EXPECT_EQ(processor->uiSkin.load(), c.editorSettingsTaken ? 0 : 1) << c.name;
        EXPECT_EQ(processor->editorBounds.getHeight(), c.editorSettingsTaken ? 400 : 300) << c.name;
    }
    // No data at all must be tolerated as well and leave the parameters alone.
    processor->setStateInformation(nullptr, 0);
    EXPECT_EQ(processor->getCoreObject().getParameterValue(2), 2.0);
}

TEST(Processor, BlobWithoutEditorHeightRestoresStateAndZeroHeight)
{
    auto source = makeProcessor();
    // The temporary block lives until the end of this statement, long enough for the parser, which
    // copies what it reads. The source was never prepared: its state can be saved before that.
    const auto blob = nlohmann::json::parse(static_cast<const char*>(saveState(*source).getData()));
    auto patcher = nlohmann::json::parse(blob["patcher"].get<std::string>());
    patcher["CONTOUR"]["value"] = 0;
    // A list of pairs that start with a string becomes a JSON object. The patcher goes back in as
    // text, the form a saved blob has, and the height is left out on purpose.
    const auto text = nlohmann::json({ { "patcher", patcher.dump() }, { "ui_skin", 1 } }).dump();

    auto target = makeProcessor();
    target->prepareToPlay(48000.0, 512);
    // Not 0, so that the 0 checked below must come from the restore: a missing height is read as
    // 0, whereas a missing patcher leaves the parameters as they are.
    target->editorBounds.setHeight(300);
    target->setStateInformation(text.data(), static_cast<int>(text.size()));
    EXPECT_EQ(target->getCoreObject().getParameterValue(2), 0.0);
    EXPECT_EQ(target->uiSkin.load(), 1);
    EXPECT_EQ(target->editorBounds.getHeight(), 0);
}

TEST(Processor, EditorHeightAndSkinFromABlobStayWithinWhatTheEditorShows)
{
    struct Case
    {
        const char* settings;
        int height;
        int skin;
    };
    // Taken from the editor so that the table follows its limits; the cases with 250 and 300 still
    // need both to lie between them.
    constexpr int smallest = CustomAudioEditor::minHeight;
    constexpr int largest = CustomAudioEditor::maxHeight;
    // Zero and negative heights give 0, which is not raised to the minimum; a positive one is
    // limited to the editor's range and a skin to 0 or 1. Fractions are cut, not rounded (250.9
    // gives 250), numbers written as text are read, and arrays or objects count as 0. The limit
    // has to come before the conversion to int: 2147483648 is one more than an int holds and could
    // turn negative, ending at 0 instead of the maximum.
    const Case cases[] = {
        { R"("ui_h": 300, "ui_skin": 1)", 300, 1 },
        { R"("ui_h": 0, "ui_skin": 0)", 0, 0 },
        { R"("ui_h": -20, "ui_skin": -3)", 0, 0 },
        { R"("ui_h": 10, "ui_skin": 7)", smallest, 1 },
        { R"("ui_h": 1e12, "ui_skin": 1e300)", largest, 1 },
        { R"("ui_h": -1e300, "ui_skin": -1e300)", 0, 0 },
        { R"("ui_h": 2147483648, "ui_skin": 4294967297)", largest, 1 },
        { R"("ui_h": 250.9, "ui_skin": 0.9)", 250, 0 },
        { R"("ui_h": "300", "ui_skin": "1")", 300, 1 },
        { R"("ui_h": [1], "ui_skin": {})", 0, 0 },
        { R"("ui_skin": 1)", 0, 1 },
    };
    auto processor = makeProcessor();
    for (const auto& c : cases)
    {
        processor->editorBounds.setHeight(400);
        processor->uiSkin = 1;
        const std::string blob = std::string("{") + c.settings + "}";
        processor->setStateInformation(blob.data(), static_cast<int>(blob.size()));
        EXPECT_EQ(processor->editorBounds.getHeight(), c.height) << c.settings;
        EXPECT_EQ(processor->uiSkin.load(), c.skin) << c.settings;
    }
}

TEST(Processor, AFileLoadedForAnUnknownDataReferenceIsNotRecorded)
{
    auto processor = makeProcessor();
    juce::MemoryBlock wav;
    {
        juce::WavAudioFormat format;
        // The writer owns the stream and must be gone before the data is read: its destructor
        // completes the WAV header with the final length. The inner scope ends it in time.
        std::unique_ptr<juce::AudioFormatWriter> writer(
            format.createWriterFor(new juce::MemoryOutputStream(wav, false), 44100.0, 2, 16, {}, 0));
        ASSERT_NE(writer, nullptr);
        juce::AudioBuffer<float> frames(2, 1000);
        frames.clear();
        ASSERT_TRUE(writer->writeFromAudioSampleBuffer(frames, 0, 1000));
    }
    juce::WavAudioFormat format;
    // The stream reads the block in place (false means no copy), so wav has to outlive the reader.
    // The last argument has the stream deleted if no reader can be made.
    auto* reader = format.createReaderFor(new juce::MemoryInputStream(wav, false), true);
    ASSERT_NE(reader, nullptr);
    // The engine has no slot of that id: the loaded block goes back (and is freed, see the
    // core object's data hand-over test) and nothing claims it was loaded.
    processor->loadDataRef("nosuchbuffer", "tone.wav", reader);
    EXPECT_EQ(processor->getLoadedDataRefFile("nosuchbuffer"), "");
}

// A host that prepares again when it hears of a latency change (some reactivate the plug-in from
// inside the framework's restartComponent, which hears of it at once): the second preparation
// finds nothing of the first held, and the latency reported last is the second preparation's.
TEST(Processor, AHostThatPreparesAgainWhenTheLatencyChangesFindsNothingHeld)
{
    // The expected latency comes from a processor prepared just once at the second rate, so the
    // test holds no figure of its own.
    const int latencyAt96k = [] {
        auto reference = makeProcessor();
        reference->prepareToPlay(96000.0, 256);
        return reference->getLatencySamples();
    }();

    auto processor = makeProcessor();
    struct PreparesAgain : juce::AudioProcessorListener
    {
        CustomAudioProcessor& processor;
        int calls = 0;
        explicit PreparesAgain(CustomAudioProcessor& p) : processor(p) {}
        void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}
        void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) override
        {
            // Only the first latency notice prepares again, or each preparation could call for
            // another. The first notice raises the count to 1 and prepares at 96 kHz; the notice
            // from inside that call raises it to 2 and returns. The count goes up before
            // prepareToPlay is entered, which is what stops the recursion.
            if (details.latencyChanged && calls++ == 0)
                processor.prepareToPlay(96000.0, 256);
        }
    } host(*processor);
    static_cast<juce::AudioProcessor&>(*processor).addListener(&host);

    // On a thread of its own, so that this one can give up waiting. The async policy is required:
    // a deferred task would not start, and wait_for would return at once without being ready.
    auto preparation = std::async(std::launch::async, [&] { processor->prepareToPlay(48000.0, 512); });
    if (preparation.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    {
        ADD_FAILURE() << "the preparation inside the latency notice waits for the first one for ever";
        // _Exit flushes no streams, so the failure message has to be written out first. Returning
        // normally is no way out, because the destructor of a future from std::async waits for its
        // thread.
        std::fflush(nullptr);
        std::_Exit(1); // the deadlocked thread cannot be joined
    }
    // The listener is declared after the processor and so is destroyed before it; it must be taken
    // off the list while it still exists.
    static_cast<juce::AudioProcessor&>(*processor).removeListener(&host);
    // One notice for each preparation, which holds because the framework reports a latency only
    // when it changes and the two rates give different ones.
    EXPECT_EQ(host.calls, 2);
    EXPECT_EQ(processor->getLatencySamples(), latencyAt96k);
    // About 2.67 ms, against 10.67 ms for 512 samples at 48 kHz. The outer preparation returns
    // last, yet it must not write its own figure over that of the inner one.
    EXPECT_EQ(processor->blockDurationMs.load(), 256.0f * 1000.0f / 96000.0f);
}
