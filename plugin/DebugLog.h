#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <string>

// The optional HTML diagnostic log "log.html" in the per-user folder, shared by the processor,
// the editor and the online services. Logging is on only when the file already exists when the
// library is loaded; nothing here creates it.
// Threads: any. Each row opens, appends and closes the file; the switch and the load time are
// set at load and only read afterwards (initLogEnabledFlag may be called again before any
// processor exists, which is how tests point the log at a folder of their own).

// The user's application-data folder (on Linux $XDG_CONFIG_HOME or ~/.config), then "TAVRO",
// then "com.orvalis.qmvorrant". Creates nothing.
juce::File appDataFolderPath();
// "log.html" in appDataFolderPath().
juce::File appLogFilePath();

bool isLogEnabled() noexcept;
// Decides the switch from the file as it is now; run once at load.
void initLogEnabledFlag();
// The load time the elapsed-milliseconds category is counted from; run once at load.
void initLogStartTime();

// Empties the log file; nothing happens when it cannot be opened.
void startLogFile();
// Appends one row when logging is on. The message and the category are written as text: "&", "<",
// ">", "'" and '"' become HTML character references. Levels: 0 start rows, 2 errors, 3 information, 4 editor
// notices, 7 preparation; an empty category becomes "UI" (4), "TQZ" (6) or the milliseconds since load.
void writeLogLine(const std::string& message, int level, const std::string& category);
void logError(const std::string& message, const std::string& category);
void logInfo(const std::string& message, const std::string& category);

// "1.0.3.5".
juce::String getFullVersionString();
