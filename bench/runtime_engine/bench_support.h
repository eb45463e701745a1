#pragma once

// Helpers shared by the vision benchmarks: timing, the machine's load, command-line options.
#include <chrono>
#include <ctime>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <string>
#include <vector>

namespace qm::bench {

using Clock = std::chrono::steady_clock;

// The three load averages of /proc/loadavg.
inline std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The calling thread's processor time in seconds.
inline double threadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

inline double secondsSince(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

inline double mean(const std::vector<double> &values)
{
    return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

using OptionSetters = std::map<std::string, std::function<void(const std::string &)>>;

// A setter for a non-negative count option.
inline std::function<void(const std::string &)> countOption(int &field)
{
    return [&field](const std::string &value) { field = std::max(0, std::stoi(value)); };
}

// Applies "--name value" options through `valued` and "--keep" through `keep`; prints the
// offending argument and returns false for anything else.
inline bool parseOptions(int argc, char **argv, const OptionSetters &valued, bool &keep)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto setter = valued.find(arg);
        if (arg == "--keep") {
            keep = true;
        } else if (setter != valued.end() && i + 1 < argc) {
            setter->second(argv[++i]);
        } else {
            std::fprintf(stderr, "unknown option or missing value: %s\n", arg.c_str());
            return false;
        }
    }
    return true;
}

// Runs a benchmark, reporting an exception as "error: ..." with exit code 1.
inline int runReporting(const std::function<int()> &body)
{
    try {
        return body();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}

} // namespace qm::bench
