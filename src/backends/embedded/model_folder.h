#pragma once

#include "runtime/engine/shard_name.h"

#include <QString>

namespace qm::ModelFolder {

// The name of the index that lists the shards of a multi-file model.
inline constexpr const char* kWeightIndexName = engine::kWeightIndexFileName;

// Whether a model folder holds its weights: a file whose name ends in ".safetensors" lies directly
// in it, and, when the folder has a weight index, every file its "weight_map" names is there too,
// each a shard name the loader accepts (engine::isShardFileName; a damaged or unreadable index means no). False when the folder cannot be listed.
bool holdsWeights(const QString& folder);

} // namespace qm::ModelFolder
