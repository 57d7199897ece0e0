#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qmvtest
{

// A process as /proc/<pid>/stat shows it.
struct ProcessEntry
{
    int pid = 0;
    int parent = 0;
    // 'Z' for one that ended and was not reaped.
    char state = '?';
    // User and system time so far, in clock ticks.
    long cpuTicks = 0;
};

// The entry of one process; nothing when there is no such process (any more).
inline std::optional<ProcessEntry> readProcessEntry(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return std::nullopt;
    // "pid (name) state ppid ...": the name may hold spaces and brackets, so the fields are read
    // after its last closing bracket.
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    ProcessEntry entry;
    entry.pid = pid;
    rest >> entry.state >> entry.parent;
    std::string skipped;
    for (int field = 0; field < 9; ++field) // pgrp to cmajflt, up to utime and stime
        rest >> skipped;
    long user = 0, system = 0;
    rest >> user >> system;
    entry.cpuTicks = user + system;
    if (!rest)
        return std::nullopt;
    return entry;
}

// Every process of the machine now.
inline std::vector<ProcessEntry> processTable()
{
    std::vector<ProcessEntry> table;
    if (DIR* directory = opendir("/proc"))
    {
        while (const dirent* entry = readdir(directory))
        {
            char* end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0')
                continue;
            if (const auto process = readProcessEntry(static_cast<int>(pid)))
                table.push_back(*process);
        }
        closedir(directory);
    }
    return table;
}

// The processes of the table below `ancestor`: its children, theirs, and so on.
inline std::vector<ProcessEntry> descendantsOf(int ancestor, const std::vector<ProcessEntry>& table)
{
    std::map<int, std::vector<const ProcessEntry*>> childrenOf;
    for (const auto& entry : table)
        childrenOf[entry.parent].push_back(&entry);
    std::vector<ProcessEntry> descendants;
    std::vector<int> pending { ancestor };
    while (!pending.empty())
    {
        const int parent = pending.back();
        pending.pop_back();
        for (const auto* child : childrenOf[parent])
        {
            descendants.push_back(*child);
            pending.push_back(child->pid);
        }
    }
    return descendants;
}

// The entries of a folder of /proc (its tasks, its descriptors), without "." and "..".
inline int countProcEntries(const char* folder)
{
    int count = 0;
    if (DIR* entries = opendir(folder))
    {
        while (const dirent* entry = readdir(entries))
            count += entry->d_name[0] != '.' ? 1 : 0;
        closedir(entries);
    }
    return count;
}

// Descriptors this process holds open now, less the one the count itself holds.
inline int openDescriptorCount()
{
    return countProcEntries("/proc/self/fd") - 1;
}

// This process's children now, those that ended and were not reaped among them.
inline std::vector<ProcessEntry> childProcesses()
{
    std::vector<ProcessEntry> children;
    const int self = getpid();
    for (const auto& entry : processTable())
        if (entry.parent == self)
            children.push_back(entry);
    return children;
}

} // namespace qmvtest
