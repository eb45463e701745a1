// A decoded token's attention over the key-value cache (attendToken and its helpers, declared in
// blocks.h): the cached positions split into blocks, each block's key-value heads into units, a
// unit's partial softmax merged per query head afterwards.
#include "runtime/engine/model/blocks.h"
#include "runtime/engine/model/prompt_attention.h"
#include "runtime/engine/model/read_ahead.h"
#include "runtime/engine/model/token_attention.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace qm::engine {

namespace {

constexpr int kRunRows = 64; // cached rows a unit reads in before its tiles take them (the tiles' run)
constexpr int kShortestBlock = 16; // positions of a block at least when blocks are shortened

// Where a unit of a decoded token's attention over position blocks leaves its softmax state.
struct PartialRows
{
    float *data;
    int blocks;
    int group;
    int headDim;

    static constexpr int kExtra = 2; // max, sum after the output
    float *of(int kv, int block, int h) const
    {
        return data + ((static_cast<std::size_t>(kv) * blocks + block) * group + h) * (headDim + kExtra);
    }
};

// Query head h of key-value head kv, its blocks merged: each block's sum and output rescaled to
// the overall max.
void mergeBlockHead(const KernelTable &k, const PartialRows &partial, int kv, int h, float *mixed)
{
    const int headDim = partial.headDim;
    float max = -INFINITY;
    for (int b = 0; b < partial.blocks; ++b)
        max = std::max(max, partial.of(kv, b, h)[headDim]);
    float *out = mixed + (static_cast<std::size_t>(kv) * partial.group + h) * headDim;
    std::fill(out, out + headDim, 0.0f);
    float sum = 0.0f;
    for (int b = 0; b < partial.blocks; ++b) {
        const float *part = partial.of(kv, b, h);
        if (part[headDim + 1] == 0.0f)
            continue; // a block past this token's positions
        const float factor = std::exp(part[headDim] - max);
        sum += part[headDim + 1] * factor;
        k.axpy(factor, part, out, headDim);
    }
    const float inverse = 1.0f / sum;
    for (int i = 0; i < headDim; ++i)
        out[i] *= inverse;
}

// The blocks of key-value head kv's query heads merged.
void mergeBlocks(const KernelTable &k, const PartialRows &partial, int kv, float *mixed)
{
    for (int h = 0; h < partial.group; ++h)
        mergeBlockHead(k, partial, kv, h, mixed);
}

// How a decoded token's attention splits its work: `blocks` blocks of `length` positions from
// `lowest` (a sliding-window layer sees only its last g.window positions), and each block's
// key-value heads into `headParts` units of consecutive heads, so that every thread gets a
// share. A unit covering all heads reads whole cached rows; the heads are split only when there
// are fewer blocks than threads.
struct TokenUnits
{
    int lowest;
    int blocks;
    int length;
    int headParts;
    int kvHeads;
    int queryParts; // of each key-value head's query rows (with one block of one head a unit)
    int group;      // query rows per key-value head

    std::size_t count() const { return static_cast<std::size_t>(blocks) * headParts * queryParts; }
    int block(std::size_t unit) const { return static_cast<int>(unit / (headParts * queryParts)); }
    int headPart(std::size_t unit) const { return static_cast<int>(unit / queryParts % headParts); }
    int firstHead(std::size_t unit) const { return headPart(unit) * kvHeads / headParts; }
    int endHead(std::size_t unit) const { return (headPart(unit) + 1) * kvHeads / headParts; }
    int firstQuery(std::size_t unit) const { return static_cast<int>(unit % queryParts) * group / queryParts; }
    int endQuery(std::size_t unit) const { return static_cast<int>(unit % queryParts + 1) * group / queryParts; }
    int blockStart(int block) const { return lowest + block * length; }
};

TokenUnits tokenUnits(const StepContext &step, const AttentionGeometry &g)
{
    const int position = step.start;
    const int lowest = g.window > 0 ? std::max(0, position + 1 - g.window) : 0;
    const int span = position + 1 - lowest;
    const int threads = step.pool.size();
    int blocks = std::clamp(span / kRunRows, 1, std::max(1, 2 * threads / g.kvHeads));
    // Too few full blocks for the threads: shorter ones, one per thread, each with every head,
    // rather than units of a share of the heads that read half rows.
    if (blocks < threads && span >= 2 * kRunRows)
        blocks = std::max(blocks, std::min(threads, span / kShortestBlock));
    const int headParts = std::clamp((threads + blocks - 1) / blocks, 1, g.kvHeads);
    // Still fewer units than threads (one block of a head each): the heads' query rows shared out
    // too. Unlike shorter blocks this leaves every sum as it was; the units of a head each read
    // its cached rows.
    const int group = g.heads / g.kvHeads;
    const int queryParts =
        blocks == 1 && headParts == g.kvHeads ? std::clamp(threads / g.kvHeads, 1, group) : 1;
    return {lowest, blocks, (span + blocks - 1) / blocks, headParts, g.kvHeads, queryParts, group};
}

// Cached bytes a unit reads in before a run (keys and values of its heads): half of a core's L2.
constexpr std::size_t kReadInBytes = 256 * 1024;

// Reads heads [firstHead, endHead) of the key and value rows of positions [from, to) into the
// caches, whole rows in address order (readInRow).
void readInRun(const StepContext &step, const AttentionGeometry &g, int from, int to, int firstHead, int endHead)
{
    const int offset = firstHead * g.headDim;
    const int span = (endHead - firstHead) * g.headDim;
    std::uint32_t seen = 0;
    for (int p = from; p < to; ++p)
        readInRow(step.cache.keys(g.layer, p) + offset, span, seen);
    for (int p = from; p < to; ++p)
        readInRow(step.cache.values(g.layer, p) + offset, span, seen);
    keepReads(seen);
}

// The participant whose share of a loop of `chunks` chunks holds `chunk` (ThreadPool::shareOf's
// contiguous shares, found without going through the others).
int shareOwner(std::size_t chunks, int participants, std::size_t chunk)
{
    auto owner = static_cast<int>(chunk * static_cast<std::size_t>(participants) / chunks);
    while (owner > 0 && chunk < ThreadPool::shareOf(chunks, participants, owner).first)
        --owner;
    while (owner + 1 < participants && chunk >= ThreadPool::shareOf(chunks, participants, owner).second)
        ++owner;
    return owner;
}

} // namespace

void readAheadAttention(StepContext &step, const AttentionGeometry &g)
{
    const int participants = step.pool.size();
    if (participants < 2)
        return;
    const TokenUnits units = tokenUnits(step, g);
    const int kvDim = g.kvHeads * g.headDim;
    const std::size_t rowBytes = static_cast<std::size_t>(kvDim) * sizeof(float);
    for (int participant = 0; participant < participants; ++participant) {
        const auto [first, last] = ThreadPool::shareOf(units.count(), participants, participant);
        ReadAheadList list;
        if (first < last) {
            const int from = units.blockStart(units.block(first));
            const int to = std::min(step.start + 1, units.blockStart(units.block(last - 1) + 1));
            // Whole rows: keys, then values, per run of the tile.
            for (int run = from; run < to; run += kRunRows) {
                const int rows = std::min(kRunRows, to - run);
                const float *keys = step.cache.keys(g.layer, run);
                // A ring's rows may wrap around: only rows that lie back to back.
                if (step.cache.keys(g.layer, run + rows - 1) != keys + static_cast<std::size_t>(rows - 1) * kvDim)
                    break;
                list.add(keys, rows * rowBytes);
                list.add(step.cache.values(g.layer, run), rows * rowBytes);
            }
        }
        step.pool.setReadAhead(participant, list.ranges());
    }
}

void prefetchAttentionSlice(const StepContext &step, const AttentionGeometry &g, std::size_t chunk,
                            std::size_t chunks)
{
    const int participants = step.pool.size();
    if (participants < 2 || chunk >= chunks || !step.pool.readAheadEnabled())
        return;
    const int owner = shareOwner(chunks, participants, chunk);
    const std::pair<std::size_t, std::size_t> share = ThreadPool::shareOf(chunks, participants, owner);
    const TokenUnits units = tokenUnits(step, g);
    const auto [firstUnit, lastUnit] = ThreadPool::shareOf(units.count(), participants, owner);
    const auto rowsOf = [&](std::size_t unit) {
        const int begin = units.blockStart(units.block(unit));
        return std::pair{begin, std::max(begin, std::min(step.start + 1, begin + units.length))};
    };
    std::size_t rows = 0;
    for (std::size_t unit = firstUnit; unit < lastUnit; ++unit) {
        const auto [begin, end] = rowsOf(unit);
        rows += static_cast<std::size_t>(end - begin);
    }
    // The first of them only, as many as stay in the thread's L2 beside the products' rows: on
    // few threads a share is far larger, and what is evicted before use is read twice.
    const int unitHeads = (g.kvHeads + units.headParts - 1) / units.headParts;
    const std::size_t spanBytes = static_cast<std::size_t>(unitHeads) * g.headDim * sizeof(float);
    rows = std::min(rows, 2 * ThreadPool::kReadAheadBytes / (2 * spanBytes));
    // This chunk's slice of the owner's (unit, position) rows, each the unit's heads of one key
    // and one value row.
    const std::size_t sliceCount = share.second - share.first;
    const std::size_t sliceBegin = rows * (chunk - share.first) / sliceCount;
    const std::size_t sliceEnd = rows * (chunk - share.first + 1) / sliceCount;
    std::size_t at = 0; // the owner's rows before this unit's
    for (std::size_t unit = firstUnit; unit < lastUnit && at < sliceEnd; ++unit) {
        const auto [begin, end] = rowsOf(unit);
        const std::size_t unitRows = static_cast<std::size_t>(end - begin);
        const std::size_t from = std::max(at, sliceBegin);
        const std::size_t to = std::min(at + unitRows, sliceEnd);
        const std::size_t offset = static_cast<std::size_t>(units.firstHead(unit)) * g.headDim;
        const std::size_t bytes =
            static_cast<std::size_t>(units.endHead(unit) - units.firstHead(unit)) * g.headDim * sizeof(float);
        for (std::size_t row = from; row < to; ++row) {
            const int position = begin + static_cast<int>(row - at);
            const auto *key = reinterpret_cast<const char *>(step.cache.keys(g.layer, position) + offset);
            const auto *value = reinterpret_cast<const char *>(step.cache.values(g.layer, position) + offset);
            for (std::size_t line = 0; line < bytes; line += 64) {
                __builtin_prefetch(key + line, 0, 2);
                __builtin_prefetch(value + line, 0, 2);
            }
        }
        at += unitRows;
    }
}

namespace {

// attendToken's loop; with mergeInLoop false the blocks' merge is left to mergeTokenHead.
// Returns whether there were several blocks.
bool attendTokenBlocks(StepContext &step, const AttentionGeometry &g, const HeadPreparation *prepare,
                       bool mergeInLoop)
{
    ForwardScratch &s = step.scratch;
    const int headDim = g.headDim;
    const int group = g.heads / g.kvHeads;
    const int width = group * headDim;

    // A unit is one block of positions with consecutive key-value heads, each with the query
    // heads that share it (an AttentionTile of one token, so each cached row is read once for
    // all of them). It goes through its block in runs: the run's rows are read in whole, then
    // every head's tile takes them. The token splits its positions into blocks so that every
    // thread gets a share; the last unit of a head to finish merges its blocks' partial softmax
    // sums.
    const int position = step.start;
    const TokenUnits units = tokenUnits(step, g);
    const int blocks = units.blocks;
    if (blocks > 1)
        s.partial.resize(static_cast<std::size_t>(g.kvHeads) * blocks * group * (headDim + PartialRows::kExtra));
    const PartialRows partial{s.partial.data(), blocks, group, headDim};
    std::vector<std::atomic<int>> &unitsLeft = s.blockUnitsLeft;
    if (mergeInLoop && blocks > 1) {
        if (unitsLeft.size() < static_cast<std::size_t>(g.kvHeads))
            unitsLeft = std::vector<std::atomic<int>>(g.kvHeads);
        for (int kv = 0; kv < g.kvHeads; ++kv)
            unitsLeft[kv].store(blocks, std::memory_order_relaxed);
    }

    step.pool.parallelFor(units.count(), 1, [&](std::size_t begin, std::size_t end) {
        thread_local std::vector<AttentionTile> tiles;
        thread_local std::vector<float> queries;
        for (std::size_t unit = begin; unit < end; ++unit) {
            const int firstHead = units.firstHead(unit);
            const int heads = units.endHead(unit) - firstHead;
            const int block = units.block(unit);
            const int blockStart = units.blockStart(block);
            const int blockEnd = blockStart + units.length;
            // The unit's query rows of each of its key-value heads.
            const int firstQuery = units.firstQuery(unit);
            const int rows = units.endQuery(unit) - firstQuery;
            const int unitWidth = rows * headDim;
            if (tiles.size() < static_cast<std::size_t>(heads))
                tiles.resize(heads);
            queries.resize(static_cast<std::size_t>(heads) * unitWidth);
            for (int i = 0; i < heads; ++i) {
                const int kv = firstHead + i;
                tiles[i].reshape(1, rows, headDim);
                float *own = queries.data() + static_cast<std::size_t>(i) * unitWidth;
                const float *q = s.q.data() + static_cast<std::size_t>(kv) * width + firstQuery * headDim;
                std::copy(q, q + unitWidth, own);
                if (prepare) {
                    for (int h = 0; h < rows; ++h)
                        prepareHead(own + h * headDim, prepare->queryNorm, *prepare, headDim);
                }
                tiles[i].begin(step, g, 0, 1, kv, own);
            }
            // Each run's rows are read in whole first, then every head's tile takes them; rows too
            // wide for that leave each head to go through the block on its own.
            const std::size_t runBytes =
                2 * static_cast<std::size_t>(kRunRows) * heads * headDim * sizeof(float);
            if (runBytes <= kReadInBytes) {
                for (int run = blockStart; run < blockEnd; run += kRunRows) {
                    const int runEnd = std::min(run + kRunRows, blockEnd);
                    readInRun(step, g, run, std::min(runEnd, position + 1), firstHead, firstHead + heads);
                    for (int i = 0; i < heads; ++i)
                        tiles[i].attend(step, g, run, runEnd);
                }
            } else {
                for (int i = 0; i < heads; ++i)
                    tiles[i].attend(step, g, blockStart, blockEnd);
            }
            for (int i = 0; i < heads; ++i) {
                const int kv = firstHead + i;
                const AttentionTile &tile = tiles[i];
                for (int row = 0; row < rows; ++row) {
                    const int h = firstQuery + row;
                    const float *out = tile.output(row);
                    if (blocks > 1) {
                        float *part = partial.of(kv, block, h);
                        std::copy(out, out + headDim, part);
                        part[headDim] = tile.max(row);
                        part[headDim + 1] = tile.sum(row);
                    } else {
                        float *mixed = s.mixed.data() + static_cast<std::size_t>(kv) * width + h * headDim;
                        const float inverse = 1.0f / tile.sum(row);
                        for (int c = 0; c < headDim; ++c)
                            mixed[c] = out[c] * inverse;
                    }
                }
                // The other units' partial rows are visible to the one that counts last.
                if (mergeInLoop && blocks > 1 && unitsLeft[kv].fetch_sub(1, std::memory_order_acq_rel) == 1)
                    mergeBlocks(step.kernels, partial, kv, s.mixed.data());
            }
        }
    });
    return blocks > 1;
}

} // namespace

void attendToken(StepContext &step, const AttentionGeometry &g, const HeadPreparation *prepare)
{
    attendTokenBlocks(step, g, prepare, true);
}

int attendTokenUnmerged(StepContext &step, const AttentionGeometry &g, const HeadPreparation *prepare)
{
    return attendTokenBlocks(step, g, prepare, false) ? g.heads : 0;
}

void mergeTokenHead(StepContext &step, const AttentionGeometry &g, int head)
{
    const int group = g.heads / g.kvHeads;
    const PartialRows partial{step.scratch.partial.data(), tokenUnits(step, g).blocks, group, g.headDim};
    mergeBlockHead(step.kernels, partial, head / group, head % group, step.scratch.mixed.data());
}

} // namespace qm::engine
