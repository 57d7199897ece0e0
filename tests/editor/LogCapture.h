/*
 * Declares a switch for log capture and a getter returning rows by value.
 */
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

struct LoggedRow
{
    std::string message;
    int level;
    std::string category;
};

void setCapturedLogEnabled(bool on);
std::vector<LoggedRow> takeCapturedLog();
