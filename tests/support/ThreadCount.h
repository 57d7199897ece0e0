#pragma once

#include "support/ProcessTable.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace qmvtest
{

// Threads of this process now (the entries of /proc/self/task).
inline int threadCount()
{
    return countProcEntries("/proc/self/task");
}

// The name of each thread of this process now (its /proc/self/task/<id>/comm), by thread id.
inline std::map<int, std::string> threadNames()
{
    std::map<int, std::string> names;
    if (DIR* tasks = opendir("/proc/self/task"))
    {
        while (const dirent* entry = readdir(tasks))
        {
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            if (std::getline(comm, name))
                names[std::stoi(entry->d_name)] = name;
        }
        closedir(tasks);
    }
    return names;
}

// Threads of this process with this name now.
inline int threadCount(const std::string& name)
{
    const auto names = threadNames();
    return static_cast<int>(
        std::count_if(names.begin(), names.end(), [&](const auto& thread) { return thread.second == name; }));
}

// The names of this process's threads now, sorted, as "a, b, c".
inline std::string describeThreads()
{
    std::vector<std::string> sorted;
    for (const auto& [id, name] : threadNames())
        sorted.push_back(name);
    std::sort(sorted.begin(), sorted.end());
    std::string list;
    for (const auto& name : sorted)
        list += (list.empty() ? "" : ", ") + name;
    return list;
}

} // namespace qmvtest
