#include "ProcessorTestSupport.h"

#include <cstdlib>

using qmvtest::makeProcessor;

namespace
{

const auto* juceEnvironment = ::testing::AddGlobalTestEnvironment(new qmvtest::JuceEnvironment);

// Points the per-user folder at a fresh temporary folder for one test.
class DebugLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        home = juce::File::createTempFile("qmvlog");
        ASSERT_TRUE(home.createDirectory());
        setenv("XDG_CONFIG_HOME", home.getFullPathName().toRawUTF8(), 1);
    }
    void TearDown() override
    {
        home.deleteRecursively();
        initLogEnabledFlag();
    }

    juce::File logFile() const { return home.getChildFile("TAVRO/com.orvalis.qmvorrant/log.html"); }

    juce::File home;
};

} // namespace

TEST_F(DebugLogTest, FolderFollowsTheUsersConfigHome)
{
    EXPECT_EQ(appLogFilePath(), logFile());
}

TEST_F(DebugLogTest, OffWithoutTheFileAndNeverCreatesIt)
{
    initLogEnabledFlag();
    EXPECT_FALSE(isLogEnabled());
    writeLogLine("hidden", 3, "");
    EXPECT_FALSE(logFile().exists());

    ASSERT_TRUE(logFile().create());
    writeLogLine("still hidden", 3, "");
    EXPECT_EQ(logFile().getSize(), 0) << "creating the file later does not switch logging on";
}

TEST_F(DebugLogTest, AFolderNamedLikeTheFileLeavesItOff)
{
    ASSERT_TRUE(logFile().createDirectory());
    initLogEnabledFlag();
    EXPECT_FALSE(isLogEnabled());
}

TEST_F(DebugLogTest, RowsCarryLevelStyleAndCategory)
{
    ASSERT_TRUE(logFile().create());
    initLogEnabledFlag();
    ASSERT_TRUE(isLogEnabled());

    writeLogLine("Registered editor", 4, "");
    writeLogLine("<b>bold</b>", 2, "Track 1");
    writeLogLine("odd level", 9, "x");
    const auto rows = juce::StringArray::fromTokens(logFile().loadFileAsString(), "\n", "");
    ASSERT_EQ(rows.size(), 4); // three rows, each ending in CR LF
    EXPECT_TRUE(rows[0].endsWith("\r"));
    EXPECT_TRUE(rows[0].contains("color: rgb(0, 150, 100);' title='UI'>UI</div><div style='color: rgb(0, 150, 100);'>"
                                 "Registered editor</div></div>"));
    EXPECT_TRUE(rows[1].contains("title='Track 1'>Track 1</div>"));
    EXPECT_TRUE(rows[1].contains("'color: rgb(255, 0, 0); font-weight: bold;'><b>bold</b></div>"));
    EXPECT_TRUE(rows[2].contains("<div style='opacity: 0.66;'>odd level"));
    EXPECT_TRUE(rows[0].startsWith("<div style='display:flex; flex-direction: row; font-size: 11px; "));
}

TEST_F(DebugLogTest, EmptyCategoryShowsElapsedMilliseconds)
{
    ASSERT_TRUE(logFile().create());
    initLogEnabledFlag();
    initLogStartTime();
    writeLogLine("info", 3, "");
    const auto text = logFile().loadFileAsString();
    EXPECT_TRUE(text.contains("opacity: 0.33; text-align: right;' title='"));
    const auto elapsed = text.fromFirstOccurrenceOf("title='", false, false).upToFirstOccurrenceOf("'", false, false);
    EXPECT_TRUE(elapsed.containsOnly("0123456789")) << elapsed;
    EXPECT_LT(elapsed.getIntValue(), 60000);
}

TEST_F(DebugLogTest, PreparationIsLoggedWithTheTrackName)
{
    ASSERT_TRUE(logFile().create());
    initLogEnabledFlag();
    auto processor = makeProcessor();
    juce::AudioProcessor::TrackProperties properties;
    properties.name = "Vocals";
    processor->updateTrackProperties(properties);
    processor->prepareToPlay(48000.0, 512);
    EXPECT_TRUE(logFile().loadFileAsString().contains("title='Vocals'>Vocals</div><div style='color: rgb(230, 0, 0);'>"
                                                      "Prepared for Fs = 48.000000 kHz, N = 512</div>"));

    startLogFile();
    EXPECT_EQ(logFile().getSize(), 0);
}
