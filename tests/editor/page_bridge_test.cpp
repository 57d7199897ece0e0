/*
 * Feeds the bridge function names with JSON argument text, as the page would, and compares the
 * reply text character for character. A fake target stands in for the processor and editor: what
 * the bridge lets through ends up in the fake's records, which the tests read after the call. The
 * table tests build a new target and bridge for each row, so no row sees another's changes. The
 * later tests call static functions that need no target: event text, log numbers, the statistics
 * line and the stopped-audio threshold.
 */
#include "editor/PageBridge.h"

#include <gtest/gtest.h>

namespace
{
// The processor and editor as the bridge sees them: three named parameters with their engine
// values and a record of every change.
struct FakeTarget : PageBridge::Target
{
    // The position in this list is the id the page sees. The mixed case matters: requests spell
    // the names differently, so a lookup that minded case would fail the tests.
    juce::StringArray names { "bypass", "SPHERE", "CONTOUR" };
    // Must have at least as many entries as names, because getBridgeParameterValue indexes it
    // without a bounds check.
    std::vector<double> values { 0.0, 1.0, 1.0 };
    // A change is recorded here as index and value and is not written back to values, so a later
    // state reply would still show the old engine value.
    std::vector<std::pair<int, float>> hostChanges;
    std::vector<int> heights;
    int skin = 0;
    bool stopped = false;
    int stateReplies = 0, updateChecks = 0, productPages = 0;
    std::array<float, 2> peaks { -100.0f, -100.0f };
    juce::StringArray log;

    int getNumBridgeParameters() override { return names.size(); }
    juce::String getBridgeParameterName(int i) override { return names[i]; }
    double getBridgeParameterValue(int i) override { return values[(size_t)i]; }
    int getNumHostParameters() override { return names.size(); }
    void setHostParameter(int i, float v) override { hostChanges.emplace_back(i, v); }
    void setEditorHeight(int h) override { heights.push_back(h); }
    int getSkin() override { return skin; }
    // Stores the number unclamped, so a test sees exactly what the bridge passed on, even -1.
    void setSkin(int s) override { skin = s; }
    bool isAudioStoppedForPage() override { return stopped; }
    void prepareForStateReply() override { ++stateReplies; }
    void checkForUpdate() override { ++updateChecks; }
    void openProductURL() override { ++productPages; }
    // Hands out the peaks and puts -100 back in one step, so a second take without new peaks reads
    // -100 for both channels.
    std::array<float, 2> takeLevelPeaks() override { return std::exchange(peaks, { -100.0f, -100.0f }); }
    juce::String getTrackName() override { return "Track 1"; }
    void logLine(const juce::String& m, int level, const juce::String& c) override
    {
        log.add(juce::String(level) + "|" + c + "|" + m);
    }

    // Only meaningful for a target whose skin started at 0. The log and the call counters are not
    // looked at, so a state reply may still be counted.
    bool unchanged() const { return hostChanges.empty() && heights.empty() && skin == 0; }
};
} // namespace

TEST(PageBridge, StateReplyForAFreshInstance)
{
    FakeTarget target;
    PageBridge bridge(target);
    const auto outcome = bridge.invokeWithJson("getPluginState", R"(["Bypass", "Sphere", "Contour"])");
    EXPECT_TRUE(outcome.accepted);
    // The spaces are part of the expected text. Each item repeats the name as the page spelled it,
    // while the id comes from the match that ignores case: "Sphere" finds "SPHERE" at index 1.
    EXPECT_EQ(outcome.completion, R"({"isBypassed":0,"settings":{    "ui_skin":0},"params":[)"
                                  R"({    "name":"Bypass",    "id": 0,    "value": 0.000000},)"
                                  R"({    "name":"Sphere",    "id": 1,    "value": 1.000000},)"
                                  R"({    "name":"Contour",    "id": 2,    "value": 1.000000}]})");
    EXPECT_EQ(target.stateReplies, 1);

    // The page reads it as JSON.
    const auto parsed = juce::JSON::parse(outcome.completion);
    EXPECT_EQ((int)parsed["params"][2]["id"], 2);
}

TEST(PageBridge, StateReplyItems)
{
    struct Case
    {
        const char* arguments;
        const char* params;
    };
    // The reply has one item per requested entry, in the order asked. A name asked twice is
    // answered twice, and an unknown name, an empty string or an entry that is not a string holds
    // its place with a null id. The nested ["Sphere"] is not searched, so the last row gives four
    // nulls.
    const Case cases[] = {
        { "[]", "" },
        { R"(["bypass", "BYPASS"])",
          R"({    "name":"bypass",    "id": 0,    "value": 0.000000},{    "name":"BYPASS",    "id": 0,    "value": 0.000000})" },
        { R"(["Width"])", R"({"id":null})" },
        { R"([""])", R"({"id":null})" },
        { R"([1, null, {"a":1}, ["Sphere"]])", R"({"id":null},{"id":null},{"id":null},{"id":null})" },
    };
    for (const auto& c : cases)
    {
        FakeTarget target;
        PageBridge bridge(target);
        const auto outcome = bridge.invokeWithJson("getPluginState", c.arguments);
        EXPECT_EQ(outcome.completion,
                  juce::String(R"({"isBypassed":0,"settings":{    "ui_skin":0},"params":[)") + c.params + "]}")
            << c.arguments;
        EXPECT_TRUE(target.unchanged());
    }
}

TEST(PageBridge, StateReplyCarriesSkinAndStoppedAudio)
{
    FakeTarget target;
    target.skin = 1;
    // The bypass parameter stays at 0.0 here, so the 1 in isBypassed can come only from the
    // stopped audio.
    target.stopped = true;
    PageBridge bridge(target);
    EXPECT_EQ(bridge.invokeWithJson("getPluginState", "[]").completion,
              R"({"isBypassed":1,"settings":{    "ui_skin":1},"params":[]})");
}

TEST(PageBridge, NoParametersAnswersNullItems)
{
    FakeTarget target;
    target.names.clear();
    PageBridge bridge(target);
    EXPECT_EQ(bridge.invokeWithJson("getPluginState", R"(["bypass"])").completion,
              R"({"isBypassed":0,"settings":{    "ui_skin":0},"params":[{"id":null}]})");
}

// Good calls change what they name; bad ones are refused ("false") and change nothing.
TEST(PageBridge, MessageTable)
{
    struct Case
    {
        const char* function;
        const char* arguments;
        bool accepted;
        // Separate from accepted because the two can differ: checkForUpdate and openProductURL are
        // accepted with an empty completion.
        const char* completion;
        std::vector<std::pair<int, float>> hostChanges;
        std::vector<int> heights;
        int skin;
    };
    // A parameter change needs a whole index from 0 to 2 and a number from 0 to 1, both ends
    // included. Values outside are refused, not clamped, and strings or booleans are not
    // converted. Setting names match in any case, and their values must be whole numbers that fit
    // an int, which 1e12 does not. Broken JSON, or an object in place of the array, is refused
    // like a missing argument.
    const Case cases[] = {
        { "setParamValue", "[1, 1]", true, "true", { { 1, 1.0f } }, {}, 0 },
        { "setParamValue", "[0, 0.5]", true, "true", { { 0, 0.5f } }, {}, 0 },
        { "setParamValue", "[2, 0]", true, "true", { { 2, 0.0f } }, {}, 0 },
        { "setParamValue", "[3, 0.5]", false, "false", {}, {}, 0 },
        { "setParamValue", "[-1, 0.5]", false, "false", {}, {}, 0 },
        { "setParamValue", "[1.5, 0.5]", false, "false", {}, {}, 0 },
        { "setParamValue", "[1, 1.5]", false, "false", {}, {}, 0 },
        { "setParamValue", "[1, -0.1]", false, "false", {}, {}, 0 },
        { "setParamValue", R"(["1", 0.5])", false, "false", {}, {}, 0 },
        { "setParamValue", R"([1, "0.5"])", false, "false", {}, {}, 0 },
        { "setParamValue", "[1, true]", false, "false", {}, {}, 0 },
        { "setParamValue", "[1]", false, "false", {}, {}, 0 },
        { "setParamValue", "[]", false, "false", {}, {}, 0 },
        { "setParamValue", "[1, 0.5", false, "false", {}, {}, 0 },
        { "setParamValue", R"({"id":1})", false, "false", {}, {}, 0 },
        { "setSettingValue", R"(["ui_h", 300])", true, "true", {}, { 300 }, 0 },
        { "setSettingValue", R"(["UI_H", 0])", true, "true", {}, { 0 }, 0 },
        { "setSettingValue", R"(["ui_skin", 1])", true, "true", {}, {}, 1 },
        { "setSettingValue", R"(["Ui_Skin", 1])", true, "true", {}, {}, 1 },
        // The editor brings the number into its range.
        { "setSettingValue", R"(["ui_skin", -1])", true, "true", {}, {}, -1 },
        { "setSettingValue", R"(["ui_skin", 0.5])", false, "false", {}, {}, 0 },
        { "setSettingValue", R"(["ui_h", "300"])", false, "false", {}, {}, 0 },
        { "setSettingValue", R"(["ui_h", 1e12])", false, "false", {}, {}, 0 },
        { "setSettingValue", R"(["ui_w", 300])", false, "false", {}, {}, 0 },
        { "setSettingValue", R"([7, 300])", false, "false", {}, {}, 0 },
        { "setSettingValue", "[]", false, "false", {}, {}, 0 },
        { "setSettingValue", "not json", false, "false", {}, {}, 0 },
        { "checkForUpdate", "[]", true, "", {}, {}, 0 },
        { "openProductURL", "[]", true, "", {}, {}, 0 },
        { "deleteEverything", "[]", false, "false", {}, {}, 0 },
        { "", "[]", false, "false", {}, {}, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.function) + " " + c.arguments);
        FakeTarget target;
        PageBridge bridge(target);
        const auto outcome = bridge.invokeWithJson(c.function, c.arguments);
        EXPECT_EQ(outcome.accepted, c.accepted);
        EXPECT_EQ(outcome.completion, c.completion);
        // Exact float comparison works because the accepted values 0, 0.5 and 1 have exact binary
        // forms. Keep to such values when adding rows.
        EXPECT_EQ(target.hostChanges, c.hostChanges);
        EXPECT_EQ(target.heights, c.heights);
        EXPECT_EQ(target.skin, c.skin);
    }
}

TEST(PageBridge, ParameterChangesAreLoggedWithTheTrackName)
{
    FakeTarget target;
    PageBridge bridge(target);
    bridge.invokeWithJson("setParamValue", "[2, 1]");
    // Index 9 does not exist, so this call is refused and must leave no line in the log.
    bridge.invokeWithJson("setParamValue", "[9, 1]");
    EXPECT_EQ(target.log, juce::StringArray("4|Track 1|Changed param #2"));
}

TEST(PageBridge, UpdateCheckAndStorePage)
{
    FakeTarget target;
    PageBridge bridge(target);
    bridge.invokeWithJson("checkForUpdate", "[]");
    // The extra argument does not stop the call.
    bridge.invokeWithJson("openProductURL", R"(["ignored"])");
    EXPECT_EQ(target.updateChecks, 1);
    EXPECT_EQ(target.productPages, 1);
    EXPECT_TRUE(juce::String(PageBridge::productUrl).startsWith("https://"));
    EXPECT_TRUE(juce::String(PageBridge::productUrl).endsWith("/get/qmv"));
}

TEST(PageBridge, LevelTextTakesThePeaks)
{
    FakeTarget target;
    target.peaks = { 0.5f, 1.25f };
    PageBridge bridge(target);
    // A peak above 1 is reported as it is, not limited.
    EXPECT_EQ(bridge.takeLevelText(), R"({"peak":[0.500000,1.250000]})");
    EXPECT_EQ(bridge.takeLevelText(), R"({"peak":[-100.000000,-100.000000]})");
}

TEST(PageBridge, ParameterEventText)
{
    // The event carries the engine value, which may lie outside the 0 to 1 range that
    // setParamValue accepts.
    EXPECT_EQ(PageBridge::parameterEventText(1, 2.0), R"({"id":1, "value":2.000000})");
    EXPECT_EQ(PageBridge::parameterEventText(0, 0.0), R"({"id":0, "value":0.000000})");
    // A negative index gives empty text instead of an event.
    EXPECT_EQ(PageBridge::parameterEventText(-1, 1.0), "");
    const auto parsed = juce::JSON::parse(PageBridge::parameterEventText(2, 1.0));
    EXPECT_EQ((double)parsed["value"], 1.0);
}

TEST(PageBridge, HundredthsAsTheLogPrintsThem)
{
    // The expected text is the value rounded down to a whole number, a point, then the remaining
    // hundredths as a plain count with no leading zero. So 2.0625 leaves 6 hundredths and prints
    // 2.6, and -0.5 is -1 plus 50 hundredths. 1.05f is stored slightly below 1.05, which leaves 4.
    const std::pair<float, const char*> cases[] = {
        { 1.5f, "1.50" },   { 2.0625f, "2.6" }, { -100.0f, "-100.0" },
        { -0.5f, "-1.50" }, { 1.05f, "1.4" },   { 0.0f, "0.0" },
    };
    for (const auto& [x, text] : cases)
        EXPECT_EQ(PageBridge::formatHundredths(x), text) << x;
}

TEST(PageBridge, StatisticsLine)
{
    PageBridge::Statistics s;
    s.processedBuffers = 94;
    s.minBlockSize = 256;
    s.maxBlockSize = 512;
    s.minNumChannels = 2;
    s.maxNumChannels = 2;
    s.averagePlaybackSpeed = 1.0f;
    s.levelPeaks = { 0.5f, -100.0f };
    s.statsPeaks = { 0.75f, 0.25f };
    // levelPeaks fill the first bracket and statsPeaks the second. The fractions follow the same
    // format as formatHundredths, so 1.0f prints as 1.0 and 0.5f as 0.50.
    EXPECT_EQ(PageBridge::statisticsLine(s), "Processed 94 buffers:\t {256, 512} samples in {2, 2} channels, average "
                                             "playback speed of 1.0, peaks from [0.50, -100.0] to [0.75, 0.25]");
}

TEST(PageBridge, AudioStoppedThreshold)
{
    const float shortBlock = 64.0f * 1000.0f / 48000.0f;  // five blocks: 6.7 ms, so 10 ms counts
    const float longBlock = 1024.0f * 1000.0f / 48000.0f; // five blocks: 106.7 ms
    // At this size neighbouring floats are 131072 apart, so the difference between the two times
    // has to be taken before any conversion to float.
    const juce::int64 last = 1747401696000;
    struct Case
    {
        juce::int64 now;
        float block;
        bool stopped;
    };
    // Audio counts as stopped once the gap is longer than both 10 ms and five blocks. With short
    // blocks the 10 ms decide: a gap of exactly 10 is still running, 11 is stopped. With long
    // blocks the limit is 106.67 ms, so 106 is running and 107 is stopped.
    const Case cases[] = {
        { last + 10, shortBlock, false }, { last + 11, shortBlock, true }, { last + 106, longBlock, false },
        { last + 107, longBlock, true },  { last, longBlock, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(PageBridge::isAudioStopped(c.now, last, c.block), c.stopped) << (c.now - last);
}
