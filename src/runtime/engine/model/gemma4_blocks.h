#pragma once

#include "runtime/engine/model/blocks.h"
#include "runtime/engine/model/gemma4_config.h"

#include <optional>
#include <string>
#include <vector>

namespace qm::engine {

// Gemma 4 self-attention: q/k RMSNorm with weights, v RMSNorm without, rotary after the norms,
// score scale 1, the layer type's head geometry, and for sliding layers only the last `window`
// positions. With valuesFromKeys there is no v_proj: the values are the raw k_proj output.
// Reads scratch.normed, writes scratch.delta; new keys and values go to the cache (a ring for
// sliding layers).
class Gemma4Attention
{
public:
    // prefix: "language_model.model.layers.N.self_attn".
    Gemma4Attention(const TensorStore &store, const ModelConfig &config, const std::string &prefix, int layer,
                    const Gemma4AttentionShape &shape);

    // cos, sin: this layer type's rotary angles, [tokens][headDim / 2]; seenEnd: see
    // AttentionGeometry (nullptr: causal).
    void run(StepContext &step, const float *cos, const float *sin, const int *seenEnd = nullptr) const;
    std::size_t byteSize() const;

private:
    int m_layer;
    int m_heads;
    int m_kvHeads;
    int m_headDim;
    int m_window;
    float m_normEps;
    WeightMatrix m_q;
    WeightMatrix m_k;
    std::optional<WeightMatrix> m_v;
    WeightMatrix m_o;
    std::vector<float> m_qNorm;
    std::vector<float> m_kNorm;
    std::vector<float> m_unit; // v_norm has no weight
};

// Gemma 4's expert router: logits = proj(rmsnorm(x) * scale / sqrt(hidden)) over the residual
// stream itself, the top k logits (equal ones: the lower index first), softmax over those k, each
// weight times per_expert_scale of its expert. Writes scratch.experts.choices; uses
// scratch.normed as its input buffer.
class Gemma4Router
{
public:
    // prefix: "language_model.model.layers.N.router".
    Gemma4Router(const TensorStore &store, const ModelConfig &config, const std::string &prefix, int experts,
                 int topK);

    void run(StepContext &step) const;
    std::size_t byteSize() const;

private:
    int m_experts;
    int m_topK;
    float m_normEps;
    WeightMatrix m_proj;
    std::vector<float> m_inputScale; // scale / sqrt(hidden)
    std::vector<float> m_expertScale;
};

} // namespace qm::engine
