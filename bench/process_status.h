#pragma once

// A field of this process's /proc/self/status and the machine's load, shared by the benchmarks.
#include <cstring>
#include <fstream>
#include <string>

namespace qm::bench {

// The value of a kB field such as "VmHWM:" or "RssFile:", in KiB; -1 when it is absent.
inline long statusKiB(const char *field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::strlen(field)));
    }
    return -1;
}

// The machine's load averages (1, 5, 15 minutes), as uptime prints them.
inline std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

} // namespace qm::bench
