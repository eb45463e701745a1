#pragma once

#include "runtime/engine/model_config.h"
#include "runtime/engine/tensor_store.h"

namespace qm::engine {

// Refuses config.json sizes that the folder's weights cannot hold, before anything is built from
// them: more layers than tensors, or an embedding or a layer's query projection with more weights
// than the files store at the narrowest supported width (4 bits). A config that claims a billion
// layers or a hidden size of 2^30 would otherwise size tables and lists by it (gigabytes) before
// the first shape check fails. Throws EngineError "<file>: <key path>: <what>".
void checkConfigFitsWeights(const ModelConfig &config, const TensorStore &tensors);

} // namespace qm::engine
