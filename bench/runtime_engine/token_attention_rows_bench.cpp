// A decoded token's attention entries (scoreRows, then accumulateRows) for one key-value head's
// query rows over a run of cached rows laid out as in the cache: all the rows in one call against
// the same rows split the former way (blocks of four, then the rest as a second call), alternated
// in one run. The cached rows are either the same few (in L1/L2) or spread over a buffer larger
// than the last-level cache (read from memory, as a decoded token's first pass does).
// With --whole-rows 1: a unit over every key-value head of its rows, from memory, its heads in
// turn as they come (the former units, one head each), each head's half rows read in first, or
// the whole rows read in first in address order (the units a decoded token now runs), and the
// key rows read in with the value rows prefetched after or beside them, so that the values could
// arrive while the keys are scored.
#include "bench_support.h"

#include "runtime/engine/kernels/kernel_table.h"
#include "runtime/engine/model/token_attention.h"

#include <cstdio>
#include <random>

using namespace qm::engine;
using namespace qm::bench;

namespace {

struct Rows
{
    std::vector<const float *> keys;
    std::vector<const float *> values;
};

// The work of one unit: scores of `rows` query rows from `first`, then their weighted values.
void unit(const KernelTable &k, const std::vector<float> &q, int first, int rows, const Rows &cached, int n, int d,
          std::vector<float> &scores, std::vector<float> &out)
{
    k.scoreRows(q.data() + static_cast<std::size_t>(first) * d, rows, cached.keys.data(), n, d,
                scores.data() + static_cast<std::size_t>(first) * n);
    k.accumulateRows(scores.data() + static_cast<std::size_t>(first) * n, rows, cached.values.data(), n, d,
                     out.data() + static_cast<std::size_t>(first) * d);
}

enum class ReadIn { None, HalfRows, WholeRows, KeysThenValuesPrefetched, KeysWithValuesPrefetched };

void prefetchRow(const float *row, int count)
{
    for (int c = 0; c < count; c += 16)
        __builtin_prefetch(row + c, 0, 3);
    __builtin_prefetch(row + count - 1, 0, 3);
}

// A unit over every head of the run's rows (the heads' query rows are the same `rows` rows).
void wholeRowUnit(const KernelTable &k, const std::vector<float> &q, int rows, const Rows &cached, int n, int d,
                  int kvHeads, ReadIn readIn, std::vector<float> &scores, std::vector<float> &out)
{
    std::uint32_t seen = 0;
    if (readIn == ReadIn::WholeRows) {
        for (int j = 0; j < n; ++j)
            readInRow(cached.keys[j], kvHeads * d, seen);
        for (int j = 0; j < n; ++j)
            readInRow(cached.values[j], kvHeads * d, seen);
    } else if (readIn == ReadIn::KeysThenValuesPrefetched) {
        for (int j = 0; j < n; ++j)
            readInRow(cached.keys[j], kvHeads * d, seen);
        for (int j = 0; j < n; ++j)
            prefetchRow(cached.values[j], kvHeads * d);
    } else if (readIn == ReadIn::KeysWithValuesPrefetched) {
        for (int j = 0; j < n; ++j) {
            prefetchRow(cached.values[j], kvHeads * d);
            readInRow(cached.keys[j], kvHeads * d, seen);
        }
    }
    thread_local Rows head;
    head.keys.resize(n);
    head.values.resize(n);
    for (int kv = 0; kv < kvHeads; ++kv) {
        for (int j = 0; j < n; ++j) {
            head.keys[j] = cached.keys[j] + kv * d;
            head.values[j] = cached.values[j] + kv * d;
        }
        if (readIn == ReadIn::HalfRows) {
            for (int j = 0; j < n; ++j)
                readInRow(head.keys[j], d, seen);
            for (int j = 0; j < n; ++j)
                readInRow(head.values[j], d, seen);
        }
        unit(k, q, 0, rows, head, n, d, scores, out);
    }
    keepReads(seen);
}

} // namespace

int main(int argc, char **argv)
{
    int rows = 6;
    int cached = 64;
    int headDim = 128;
    int kvHeads = 2;
    int spanMb = 256;
    int repeat = 5;
    bool keep = false;
    int wholeRows = 0;
    const OptionSetters options{{"--rows", countOption(rows)},         {"--cached", countOption(cached)},
                                {"--head-dim", countOption(headDim)},  {"--kv-heads", countOption(kvHeads)},
                                {"--span-mb", countOption(spanMb)},    {"--repeat", countOption(repeat)},
                                {"--whole-rows", countOption(wholeRows)}};
    if (!parseOptions(argc, argv, options, keep))
        return 2;
    return runReporting([&] {
        if (rows < 1 || cached < 1 || headDim < 1 || kvHeads < 1) {
            std::fprintf(stderr, "need --rows, --cached, --head-dim and --kv-heads of 1 or more\n");
            return 2;
        }
        const KernelTable &k = kernels();
        const std::size_t rowFloats = static_cast<std::size_t>(kvHeads) * headDim; // one position, all heads
        const std::size_t positions =
            std::max<std::size_t>(cached, static_cast<std::size_t>(spanMb) * (1u << 20) / (2 * rowFloats * 4));
        std::vector<float> keys(positions * rowFloats), values(keys.size());
        std::mt19937 random{3};
        std::normal_distribution<float> normal(0.0f, 0.3f);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            keys[i] = normal(random);
            values[i] = normal(random);
        }
        std::vector<float> q(static_cast<std::size_t>(rows) * headDim);
        for (float &v : q)
            v = normal(random);
        std::vector<float> scores(static_cast<std::size_t>(rows) * cached);
        std::vector<float> out(q.size());
        const std::size_t units = positions / cached;
        const auto rowsFrom = [&](std::size_t u) {
            Rows r{std::vector<const float *>(cached), std::vector<const float *>(cached)};
            for (int j = 0; j < cached; ++j) {
                r.keys[j] = keys.data() + (u * cached + j) * rowFloats;
                r.values[j] = values.data() + (u * cached + j) * rowFloats;
            }
            return r;
        };
        std::vector<Rows> spread;
        for (std::size_t u = 0; u < units; ++u)
            spread.push_back(rowsFrom(u));
        const auto timeUnits = [&](bool split, bool hot) {
            const std::size_t count = hot ? 20000 : units;
            const auto begin = Clock::now();
            for (std::size_t i = 0; i < count; ++i) {
                const Rows &r = spread[hot ? 0 : i];
                if (!split) {
                    unit(k, q, 0, rows, r, cached, headDim, scores, out);
                    continue;
                }
                const int fours = rows / 4 * 4;
                if (fours > 0)
                    unit(k, q, 0, fours, r, cached, headDim, scores, out);
                if (fours < rows)
                    unit(k, q, fours, rows - fours, r, cached, headDim, scores, out);
            }
            return secondsSince(begin) / static_cast<double>(count) * 1e9;
        };
        if (wholeRows > 0) {
            const auto timeWhole = [&](ReadIn readIn) {
                const auto begin = Clock::now();
                for (std::size_t i = 0; i < units; ++i)
                    wholeRowUnit(k, q, rows, spread[i], cached, headDim, kvHeads, readIn, scores, out);
                return secondsSince(begin) / static_cast<double>(units) * 1e9;
            };
            std::printf("whole rows: %d key-value heads of %d query rows over %d cached rows of %d from memory, %s "
                        "kernels\nload average %s\n",
                        kvHeads, rows, cached, headDim, k.name, loadAverage().c_str());
            double sumAsTheyCome = 0.0, sumHalf = 0.0, sumWhole = 0.0, sumThen = 0.0, sumWith = 0.0;
            for (int r = 0; r < repeat; ++r) {
                const double asTheyCome = timeWhole(ReadIn::None);
                const double half = timeWhole(ReadIn::HalfRows);
                const double whole = timeWhole(ReadIn::WholeRows);
                const double then = timeWhole(ReadIn::KeysThenValuesPrefetched);
                const double with = timeWhole(ReadIn::KeysWithValuesPrefetched);
                sumAsTheyCome += asTheyCome;
                sumHalf += half;
                sumWhole += whole;
                sumThen += then;
                sumWith += with;
                std::printf("  run %d: heads as their rows come %.0f ns, half rows read in first %.0f ns, whole rows "
                            "read in first %.0f ns, keys read in then values prefetched %.0f ns, keys read in beside "
                            "values prefetched %.0f ns a unit\n",
                            r + 1, asTheyCome, half, whole, then, with);
            }
            std::printf("whole rows read in / as they come %.2f, half rows read in / as they come %.2f, values "
                        "prefetched after / with the keys against whole rows read in %.2f / %.2f\n",
                        sumWhole / sumAsTheyCome, sumHalf / sumAsTheyCome, sumThen / sumWhole, sumWith / sumWhole);
            return 0;
        }
        std::printf("token attention rows: %d query rows over %d cached rows of %d (stride %zu floats), %s kernels\n",
                    rows, cached, headDim, rowFloats, k.name);
        std::printf("load average %s\n", loadAverage().c_str());
        for (const bool hot : {true, false}) {
            double sumOne = 0.0, sumSplit = 0.0;
            for (int r = 0; r < repeat; ++r) {
                const double split = timeUnits(true, hot);
                const double one = timeUnits(false, hot);
                sumSplit += split;
                sumOne += one;
                std::printf("  %s run %d: split %.0f ns, one call %.0f ns a unit\n", hot ? "cached rows in cache"
                                                                                         : "cached rows in memory",
                            r + 1, split, one);
            }
            std::printf("%s: one call / split time %.2f\n", hot ? "in cache" : "in memory", sumOne / sumSplit);
        }
        return 0;
    });
}
