#pragma once

// Timing and peak-memory helpers shared by the benchmarks: a reference tool runs as a child
// process (wall time, its peak RSS), our code runs in-process (wall time, growth of the peak RSS
// over the resident size before the run).

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

struct Sample {
    double seconds = 0;
    long peakKb = 0;
};

struct Summary {
    double medianSeconds = 0;
    long peakKb = 0;
};

inline Summary summarize(std::vector<Sample> samples)
{
    std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.seconds < b.seconds; });
    Summary summary{samples[samples.size() / 2].seconds, 0};
    for (const Sample& s : samples)
        summary.peakKb = std::max(summary.peakKb, s.peakKb);
    return summary;
}

// Runs argv through the peak_child helper (path in BENCH_PEAK_CHILD); returns wall time and
// the command's own peak RSS.
inline Sample runChild(const std::vector<std::string>& argv)
{
    std::string command = "'" BENCH_PEAK_CHILD "'";
    for (const std::string& arg : argv)
        command += " '" + arg + "'";
    Sample sample;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        if (std::fscanf(pipe, "%lf %ld", &sample.seconds, &sample.peakKb) != 2)
            std::fprintf(stderr, "no measurement from: %s\n", command.c_str());
        pclose(pipe);
    }
    return sample;
}

inline long statusKb(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::string(field).size()));
    return 0;
}

// Runs `work` in this process; peak memory is how far the peak RSS rose above the RSS before.
// A cold run first hands freed heap back to the system, so its peak counts all the memory the
// work needs; warm runs reuse the heap, as a long-running application does.
template <typename Work> Sample runHere(Work&& work, bool cold)
{
    if (cold)
        malloc_trim(0);
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5"; // resets the peak RSS to the current RSS
    }
    const long before = statusKb("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    work();
    Sample sample;
    sample.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sample.peakKb = std::max(0L, statusKb("VmHWM:") - before);
    return sample;
}

// Median time of `times` runs after one cold run; the peak memory is the cold run's.
template <typename Work> Summary repeatHere(int times, Work&& work)
{
    const long coldPeak = runHere(work, true).peakKb;
    std::vector<Sample> samples;
    for (int i = 0; i < times; ++i)
        samples.push_back(runHere(work, false));
    Summary summary = summarize(std::move(samples));
    summary.peakKb = std::max(summary.peakKb, coldPeak);
    return summary;
}

// Median time and largest peak of `times` runs of a command.
inline Summary repeatChild(int times, const std::vector<std::string>& argv)
{
    std::vector<Sample> samples;
    for (int i = 0; i < times; ++i)
        samples.push_back(runChild(argv));
    return summarize(std::move(samples));
}

// One line: both medians and peaks, and the ratios ours / reference (below 1: ours is better).
inline void report(const char* what, const Summary& ours, const char* reference, const Summary& theirs)
{
    std::printf("%-40s ours %9.2f ms %8ld KB | %-24s %9.2f ms %8ld KB | time ratio %6.2f | memory ratio %6.2f\n",
                what, ours.medianSeconds * 1e3, ours.peakKb, reference, theirs.medianSeconds * 1e3, theirs.peakKb,
                ours.medianSeconds / theirs.medianSeconds, double(ours.peakKb) / double(std::max(1L, theirs.peakKb)));
}

} // namespace bench
