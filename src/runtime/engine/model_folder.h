#pragma once

#include "runtime/engine/model_config.h"
#include "runtime/engine/tensor_store.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace qm::engine {

// A model folder opened for loading: its validated config.json, its mapped weights, and the
// end-of-sequence ids it names (config.json and generation_config.json).
class ModelFolder
{
public:
    // Throws EngineError naming what is missing or damaged.
    static ModelFolder open(const std::filesystem::path &folder);

    const std::filesystem::path &path() const { return m_path; }
    const ModelConfig &config() const { return m_config; }
    const TensorStore &tensors() const { return *m_tensors; }
    const std::vector<std::int32_t> &endOfSequenceIds() const { return m_endOfSequenceIds; }

private:
    std::filesystem::path m_path;
    ModelConfig m_config;
    std::unique_ptr<TensorStore> m_tensors;
    std::vector<std::int32_t> m_endOfSequenceIds;
};

} // namespace qm::engine
