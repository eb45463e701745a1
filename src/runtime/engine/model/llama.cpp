// Llama: the shared decoder without projection biases.
#include "runtime/engine/engine_error.h"
#include "runtime/engine/model/architectures.h"

namespace qm::engine {

std::unique_ptr<Transformer> buildLlama(const ModelConfig &config, const TensorStore &store)
{
    // With attention_bias every attention projection, the output one included, has a bias.
    if (config.attentionBias)
        throw EngineError("llama models with attention_bias are not supported");
    return std::make_unique<Transformer>(config, store, TransformerOptions{});
}

} // namespace qm::engine
