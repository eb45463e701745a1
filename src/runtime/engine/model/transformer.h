#pragma once

#include "runtime/engine/model/blocks.h"
#include "runtime/engine/model/moe_block.h"
#include "runtime/engine/model/rope.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace qm::engine {

// What distinguishes the decoder-only architectures built from the shared blocks.
struct TransformerOptions
{
    AttentionOptions attention;
    bool sparseExperts = false; // the config's sparse layers use MoeBlock
    std::string weightPrefix;   // put before every tensor name ("language_model." for vision-language folders)
};

// The tokens of one forward step, with what may replace their embedding rows and positions.
// Both spans are per token, or empty.
struct ForwardInput
{
    std::span<const std::int32_t> tokens;
    // A row of hidden-size values to use instead of the token's embedding (an image's encoded
    // patch), or nullptr for the token's own.
    std::span<const float *const> embeddingRows;
    // Rotary positions; empty: the text positions start, start + 1, ...
    std::span<const RotaryPosition> positions;
    // Per token, the image it belongs to (-1: none), for models whose attention lets one image's
    // tokens see each other both ways; a step holds each such image whole. Empty: none.
    std::span<const int> imageOfToken;
};

// A decoder-only transformer over mapped weights: embedding, layers of RMSNorm + attention and
// RMSNorm + SwiGLU feed-forward (dense, or sparse experts) with residual connections, final norm, output head (its own or
// the tied embedding). Immutable after construction; forward() may run from several threads on
// separate caches and scratches.
class Transformer
{
public:
    // Throws EngineError naming the first missing or misshapen tensor.
    Transformer(const ModelConfig &config, const TensorStore &store, const TransformerOptions &options);
    virtual ~Transformer() = default;

    const ModelConfig &config() const { return m_config; }
    // Bytes of weights one decoded token reads (every layer, final norm, output head, one embedding row).
    virtual std::size_t weightBytesPerToken() const;
    // A key-value cache shaped for this model's layers, for `capacity` positions.
    virtual KvCache makeCache(int capacity) const;

    // Runs `tokens` at positions [start, start + tokens.size()) and stores their keys and values in
    // `cache` (which must hold start + tokens.size() positions). Writes the logits of the last
    // token, or of every token when allLogits, to logits ([rows][vocab]). Returns false, leaving
    // the logits and those cache rows undefined, when `cancel` is set between two layers.
    bool forward(std::span<const std::int32_t> tokens, int start, KvCache &cache, ForwardScratch &scratch,
                 ThreadPool &pool, bool allLogits, float *logits, const std::atomic<bool> *cancel = nullptr) const;
    // The same with replaced embedding rows and explicit positions; `start` is the cache row.
    virtual bool forward(const ForwardInput &input, int start, KvCache &cache, ForwardScratch &scratch,
                         ThreadPool &pool, bool allLogits, float *logits,
                         const std::atomic<bool> *cancel = nullptr) const;

protected:
    // For architectures with layers of their own: keeps the config, loads nothing.
    explicit Transformer(const ModelConfig &config);
    // Checks a step (EngineError when [start, start + tokens) does not fit the cache or an id is
    // outside the vocabulary), readies the cache for it and sizes the scratch's residual rows.
    void beginStep(std::span<const std::int32_t> tokens, int start, KvCache &cache, ForwardScratch &scratch) const;

private:
    struct Layer
    {
        std::vector<float> inputNorm;
        std::vector<float> postAttentionNorm;
        AttentionBlock attention;
        std::variant<FeedForwardBlock, MoeBlock> feedForward;
    };

    void normalize(const std::vector<float> &weight, ForwardScratch &scratch, ThreadPool &pool, int tokens) const;

    ModelConfig m_config;
    Rope m_rope;
    WeightMatrix m_embedding;
    std::vector<Layer> m_layers;
    std::vector<float> m_finalNorm;
    std::unique_ptr<WeightMatrix> m_head; // empty when tied to m_embedding
};

} // namespace qm::engine
