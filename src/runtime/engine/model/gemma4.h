#pragma once

#include "runtime/engine/model/gemma4_blocks.h"
#include "runtime/engine/model/gemma4_config.h"
#include "runtime/engine/model/transformer.h"

#include <memory>
#include <optional>
#include <vector>

namespace qm::engine {

// The Gemma 4 decoder (gemma4): embedding scaled by sqrt(hidden), layers of sliding-window and
// full attention with their own head geometry and rotary, RMSNorms before and after attention
// and feed-forward, GeGLU, on MoE models the experts beside the dense feed-forward, a scalar per
// layer, and soft-capped logits from the tied embedding.
class Gemma4Transformer final : public Transformer
{
public:
    // Throws EngineError naming the first missing or misshapen tensor or unsupported key.
    Gemma4Transformer(const ModelConfig &config, const TensorStore &store);

    std::size_t weightBytesPerToken() const override;
    KvCache makeCache(int capacity) const override;
    using Transformer::forward;
    // Replaced rows (an image's soft tokens) are taken as they are, without the embedding's
    // scale; with imagesBidirectional, the sliding layers let the tokens of one image (whole in
    // this step) see each other.
    bool forward(const ForwardInput &input, int start, KvCache &cache, ForwardScratch &scratch, ThreadPool &pool,
                 bool allLogits, float *logits, const std::atomic<bool> *cancel = nullptr) const override;

private:
    struct Experts
    {
        Gemma4Router router;
        MoeBlock block;
        std::vector<float> preNorm;       // pre_feedforward_layernorm_2
        std::vector<float> postNorm;      // post_feedforward_layernorm_2
        std::vector<float> postDenseNorm; // post_feedforward_layernorm_1
    };

    struct Layer
    {
        bool full = false;
        std::vector<float> inputNorm;
        std::vector<float> postAttentionNorm;
        std::vector<float> preFeedForwardNorm;
        std::vector<float> postFeedForwardNorm;
        Gemma4Attention attention;
        FeedForwardBlock mlp;
        std::optional<Experts> experts;
        float scalar = 1.0f;
    };

    // The feed-forward of a MoE layer: dense and expert branches summed into scratch.delta.
    void runExperts(const Layer &layer, StepContext &step) const;
    // Per token, one past the last position it sees in the sliding layers; empty: all causal.
    std::vector<int> imageSeenEnds(std::span<const int> imageOfToken, int start) const;
    // out = RMSNorm(in) row by row over the pool (in place when in == out).
    void normalizeRows(ThreadPool &pool, const float *in, const std::vector<float> &weight, float *out,
                       int tokens) const;

    Gemma4Settings m_settings;
    Rope m_slidingRope;
    Rope m_fullRope;
    WeightMatrix m_embedding;
    float m_embeddingScale;
    std::vector<Layer> m_layers;
    std::vector<float> m_finalNorm;
    std::unique_ptr<WeightMatrix> m_head; // empty when tied to m_embedding
};

} // namespace qm::engine
