/*
 * Keeps log rows in memory under a mutex: a test turns recording on, runs the code that logs, then
 * takes the rows.
 */
#include "LogCapture.h"

#include "plugin/DebugLog.h"

// The debug log as the editor sees it, recording rows instead of writing a file.
namespace
{
std::vector<LoggedRow> rows;
std::mutex rowsMutex;
std::atomic<bool> enabled { false };
} // namespace

void setCapturedLogEnabled(bool on)
{
    enabled = on;
}

std::vector<LoggedRow> takeCapturedLog()
{
    std::lock_guard<std::mutex> lock(rowsMutex);
    // The swap empties the list under the lock, so no row is handed out twice.
    return std::exchange(rows, {});
}

bool isLogEnabled() noexcept
{
    return enabled;
}

void startLogFile()
{
    // A new log starts empty: rows recorded before and not yet taken are discarded.
    takeCapturedLog();
}

void writeLogLine(const std::string& message, int level, const std::string& category)
{
    if (!enabled)
        return;
    std::lock_guard<std::mutex> lock(rowsMutex);
    rows.push_back({ message, level, category });
}

void logInfo(const std::string& message, const std::string& category)
{
    writeLogLine(message, 3, category);
}

juce::String getFullVersionString()
{
    return "1.0.3.5";
}
