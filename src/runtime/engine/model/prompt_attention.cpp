#include "runtime/engine/model/prompt_attention.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace qm::engine {

namespace {

constexpr int kRunRows = 64;    // cached rows scored at once

// Cached rows of one head lie a whole position apart, too far for the hardware prefetcher.
void prefetchRow(const float *row, int count)
{
    for (int i = 0; i < count; i += 16)
        __builtin_prefetch(row + i);
}

// Points keys and values at key-value head kv's rows of positions [from, from + n), and starts
// loading the next n positions before `end`, which are used next.
void gatherRows(const StepContext &step, const AttentionGeometry &g, int kv, int from, int n, int end,
                const float **keys, const float **values)
{
    const int offset = kv * g.headDim;
    for (int j = 0; j < n; ++j) {
        keys[j] = step.cache.keys(g.layer, from + j) + offset;
        values[j] = step.cache.values(g.layer, from + j) + offset;
    }
    for (int p = from + n; p < std::min(end, from + 2 * n); ++p) {
        prefetchRow(step.cache.keys(g.layer, p) + offset, g.headDim);
        prefetchRow(step.cache.values(g.layer, p) + offset, g.headDim);
    }
}

int firstSeen(const AttentionGeometry &g, int length)
{
    return g.window > 0 ? std::max(0, length - g.window) : 0;
}

// Turns a row's scores in [first, end) into weights against the row's running max, zeroes the
// rest, and rescales the row's output and sum when the max grows.
void foldScores(const KernelTable &k, float *scores, int n, int first, int end, float *out, int headDim, float &max,
                float &sum)
{
    if (first >= end) {
        std::fill(scores, scores + n, 0.0f);
        return;
    }
    float runMax = max;
    for (int j = first; j < end; ++j)
        runMax = std::max(runMax, scores[j]);
    if (runMax > max && sum > 0.0f) {
        const float factor = std::exp(max - runMax);
        sum *= factor;
        for (int c = 0; c < headDim; ++c)
            out[c] *= factor;
    }
    max = runMax;
    std::fill(scores, scores + first, 0.0f);
    std::fill(scores + end, scores + n, 0.0f);
    sum += k.expShifted(scores + first, end - first, runMax);
}

} // namespace

AttentionTile::AttentionTile(int maxTokens, int group, int headDim)
{
    reshape(maxTokens, group, headDim);
}

void AttentionTile::reshape(int maxTokens, int group, int headDim)
{
    m_group = group;
    m_headDim = headDim;
    m_q.resize(static_cast<std::size_t>(maxTokens) * group * headDim);
    m_out.resize(m_q.size());
    m_maxima.resize(static_cast<std::size_t>(maxTokens) * group);
    m_sums.resize(m_maxima.size());
    m_scores.resize(m_maxima.size() * kRunRows);
    m_keys.resize(kRunRows);
    m_values.resize(kRunRows);
}

void AttentionTile::begin(const StepContext &step, const AttentionGeometry &g, int firstToken, int tokens, int kv,
                          const float *queries)
{
    m_firstToken = firstToken;
    m_tokens = tokens;
    m_kv = kv;
    const int width = m_group * m_headDim;
    for (int t = 0; t < tokens; ++t) {
        const float *q = queries ? queries + static_cast<std::size_t>(t) * width
                                 : step.scratch.q.data() + static_cast<std::size_t>(firstToken + t) * g.heads * m_headDim +
                                       static_cast<std::size_t>(kv) * width;
        float *row = m_q.data() + static_cast<std::size_t>(t) * width;
        for (int i = 0; i < width; ++i)
            row[i] = q[i] * g.scale;
    }
    std::fill(m_out.begin(), m_out.begin() + static_cast<std::size_t>(tokens) * width, 0.0f);
    std::fill(m_maxima.begin(), m_maxima.end(), -INFINITY);
    std::fill(m_sums.begin(), m_sums.end(), 0.0f);
}

void AttentionTile::attend(const StepContext &step, const AttentionGeometry &g, int from, int to)
{
    const KernelTable &k = step.kernels;
    const int m = m_tokens * m_group;
    // Token t sees positions [firstSeen(position + 1), position + 1).
    const int position = step.start + m_firstToken;
    const int lowest = std::max(from, firstSeen(g, position + 1));
    int seenByTile = position + m_tokens;
    for (int t = 0; g.seenEnd && t < m_tokens; ++t)
        seenByTile = std::max(seenByTile, g.seenEnd[m_firstToken + t]);
    const int highest = std::min(to, seenByTile);
    for (int runStart = lowest; runStart < highest; runStart += kRunRows) {
        const int n = std::min(kRunRows, highest - runStart);
        gatherRows(step, g, m_kv, runStart, n, highest, m_keys.data(), m_values.data());
        k.scoreRows(m_q.data(), m, m_keys.data(), n, m_headDim, m_scores.data());
        for (int t = 0; t < m_tokens; ++t) {
            const int length = position + t + 1;
            const int end = g.seenEnd ? std::max(length, g.seenEnd[m_firstToken + t]) : length;
            const int first = std::clamp(firstSeen(g, length) - runStart, 0, n);
            const int last = std::clamp(end - runStart, 0, n);
            for (int h = 0; h < m_group; ++h) {
                const int i = t * m_group + h;
                foldScores(k, m_scores.data() + static_cast<std::size_t>(i) * n, n, first, last,
                           m_out.data() + static_cast<std::size_t>(i) * m_headDim, m_headDim, m_maxima[i], m_sums[i]);
            }
        }
        k.accumulateRows(m_scores.data(), m, m_values.data(), n, m_headDim, m_out.data());
    }
}

namespace {

constexpr int kTileRows = 96;  // query rows of a prompt unit (tokens x query heads of one kv head)
constexpr int kKeyBlock = 64;  // cached rows of one block

// One prompt work unit: consecutive tokens with the query heads of one key-value head, its query
// rows as the columns of each buffer (kernel table: tileScores, tileSoftmax, tileAccumulate), and
// the positions each row sees. Kept per thread; buffers only grow.
class PromptTile
{
public:
    void run(const StepContext &step, const AttentionGeometry &g, int firstToken, int tokens, int kv);

private:
    void begin(const StepContext &step, const AttentionGeometry &g, int firstToken, int tokens, int kv);
    // Scores of rows outside what they see become -infinity.
    void mask(int from, int n);
    void finish(const StepContext &step, const AttentionGeometry &g, int firstToken, int tokens, int kv) const;

    int m_rows = 0;   // real rows: tokens x group
    int m_padded = 0; // rows rounded up to 8; the extra ones copy the last real row's range
    std::vector<float> m_qT;     // [headDim][padded], scaled
    std::vector<float> m_scores; // [kKeyBlock][padded]
    std::vector<float> m_outT;   // [headDim][padded]
    std::vector<float> m_max;
    std::vector<float> m_sum;
    std::vector<float> m_factor;
    std::vector<int> m_first; // per row: the first position it sees
    std::vector<int> m_end;   // per row: one past the last
    const float *m_keys[kKeyBlock] = {};
    const float *m_values[kKeyBlock] = {};
};

void PromptTile::begin(const StepContext &step, const AttentionGeometry &g, int firstToken, int tokens, int kv)
{
    const int headDim = g.headDim;
    const int group = g.heads / g.kvHeads;
    m_rows = tokens * group;
    m_padded = (m_rows + 7) / 8 * 8;
    const std::size_t size = static_cast<std::size_t>(headDim) * m_padded;
    m_qT.assign(size, 0.0f);
    m_outT.assign(size, 0.0f);
    m_scores.resize(static_cast<std::size_t>(kKeyBlock) * m_padded);
    m_max.assign(m_padded, -INFINITY);
    m_sum.assign(m_padded, 0.0f);
    m_factor.resize(m_padded);
    m_first.resize(m_padded);
    m_end.resize(m_padded);
    for (int i = 0; i < m_padded; ++i) {
        const int row = std::min(i, m_rows - 1);
        const int t = firstToken + row / group;
        const int length = step.start + t + 1;
        m_first[i] = firstSeen(g, length);
        m_end[i] = g.seenEnd ? std::max(length, g.seenEnd[t]) : length;
        if (i != row)
            continue;
        const float *q = step.scratch.q.data() + static_cast<std::size_t>(t) * g.heads * headDim +
                         static_cast<std::size_t>(kv * group + row % group) * headDim;
        for (int c = 0; c < headDim; ++c)
            m_qT[static_cast<std::size_t>(c) * m_padded + i] = q[c] * g.scale;
    }
}

void PromptTile::mask(int from, int n)
{
    for (int j = 0; j < n; ++j) {
        float *scores = m_scores.data() + static_cast<std::size_t>(j) * m_padded;
        const int position = from + j;
        for (int i = 0; i < m_padded; ++i)
            if (position < m_first[i] || position >= m_end[i])
                scores[i] = -INFINITY;
    }
}

void PromptTile::run(const StepContext &step, const AttentionGeometry &g, int firstToken, int tokens, int kv)
{
    const KernelTable &k = step.kernels;
    begin(step, g, firstToken, tokens, kv);
    const int lowest = *std::min_element(m_first.begin(), m_first.end());
    const int highest = *std::max_element(m_end.begin(), m_end.end());
    // Blocks inside every row's range need no mask.
    const int allSeeFrom = *std::max_element(m_first.begin(), m_first.end());
    const int allSeeTo = *std::min_element(m_end.begin(), m_end.end());
    for (int from = lowest; from < highest; from += kKeyBlock) {
        const int n = std::min(kKeyBlock, highest - from);
        gatherRows(step, g, kv, from, n, highest, m_keys, m_values);
        k.tileScores(m_qT.data(), m_padded, m_keys, n, g.headDim, m_scores.data());
        if (from < allSeeFrom || from + n > allSeeTo)
            mask(from, n);
        k.tileSoftmax(m_scores.data(), m_padded, n, m_max.data(), m_sum.data(), m_factor.data());
        k.tileAccumulate(m_scores.data(), m_padded, m_values, n, g.headDim, m_factor.data(), m_outT.data());
    }
    finish(step, g, firstToken, tokens, kv);
}

void PromptTile::finish(const StepContext &step, const AttentionGeometry &g, int firstToken, int tokens, int kv) const
{
    const int headDim = g.headDim;
    const int group = g.heads / g.kvHeads;
    for (int i = 0; i < tokens * group; ++i) {
        float *mixed = step.scratch.mixed.data() + static_cast<std::size_t>(firstToken + i / group) * g.heads * headDim +
                       static_cast<std::size_t>(kv * group + i % group) * headDim;
        const float inverse = 1.0f / m_sum[i];
        for (int c = 0; c < headDim; ++c)
            mixed[c] = m_outT[static_cast<std::size_t>(c) * m_padded + i] * inverse;
    }
}

struct PromptUnit
{
    int firstToken;
    int tokens;
    int kv;
    std::int64_t cost; // query rows x positions seen, about
};

// The units dealt to the pool's contiguous shares (participant p runs items [ceil(count p / P),
// ceil(count (p + 1) / P))) so that each share holds about the same cost, largest first within a
// share: the threads that finish early take the others' largest units left.
std::vector<PromptUnit> dealToShares(std::vector<PromptUnit> units, int participants)
{
    std::stable_sort(units.begin(), units.end(),
                     [](const PromptUnit &a, const PromptUnit &b) { return a.cost > b.cost; });
    const std::size_t count = units.size();
    const std::size_t shares = std::max(1, participants);
    std::vector<std::vector<PromptUnit>> dealt(shares);
    std::vector<std::int64_t> load(shares, 0);
    for (const PromptUnit &unit : units) {
        // The share with the least cost that still has room.
        std::size_t best = shares;
        for (std::size_t p = 0; p < shares; ++p) {
            const std::size_t room = (count * (p + 1) + shares - 1) / shares - (count * p + shares - 1) / shares;
            if (dealt[p].size() < room && (best == shares || load[p] < load[best]))
                best = p;
        }
        dealt[best].push_back(unit);
        load[best] += unit.cost;
    }
    std::vector<PromptUnit> ordered;
    ordered.reserve(count);
    for (const auto &share : dealt)
        ordered.insert(ordered.end(), share.begin(), share.end());
    return ordered;
}

} // namespace

void attendPromptTiles(StepContext &step, const AttentionGeometry &g)
{
    const int tokens = step.tokens;
    const int group = g.heads / g.kvHeads;
    const int tileTokens = std::max(1, kTileRows / group);
    std::vector<PromptUnit> units;
    for (int t0 = 0; t0 < tokens; t0 += tileTokens) {
        const int count = std::min(tileTokens, tokens - t0);
        const int last = step.start + t0 + count;
        const int seen = g.window > 0 ? std::min(last, g.window + count) : last;
        for (int kv = 0; kv < g.kvHeads; ++kv)
            units.push_back({t0, count, kv, static_cast<std::int64_t>(count) * group * seen});
    }
    const std::vector<PromptUnit> ordered = dealToShares(std::move(units), step.pool.size());
    step.pool.parallelFor(ordered.size(), 1, [&](std::size_t begin, std::size_t end) {
        thread_local PromptTile tile;
        for (std::size_t i = begin; i < end; ++i)
            tile.run(step, g, ordered[i].firstToken, ordered[i].tokens, ordered[i].kv);
    });
}

} // namespace qm::engine
