#pragma once

#include "runtime/engine/model/blocks.h"

namespace qm::engine {

// The query rows of a few consecutive tokens with the query heads of one key-value head, and
// their online softmax (running max and sum per row, output rescaled when the max grows). The
// cached rows go through it in runs: each key and value row is read once for all its rows.
class AttentionTile
{
public:
    AttentionTile() = default;
    AttentionTile(int maxTokens, int group, int headDim);
    // Sizes the tile; keeps its buffers when they are large enough (a tile kept per thread).
    void reshape(int maxTokens, int group, int headDim);

    // Takes tokens [firstToken, firstToken + tokens) of scratch.q for key-value head kv, scaled,
    // and clears the running state. `queries`, when given, holds those rows (tokens x group x
    // headDim) in place of scratch.q's.
    void begin(const StepContext &step, const AttentionGeometry &geometry, int firstToken, int tokens, int kv,
               const float *queries = nullptr);
    // Adds cached positions [from, to), each token limited to the ones it sees (causal, window).
    void attend(const StepContext &step, const AttentionGeometry &geometry, int from, int to);

    // Row r = token * group + head: its unnormalised output (headDim floats), max and sum.
    const float *output(int row) const { return m_out.data() + static_cast<std::size_t>(row) * m_headDim; }
    float max(int row) const { return m_maxima[row]; }
    float sum(int row) const { return m_sums[row]; }

private:
    int m_group = 0;
    int m_headDim = 0;
    int m_firstToken = 0;
    int m_tokens = 0;
    int m_kv = 0;
    std::vector<float> m_q; // [rows][headDim]
    std::vector<float> m_out;
    std::vector<float> m_maxima;
    std::vector<float> m_sums;
    std::vector<float> m_scores; // [rows][run]
    std::vector<const float *> m_keys;
    std::vector<const float *> m_values;
};

// attendCached for a prompt step (several tokens): work units of about 96 query rows (consecutive
// tokens x the query heads of one key-value head), each over blocks of 64 cached rows with an
// online softmax, skipping the blocks none of its rows sees; the units dealt to the threads by
// their cost, since later tokens see more positions.
void attendPromptTiles(StepContext &step, const AttentionGeometry &geometry);

} // namespace qm::engine
