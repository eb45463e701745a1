#pragma once

#include "runtime/engine/model/blocks.h"

#include <optional>
#include <vector>

namespace qm::engine {

// The sparse mixture-of-experts feed-forward: a router (a linear layer with one output per
// expert) picks the top-k SwiGLU experts of each token (routeTokens), and their outputs, weighted,
// are summed. Expert weights are stacked per projection ("switch_mlp.gate_proj" holds every
// expert's gate) and stay in the mapped files: a step reads only the experts its tokens chose.
// Reads scratch.normed, writes scratch.delta.
// Where a MoE layer's tensors live and how its experts activate. The defaults are the qwen3_moe
// layout ("mlp.gate", "mlp.switch_mlp.*", SwiGLU); an empty router path leaves routing to the caller.
struct MoeOptions
{
    std::string router = ".gate";         // appended to the prefix
    std::string experts = ".switch_mlp";  // appended to the prefix
    GatedActivation activation = GatedActivation::Silu;
};

class MoeBlock
{
public:
    // prefix: "model.layers.N.mlp".
    MoeBlock(const TensorStore &store, const ModelConfig &config, const std::string &prefix,
             const MoeOptions &options = {});

    void run(StepContext &step) const;
    // The experts of the choices already in scratch.experts.choices (tokens * topK), on
    // scratch.normed; writes scratch.delta.
    void runExperts(StepContext &step) const;
    // Bytes of weights one token reads: the router and topK experts.
    std::size_t bytesPerToken() const;
    // Every expert's gate and down weights (per expert).
    const std::vector<WeightMatrix> &gateExperts() const { return m_gate; }
    const std::vector<WeightMatrix> &downExperts() const { return m_down; }

    // The stages of runExperts, in order (one by one for timing them).
    // Groups the step's (token, choice) pairs by expert: fills the scratch's slots and rows.
    void group(StepContext &step) const;
    // Every slot's gate and up products and silu(gate) * up, as one pool loop.
    void runGateUp(StepContext &step) const;
    // Every slot's down product, as one pool loop.
    void runDown(StepContext &step) const;
    // delta[t] = sum over t's choices of weight * that expert's output row.
    void combine(StepContext &step) const;

private:
    // Whether the gate/up loop quantizes down's input (int8 inputs to quantized down weights).
    bool downInputFromGateUp(const StepContext &step) const;

    int m_experts;
    int m_topK;
    int m_intermediate;
    bool m_normalize;
    int m_hidden;
    GatedActivation m_activation;
    std::optional<WeightMatrix> m_router;
    std::vector<WeightMatrix> m_gate; // per expert
    std::vector<WeightMatrix> m_up;
    std::vector<WeightMatrix> m_down;
};

} // namespace qm::engine
