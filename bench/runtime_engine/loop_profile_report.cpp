/*
 * Times the pool's loops while a generator decodes, and prints where a token's time goes. The
 * prompt is fed before the profile is attached, so that work is not recorded. From then on the
 * token callback reads the loops recorded since the previous callback, adds them to one KindTotals
 * per kind of loop, clears the profile and restarts the clock. Once generation ends, the sums are
 * divided by loop or token counts and printed. Clock values are nanoseconds, divided by 1e3 for
 * µs.
 */
#include "loop_profile_report.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace qm::bench {

namespace {

// Sums over the loops of one kind; the report divides them by count. busyMax, busyMin and wakeMax
// add up each loop's own extreme, so the printed figures are averages of extremes, not the extreme
// of the whole run.
struct KindTotals
{
    double wall = 0, busyMax = 0, busyMin = 0, busyMean = 0, wakeMean = 0, wakeMax = 0, gap = 0, setup = 0, idle = 0;
    double chunks = 0;
    int count = 0;
    std::vector<double> walls, idles; // per loop, for medians
    // Per loop: from the first thread's last chunk end to the last one's, and from that to the
    // caller seeing the loop done.
    std::vector<double> endSpreads, endLags;
    std::vector<double> threadBusy;   // per participant, summed
};

// Takes a copy because nth_element reorders it. An even count gives the upper of the two middle
// values: 1, 2, 3, 4 gives 3.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// Names of a decoded dense token's loops: five per layer, then the head.
std::string kindName(std::size_t kind, std::size_t kinds)
{
    static const char *layer[] = {"q/k/v", "attention", "o", "gate/up", "down"};
    // Six kinds mean the dense layout set up by printDecodeLoopProfile. With another count each
    // loop of the token is its own kind, named by position.
    if (kinds == 6)
        return kind == 5 ? "head" : layer[kind];
    return "loop " + std::to_string(kind);
}

} // namespace

void printDecodeLoopProfile(const std::shared_ptr<const engine::LoadedModel> &model, engine::ThreadPool &pool,
                            std::span<const std::int32_t> prompt, int tokens)
{
    const int participants = pool.size();
    engine::LoopProfile profile(participants, 4096);
    engine::Generator generator(model, 4096);
    generator.feed(prompt);
    const int layers = model->config().layerCount;

    std::vector<KindTotals> totals;
    std::size_t loopsPerToken = 0;
    double tokenTime = 0, loopTime = 0, gapTime = 0, firstGapTime = 0;
    std::vector<double> tokenTimes; // for the median: a token held up by the system moves the mean
    int measured = 0;
    std::int64_t lastToken = 0;
    engine::GenerationRequest request;
    request.sampling.temperature = 0.0f;
    int produced = 0;
    request.onToken = [&](std::int32_t) {
        const std::int64_t now = engine::LoopProfile::now();
        const std::size_t loops = profile.size();
        // The first call closes the prompt's last step; every later one a decoded token.
        if (lastToken != 0 && loops > 0) {
            // The first measured token fixes the loop count and the layout. With 28 layers, 5 x 28
            // + 1 = 141 loops fold into 6 kinds; a different count keeps one entry per loop.
            if (loopsPerToken == 0) {
                loopsPerToken = loops;
                const bool dense = loops == static_cast<std::size_t>(5 * layers + 1);
                totals.resize(dense ? 6 : loops);
            }
            // A token with another loop count cannot be matched to the kinds, so it is left out of
            // the token times as well as the loop sums.
            if (loops == loopsPerToken) {
                const bool dense = totals.size() == 6;
                tokenTime += static_cast<double>(now - lastToken);
                tokenTimes.push_back(static_cast<double>(now - lastToken));
                // Gaps and walls run end to end from here to the last loop's finish. What follows
                // that loop counts in tokenTime only, so loops plus gaps can fall short of the
                // token.
                std::int64_t previousEnd = lastToken;
                for (std::size_t i = 0; i < loops; ++i) {
                    const engine::LoopProfile::Loop &loop = profile.loop(i);
                    // In the dense layout of 141 loops, loop 7 goes to 7 % 5 = 2 (o) and loop 140,
                    // the last, to 5 (head).
                    KindTotals &t = totals[dense ? (i + 1 == loops ? 5 : i % 5) : i];
                    double busyMax = 0, busyMin = 1e30, busySum = 0, wakeSum = 0, wakeMax = 0;
                    std::int64_t firstEnd = 0, lastEnd = 0;
                    int woke = 0;
                    for (int p = 0; p < participants; ++p) {
                        const auto &thread = loop.threads[p];
                        const std::int64_t begin = thread.busyBegin.load();
                        // A zero begin counts as no work: the thread adds 0 to the mean and pulls
                        // busyMin to 0, but its end time is ignored.
                        const double busy = begin ? static_cast<double>(thread.busyEnd.load() - begin) : 0.0;
                        if (begin) {
                            const std::int64_t end = thread.busyEnd.load();
                            firstEnd = firstEnd == 0 ? end : std::min(firstEnd, end);
                            lastEnd = std::max(lastEnd, end);
                        }
                        busyMax = std::max(busyMax, busy);
                        busyMin = std::min(busyMin, busy);
                        busySum += busy;
                        // Zero-fills on the first visit; later calls keep the size and the sums.
                        t.threadBusy.resize(participants);
                        t.threadBusy[p] += busy;
                        t.chunks += thread.chunks.load();
                        // Participant 0 is left out of the wake-ups, and so is a worker that never
                        // saw the loop; the mean is over those that did.
                        if (p > 0 && thread.seen.load() != 0) {
                            const double wake = static_cast<double>(thread.seen.load() - loop.published);
                            wakeSum += wake;
                            wakeMax = std::max(wakeMax, wake);
                            ++woke;
                        }
                    }
                    const double wall = static_cast<double>(loop.finished - loop.published);
                    t.wall += wall;
                    t.busyMax += busyMax;
                    t.busyMin += busyMin;
                    t.busyMean += busySum / participants;
                    // Idle is the wall time an average thread did not work: wall 100 with four
                    // threads busy 100, 80, 60 and 40 gives 100 - 70 = 30.
                    t.idle += wall - busySum / participants;
                    t.walls.push_back(wall);
                    t.idles.push_back(wall - busySum / participants);
                    if (lastEnd != 0) {
                        t.endSpreads.push_back(static_cast<double>(lastEnd - firstEnd));
                        t.endLags.push_back(static_cast<double>(loop.finished - lastEnd));
                    }
                    t.wakeMean += woke ? wakeSum / woke : 0.0;
                    t.wakeMax += wakeMax;
                    // The first loop's gap holds the token's own start (embedding, sampling).
                    const double gap = static_cast<double>(loop.published - previousEnd);
                    // Ends at published, as the gap does, so the two columns can overlap and are
                    // not to be added.
                    t.setup += static_cast<double>(loop.published - loop.entered);
                    if (i == 0)
                        firstGapTime += gap;
                    else
                        t.gap += gap;
                    ++t.count;
                    loopTime += wall;
                    gapTime += gap;
                    previousEnd = loop.finished;
                }
                ++measured;
            }
        }
        profile.clear();
        // Read after the bookkeeping above, so its cost is not charged to the next token.
        lastToken = engine::LoopProfile::now();
        // The first call measures nothing, so 32 tokens give at most 31 measured ones, and a
        // single token gives none.
        return ++produced < tokens;
    };
    pool.setProfile(&profile);
    generator.generate({}, request);
    // The profile is a local of this function and the pool outlives it, so it is detached before
    // any return.
    pool.setProfile(nullptr);
    if (measured == 0) {
        std::printf("  loop profile: no decoded token measured\n");
        return;
    }
    std::printf("  loop profile over %d decoded tokens, %zu loops each, %d threads (times in µs per loop)\n", measured,
                loopsPerToken, participants);
    std::printf("    %-10s %6s %8s %8s %8s %8s %8s %8s %8s %8s %8s %7s %8s %8s %8s %8s\n", "loop", "/token", "wall",
                "wall med", "busy max", "busy min", "busy avg", "idle avg", "idle med", "wake avg", "wake max", "chunks",
                "gap", "pool set", "ends med", "lag med");
    double headWall = 0;
    for (std::size_t k = 0; k < totals.size(); ++k) {
        const KindTotals &t = totals[k];
        if (t.count == 0)
            continue;
        // A double, so the divisions below keep their fractions; n / measured is the loops of this
        // kind per token.
        const double n = t.count;
        std::printf("    %-10s %6.0f %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %7.1f %8.1f %8.1f %8.1f %8.1f\n",
                    kindName(k, totals.size()).c_str(), n / measured, t.wall / n / 1e3, median(t.walls) / 1e3,
                    t.busyMax / n / 1e3, t.busyMin / n / 1e3, t.busyMean / n / 1e3, t.idle / n / 1e3,
                    median(t.idles) / 1e3, t.wakeMean / n / 1e3, t.wakeMax / n / 1e3, t.chunks / n,
                    t.gap / n / 1e3, t.setup / n / 1e3, median(t.endSpreads) / 1e3, median(t.endLags) / 1e3);
        std::printf("    %-10s busy per thread:", "");
        for (const double busy : t.threadBusy)
            std::printf(" %.1f", busy / n / 1e3);
        std::printf("\n");
        // Only the dense layout has a known head; otherwise headWall stays 0 and its share prints
        // as 0.0%.
        if (totals.size() == 6 && k == 5)
            headWall = t.wall;
    }
    double busyMeanSum = 0;
    for (const KindTotals &t : totals)
        busyMeanSum += t.busyMean;
    // A median of 50,000,000 ns prints as 50000 µs and 20.0 tok/s.
    std::printf("    median token %.0f µs (%.1f tok/s)\n", median(tokenTimes) / 1e3, 1e9 / median(tokenTimes));
    std::printf("    per token: %.0f µs, loops %.0f µs (threads busy %.0f µs on average, %.0f%%), between loops "
                "%.0f µs (before the first %.0f µs), head %.1f%% of the token\n",
                tokenTime / measured / 1e3, loopTime / measured / 1e3, busyMeanSum / measured / 1e3,
                100.0 * busyMeanSum / loopTime, gapTime / measured / 1e3, firstGapTime / measured / 1e3,
                100.0 * headWall / tokenTime);
}

} // namespace qm::bench
