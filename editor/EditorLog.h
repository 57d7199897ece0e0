#pragma once

// The editor and the online services write to the processor's debug log.
#if __has_include("plugin/DebugLog.h")
#include "plugin/DebugLog.h"
#else
#include <juce_core/juce_core.h>

#include <string>

bool isLogEnabled() noexcept;
void startLogFile();
void writeLogLine(const std::string& message, int level, const std::string& category);
void logInfo(const std::string& message, const std::string& category);
juce::String getFullVersionString();
#endif
