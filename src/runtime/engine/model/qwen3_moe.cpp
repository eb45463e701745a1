// Qwen3 MoE (Qwen3-30B-A3B, Qwen3-Coder-30B-A3B): Qwen3's attention, and sparse expert
// feed-forward layers (MoeBlock) except where mlp_only_layers / decoder_sparse_step keep one dense.
#include "runtime/engine/engine_error.h"
#include "runtime/engine/model/architectures.h"

namespace qm::engine {

std::unique_ptr<Transformer> buildQwen3Moe(const ModelConfig &config, const TensorStore &store)
{
    if (config.attentionBias)
        throw EngineError("qwen3_moe models with attention_bias are not supported");
    if (!config.experts)
        throw EngineError("qwen3_moe config.json has no \"num_experts\"");
    return std::make_unique<Transformer>(config, store,
                                         TransformerOptions{.attention = {.qkNorm = true}, .sparseExperts = true});
}

} // namespace qm::engine
