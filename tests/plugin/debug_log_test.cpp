/*
 * Exercises the plug-in's HTML debug log through the real file: where it lies, when logging is on,
 * and what the rows contain. Every test works in its own configuration folder and reads the
 * written file back as text. Order matters: the log file must exist before initLogEnabledFlag()
 * runs, because that call settles whether later writeLogLine() calls write. That on/off state
 * lives outside the fixture and outlasts a test, so the teardown settles it again.
 */
#include "ProcessorTestSupport.h"

#include <cstdlib>

using qmvtest::makeProcessor;

namespace
{

// GoogleTest takes ownership of the environment. The variable exists so that the registration runs
// during static initialisation, before the tests start.
const auto* juceEnvironment = ::testing::AddGlobalTestEnvironment(new qmvtest::JuceEnvironment);

// Points the per-user folder at a fresh temporary folder for one test.
class DebugLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // createTempFile() only picks an unused name, so the folder still has to be created.
        home = juce::File::createTempFile("qmvlog");
        ASSERT_TRUE(home.createDirectory());
        setenv("XDG_CONFIG_HOME", home.getFullPathName().toRawUTF8(), 1);
    }
    void TearDown() override
    {
        home.deleteRecursively();
        // After the deletion, not before: with the log file gone this switches logging off, so an
        // enabled state does not leak into the next test.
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
    // The flag was settled while the file was missing, and writing does not look again.
    writeLogLine("still hidden", 3, "");
    EXPECT_EQ(logFile().getSize(), 0) << "creating the file later does not switch logging on";
}

TEST_F(DebugLogTest, AFolderNamedLikeTheFileLeavesItOff)
{
    // Something does exist at the log path here, so a bare existence check would wrongly switch
    // logging on.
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
    writeLogLine("bold", 2, "Track 1");
    writeLogLine("odd level", 9, "x");
    const auto rows = juce::StringArray::fromTokens(logFile().loadFileAsString(), "\n", "");
    // Splitting at LF leaves an empty fourth token after the last row, and the CR stays at the end
    // of each row.
    ASSERT_EQ(rows.size(), 4); // three rows, each ending in CR LF
    EXPECT_TRUE(rows[0].endsWith("\r"));
    // An empty category at level 4 shows as "UI", in the message's own colour.
    EXPECT_TRUE(rows[0].contains("color: rgb(0, 150, 100);' title='UI'>UI</div><div style='color: rgb(0, 150, 100);'>"
                                 "Registered editor</div></div>"));
    EXPECT_TRUE(rows[1].contains("title='Track 1'>Track 1</div>"));
    EXPECT_TRUE(rows[1].contains("'color: rgb(255, 0, 0); font-weight: bold;'>bold</div>"));
    // Level 9 has no style of its own and falls back to the dimmed one that level 3 uses.
    EXPECT_TRUE(rows[2].contains("<div style='opacity: 0.66;'>odd level"));
    EXPECT_TRUE(rows[0].startsWith("<div style='display:flex; flex-direction: row; font-size: 11px; "));
}

TEST_F(DebugLogTest, TrackNamesAndMessagesAreWrittenAsText)
{
    ASSERT_TRUE(logFile().create());
    initLogEnabledFlag();
    struct Case
    {
        const char* text;
        const char* written;
    };
    // The title attribute is single-quoted, so an unescaped ' in a track name would end it early.
    const Case cases[] = {
        { "plain", "plain" },
        { "<b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;" },
        { "Drums & Bass", "Drums &amp; Bass" },
        { "it's 'quoted'", "it&#39;s &#39;quoted&#39;" },
        { "say \"hi\"", "say &quot;hi&quot;" },
        { "' onmouseover='alert(1)", "&#39; onmouseover=&#39;alert(1)" },
        { "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;" },
        { "caf\xc3\xa9 \xe2\x99\xab", "caf\xc3\xa9 \xe2\x99\xab" },
    };
    for (const auto& c : cases)
    {
        ASSERT_TRUE(logFile().replaceWithText(""));
        // One text serves as message and category, so a single row covers the tooltip, the
        // category cell and the message cell.
        writeLogLine(c.text, 3, c.text);
        const std::string row = logFile().loadFileAsString().toStdString();
        const std::string written = c.written;
        EXPECT_NE(row.find("title='" + written + "'>" + written + "</div>"), std::string::npos) << row;
        EXPECT_NE(row.find("<div style='opacity: 0.66;'>" + written + "</div></div>\r\n"), std::string::npos) << row;
    }
}

TEST_F(DebugLogTest, ARateWithoutAnHrirSetIsLoggedOncePerPreparation)
{
    ASSERT_TRUE(logFile().create());
    initLogEnabledFlag();
    // The trailing empty token is subtracted: two rows split into three tokens and count as 2.
    auto countRows = [this] {
        return juce::StringArray::fromTokens(logFile().loadFileAsString(), "\n", "").size() - 1;
    };
    auto countNotices = [this] {
        const auto text = logFile().loadFileAsString();
        int count = 0;
        for (int at = text.indexOf("No HRIR set for Fs = "); at >= 0;
             at = text.indexOf(at + 1, "No HRIR set for Fs = "))
            ++count;
        return count;
    };

    for (const double unsupported : { 32000.0, 176400.0 })
        for (const bool release : { false, true })
        {
            SCOPED_TRACE(juce::String(unsupported) + (release ? " with release" : " without release"));
            ASSERT_TRUE(logFile().replaceWithText(""));
            auto processor = makeProcessor();
            processor->prepareToPlay(48000.0, 512);
            EXPECT_EQ(countNotices(), 0);
            qmvtest::runBlocks(*processor, 512, 4);
            if (release)
                processor->releaseResources();
            processor->prepareToPlay(unsupported, 512);
            EXPECT_EQ(countNotices(), 1);
            // "%f" gives six decimals, so 32000 Hz is expected as "32.000000" and 176400 Hz as
            // "176.400000".
            const auto kiloHertz = juce::String::formatted("%f", unsupported / 1000.0);
            EXPECT_TRUE(logFile().loadFileAsString().contains("No HRIR set for Fs = " + kiloHertz + " kHz"));
            qmvtest::runBlocks(*processor, 512, 4);
            if (release)
                processor->releaseResources();
            const int rowsBefore = countRows();
            processor->prepareToPlay(48000.0, 512);
            // Still one in total, so neither the blocks run at the unsupported rate nor this
            // preparation added a notice.
            EXPECT_EQ(countNotices(), 1) << "back at 48 kHz there is a set again";
            EXPECT_EQ(countRows(), rowsBefore + 1) << "only the preparation row";
        }
}

TEST_F(DebugLogTest, EmptyCategoryShowsElapsedMilliseconds)
{
    ASSERT_TRUE(logFile().create());
    initLogEnabledFlag();
    initLogStartTime();
    writeLogLine("info", 3, "");
    const auto text = logFile().loadFileAsString();
    EXPECT_TRUE(text.contains("opacity: 0.33; text-align: right;' title='"));
    // The file holds one row, so the first title is its category cell, which carries the elapsed
    // time.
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
    // Set before the preparation, whose row takes the track name as its category.
    processor->updateTrackProperties(properties);
    processor->prepareToPlay(48000.0, 512);
    EXPECT_TRUE(logFile().loadFileAsString().contains("title='Vocals'>Vocals</div><div style='color: rgb(230, 0, 0);'>"
                                                      "Prepared for Fs = 48.000000 kHz, N = 512</div>"));

    // The preparation row is already in the file, so a size of 0 shows that starting the log
    // discards earlier rows.
    startLogFile();
    EXPECT_EQ(logFile().getSize(), 0);
}
