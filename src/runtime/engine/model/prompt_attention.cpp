#include "runtime/engine/model/prompt_attention.h"

#include <algorithm>
#include <cmath>

namespace qm::engine {

namespace {

constexpr int kTileTokens = 16; // consecutive tokens of one prompt work unit
constexpr int kRunRows = 64;    // cached rows scored at once

// Cached rows of one head lie a whole position apart, too far for the hardware prefetcher.
void prefetchRow(const float *row, int count)
{
    for (int i = 0; i < count; i += 16)
        __builtin_prefetch(row + i);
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
    const int kvOffset = m_kv * m_headDim;
    // Token t sees positions [firstSeen(position + 1), position + 1).
    const int position = step.start + m_firstToken;
    const int lowest = std::max(from, firstSeen(g, position + 1));
    int seenByTile = position + m_tokens;
    for (int t = 0; g.seenEnd && t < m_tokens; ++t)
        seenByTile = std::max(seenByTile, g.seenEnd[m_firstToken + t]);
    const int highest = std::min(to, seenByTile);
    for (int runStart = lowest; runStart < highest; runStart += kRunRows) {
        const int n = std::min(kRunRows, highest - runStart);
        for (int j = 0; j < n; ++j) {
            m_keys[j] = step.cache.keys(g.layer, runStart + j) + kvOffset;
            m_values[j] = step.cache.values(g.layer, runStart + j) + kvOffset;
        }
        // The next run's rows are on their way while this one is used.
        for (int p = runStart + n; p < std::min(highest, runStart + n + kRunRows); ++p) {
            prefetchRow(step.cache.keys(g.layer, p) + kvOffset, m_headDim);
            prefetchRow(step.cache.values(g.layer, p) + kvOffset, m_headDim);
        }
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

void attendPromptTiles(StepContext &step, const AttentionGeometry &g)
{
    const int tokens = step.tokens;
    const int headDim = g.headDim;
    const int qDim = g.heads * headDim;
    const int group = g.heads / g.kvHeads;

    // Later tiles see more positions: they go first so that the short ones fill the gaps.
    const int tiles = (tokens + kTileTokens - 1) / kTileTokens;
    const std::size_t units = static_cast<std::size_t>(tiles) * g.kvHeads;
    step.pool.parallelFor(units, 1, [&](std::size_t begin, std::size_t end) {
        AttentionTile tile(kTileTokens, group, headDim);
        for (std::size_t unit = begin; unit < end; ++unit) {
            const int t0 = (tiles - 1 - static_cast<int>(unit / g.kvHeads)) * kTileTokens;
            const int kv = static_cast<int>(unit % g.kvHeads);
            const int count = std::min(kTileTokens, tokens - t0);
            tile.begin(step, g, t0, count, kv);
            tile.attend(step, g, 0, step.start + tokens);
            for (int i = 0; i < count * group; ++i) {
                const float *out = tile.output(i);
                float *mixed = step.scratch.mixed.data() + static_cast<std::size_t>(t0 + i / group) * qDim +
                               (kv * group + i % group) * headDim;
                const float inverse = 1.0f / tile.sum(i);
                for (int c = 0; c < headDim; ++c)
                    mixed[c] = out[c] * inverse;
            }
        }
    });
}

} // namespace qm::engine
