/*
 * Appends styled HTML rows to a per-user log file while an in-memory switch is on. A static object
 * stores the start time and sets the switch, from whether the file exists, as the library loads.
 * Each write then tests the switch, picks a style from the level, settles the category cell,
 * escapes the text, and opens, appends to and closes the file within the one call.
 */
#include "plugin/DebugLog.h"

#include <atomic>
#include <cstdlib>
#include <fstream>

namespace
{

// Constant-initialised, so a static initialiser elsewhere that logs before loadTimeInit has run
// finds the switch off and writes nothing.
std::atomic<bool> logEnabled { false };
std::atomic<int64_t> logStartTimeMs { 0 };

int64_t systemTimeMs()
{
    return juce::Time::currentTimeMillis();
}

const char* messageStyle(int level)
{
    // Levels without a case, such as the 3 that logInfo passes, take the faded default.
    switch (level)
    {
        case 0:
            return "color: rgb(0, 0, 0);";
        case 2:
            return "color: rgb(255, 0, 0); font-weight: bold;";
        case 4:
            return "color: rgb(0, 150, 100);";
        case 6:
            return "color: rgb(255, 50, 00);";
        case 7:
            return "color: rgb(230, 0, 0);";
        default:
            return "opacity: 0.66;";
    }
}

// The text as HTML shows it: track names and messages come from the host and the page.
std::string escapeHtml(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text)
    {
        // Both quote marks are replaced because the category also lands inside a single-quoted
        // title attribute. One pass over the source text keeps the ampersands added here from
        // being escaped again.
        switch (c)
        {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '\'':
                escaped += "&#39;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

// Decided while the library is loaded, before any host call.
struct LoadTimeInit
{
    LoadTimeInit()
    {
        initLogStartTime();
        initLogEnabledFlag();
    }
} loadTimeInit;

} // namespace

juce::File appDataFolderPath()
{
    // The framework's user folder ignores XDG_CONFIG_HOME; the desktop convention honours it.
    auto base = juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory);
    // Only an absolute path counts: an unset, empty or relative value keeps the framework's
    // folder.
    if (const char* configHome = std::getenv("XDG_CONFIG_HOME"); configHome != nullptr && *configHome == '/')
        base = juce::File(configHome);
    return base.getChildFile("TAVRO").getChildFile("com.orvalis.qmvorrant");
}

juce::File appLogFilePath()
{
    return appDataFolderPath().getChildFile("log.html");
}

bool isLogEnabled() noexcept
{
    // The audio thread asks this too, so it is a single relaxed load and does not look at the
    // disk.
    return logEnabled.load(std::memory_order_relaxed);
}

void initLogEnabledFlag()
{
    const auto path = appLogFilePath();
    logEnabled = path.getFullPathName().isNotEmpty() && path.existsAsFile();
}

void initLogStartTime()
{
    logStartTimeMs = systemTimeMs();
}

void startLogFile()
{
    std::ofstream file(appLogFilePath().getFullPathName().toStdString(), std::ios::out | std::ios::trunc);
}

void writeLogLine(const std::string& message, int level, const std::string& category)
{
    if (!isLogEnabled())
        return;

    const std::string style = messageStyle(level);
    std::string cell = category;
    if (cell.empty() && level == 4)
        cell = "UI";
    else if (cell.empty() && level == 6)
        cell = "TQZ";

    std::string cellStyle = style;
    // With no category at level 2, 1500 ms after load, the cell reads 1500 in faint right-aligned
    // type while the message itself stays bold red.
    if (cell.empty())
    {
        cell = std::to_string(systemTimeMs() - logStartTimeMs.load());
        cellStyle = "opacity: 0.33; text-align: right;";
    }
    cell = escapeHtml(cell);

    std::ofstream file;
    char buffer[16384];
    file.rdbuf()->pubsetbuf(buffer, sizeof(buffer));
    // Binary mode keeps the row's CR LF ending as written; text mode on Windows would turn it into
    // CR CR LF.
    file.open(appLogFilePath().getFullPathName().toStdString(), std::ios::out | std::ios::app | std::ios::binary);
    if (!file.is_open())
        return;

    file << "<div style='display:flex; flex-direction: row; "
         << "font-size: 11px; font-family: sans-serif;"
         << "'><div style='width: 8em; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; "
            "padding-right: 1em; "
         << cellStyle << "' title='" << cell << "'>" << cell << "</div><div style='" << style << "'>"
         << escapeHtml(message) << "</div></div>\r\n";
}

void logError(const std::string& message, const std::string& category)
{
    writeLogLine(message, 2, category);
}

void logInfo(const std::string& message, const std::string& category)
{
    writeLogLine(message, 3, category);
}

juce::String getFullVersionString()
{
    return juce::String("1.0.3") + "." + "5";
}
