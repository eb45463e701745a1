#pragma once

#include <QString>

namespace qm::ModelFolder {

// The name of the index that lists the shards of a multi-file model.
inline constexpr char kWeightIndexName[] = "model.safetensors.index.json";

// Whether a model folder holds its weights: a file whose name ends in ".safetensors" lies directly
// in it, and, when the folder has a weight index, every file its "weight_map" names is there too
// (a damaged or unreadable index means no). False when the folder cannot be listed.
bool holdsWeights(const QString& folder);

} // namespace qm::ModelFolder
