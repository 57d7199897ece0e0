#pragma once

#include <dirent.h>

#include <fstream>
#include <map>
#include <string>

namespace qmvtest
{

// Threads of this process now (the entries of /proc/self/task).
inline int threadCount()
{
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task"))
    {
        while (const dirent* entry = readdir(tasks))
            count += entry->d_name[0] != '.' ? 1 : 0;
        closedir(tasks);
    }
    return count;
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

} // namespace qmvtest
