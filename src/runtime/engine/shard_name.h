#pragma once

#include <string_view>

namespace qm::engine {

// The index that lists the shards of a multi-file model.
inline constexpr char kWeightIndexFileName[] = "model.safetensors.index.json";

// Whether a weight index may name this shard: a plain file name inside the model folder itself,
// so not empty, not "." or "..", and without '/', '\' or NUL (which would cut the name short).
// The loader and the download's completeness check both follow this one rule.
bool isShardFileName(std::string_view name);

} // namespace qm::engine
