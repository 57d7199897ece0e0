#pragma once

// What both measuring runs read: the process's largest resident size.

#include <cstdlib>
#include <fstream>
#include <string>

namespace qmvtool
{

// VmHWM of this process, in KiB (the kernel's own record of its largest resident size); -1 where
// it cannot be read.
inline long peakResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

} // namespace qmvtool
