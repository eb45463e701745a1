// Qwen3 (dense): the shared decoder with per-head q/k RMSNorm and an explicit head_dim, no
// attention biases.
#include "runtime/engine/engine_error.h"
#include "runtime/engine/model/architectures.h"

namespace qm::engine {

std::unique_ptr<Transformer> buildQwen3(const ModelConfig &config, const TensorStore &store)
{
    if (config.attentionBias)
        throw EngineError("qwen3 models with attention_bias are not supported");
    return std::make_unique<Transformer>(config, store, TransformerOptions{.attention = {.qkNorm = true}});
}

} // namespace qm::engine
