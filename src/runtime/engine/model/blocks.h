#pragma once

#include "runtime/engine/model/kv_cache.h"
#include "runtime/engine/model/projection.h"
#include "runtime/engine/model/weight_matrix.h"

#include <string>
#include <vector>

namespace qm::engine {

// Scratch memory of one forward pass; reused between calls, grows with the token count.
struct ForwardScratch
{
    std::vector<float> x;       // residual stream [tokens][hidden]
    std::vector<float> normed;  // [tokens][hidden]
    std::vector<float> q;       // [tokens][heads * headDim]
    std::vector<float> mixed;   // attention output [tokens][heads * headDim]
    std::vector<float> partial; // attention over position blocks: per unit and head max, sum, output
    std::vector<float> gate;    // [tokens][intermediate]
    std::vector<float> up;      // [tokens][intermediate]
    std::vector<float> delta;   // block output added to x [tokens][hidden]
    std::vector<float> cos;     // rotary angles [tokens][headDim / 2]
    std::vector<float> sin;
    Projector projector;
};

// Everything a block needs to run one step over `tokens` new positions starting at `start`.
struct StepContext
{
    ThreadPool &pool;
    const KernelTable &kernels;
    ForwardScratch &scratch;
    KvCache &cache;
    int tokens;
    int start;
};

// Grouped-query self-attention with rotary positions, optional q/k/v biases, and the key-value
// cache: reads scratch.normed, writes scratch.delta.
class AttentionBlock
{
public:
    // prefix: "model.layers.N.self_attn"; biases: load and add q/k/v biases.
    AttentionBlock(const TensorStore &store, const ModelConfig &config, const std::string &prefix, int layer,
                   bool biases);

    void run(StepContext &step) const;
    std::size_t byteSize() const;

private:
    // scratch.mixed = softmax(q k^T / sqrt(d)) v over the cached positions, causal.
    void attend(StepContext &step) const;

    int m_layer;
    int m_heads;
    int m_kvHeads;
    int m_headDim;
    WeightMatrix m_q;
    WeightMatrix m_k;
    WeightMatrix m_v;
    WeightMatrix m_o;
    std::vector<float> m_qBias;
    std::vector<float> m_kBias;
    std::vector<float> m_vBias;
};

// SwiGLU feed-forward: down(silu(gate(x)) * up(x)); reads scratch.normed, writes scratch.delta.
class FeedForwardBlock
{
public:
    // prefix: "model.layers.N.mlp".
    FeedForwardBlock(const TensorStore &store, const ModelConfig &config, const std::string &prefix);

    void run(StepContext &step) const;
    std::size_t byteSize() const;

private:
    int m_intermediate;
    WeightMatrix m_gate;
    WeightMatrix m_up;
    WeightMatrix m_down;
};

// A linear layer of the model, loaded with the config's quantization for its path.
WeightMatrix loadLinear(const TensorStore &store, const ModelConfig &config, const std::string &prefix, int rows,
                        int cols);

} // namespace qm::engine
