#pragma once

#include <dirent.h>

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

} // namespace qmvtest
