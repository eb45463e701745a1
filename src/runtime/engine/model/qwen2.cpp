// Qwen2 (Qwen2.5, Qwen2.5-Coder): the shared decoder with biases on the q, k and v projections.
#include "runtime/engine/model/architectures.h"

namespace qm::engine {

std::unique_ptr<Transformer> buildQwen2(const ModelConfig &config, const TensorStore &store)
{
    return std::make_unique<Transformer>(config, store, TransformerOptions{.attention = {.qkvBias = true}});
}

} // namespace qm::engine
