#include "runtime/engine/config_fit.h"

#include <string>

namespace qm::engine {

namespace {

// Weights are stored with 4 bits at least: two per byte.
constexpr std::uint64_t kMostWeightsPerByte = 2;

} // namespace

void checkConfigFitsWeights(const ModelConfig &config, const TensorStore &tensors)
{
    const ConfigReader reader = config.textReader();
    if (std::uint64_t(config.layerCount) > tensors.tensorCount())
        reader.fail("num_hidden_layers", std::to_string(config.layerCount) + " layers, but the weights hold only " +
                                             std::to_string(tensors.tensorCount()) + " tensors");
    // Each factor is at most 2^30 and heads × head_dim too, so neither product overflows.
    const std::uint64_t storable = tensors.storedBytes() * kMostWeightsPerByte;
    const auto hidden = std::uint64_t(config.hiddenSize);
    const auto tooLarge = [&](const char *key, const char *what, std::uint64_t weights) {
        if (weights > storable)
            reader.fail(key, std::string(what) + " would need " + std::to_string(weights) +
                                 " weights, more than the weight files hold");
    };
    tooLarge("vocab_size", "the embedding (vocab_size × hidden_size)", std::uint64_t(config.vocabSize) * hidden);
    tooLarge("hidden_size", "a query projection (num_attention_heads × head_dim × hidden_size)",
             std::uint64_t(config.headCount) * std::uint64_t(config.headDim) * hidden);
    // Gemma 4's full-attention layers have heads of their own size.
    const auto globalHeadDim = std::uint64_t(reader.optionalInt("global_head_dim", 0, 0));
    tooLarge("global_head_dim", "a query projection (num_attention_heads × global_head_dim × hidden_size)",
             std::uint64_t(config.headCount) * globalHeadDim * hidden);
}

} // namespace qm::engine
