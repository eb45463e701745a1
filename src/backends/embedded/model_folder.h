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

// Removes a model folder with everything in it. A model folder that is a symbolic link loses only
// the link: what it points to lies outside the models folder and is never touched. True when
// nothing is left at the path (also when nothing was there).
bool remove(const QString& folder);

} // namespace qm::ModelFolder
