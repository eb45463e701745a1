#pragma once

#include "runtime/engine/model/transformer.h"
#include "runtime/engine/model_folder.h"
#include "runtime/engine/thread_pool.h"

#include <filesystem>
#include <memory>

namespace qm::engine {

// A model folder loaded once and kept: mapped weights, the built model, and the thread pool its
// products run on. Immutable and shared (std::shared_ptr<const LoadedModel>) by every Generator
// opened on it; the weights stay mapped until the last one lets go.
class LoadedModel
{
public:
    struct Options
    {
        std::shared_ptr<ThreadPool> pool; // empty: ThreadPool::shared(), one thread per core
        // Inputs of the quantized products: int8 (fast) or float32 (the reference).
        ActivationPrecision precision = ActivationPrecision::Int8;
    };

    // Throws EngineError naming what is missing, damaged or unsupported.
    static std::shared_ptr<const LoadedModel> load(const std::filesystem::path &folder, Options options);
    static std::shared_ptr<const LoadedModel> load(const std::filesystem::path &folder)
    {
        return load(folder, Options{});
    }

    const ModelFolder &folder() const { return m_folder; }
    const ModelConfig &config() const { return m_folder.config(); }
    // End-of-sequence ids the folder names (config.json, generation_config.json).
    const std::vector<std::int32_t> &endOfSequenceIds() const { return m_folder.endOfSequenceIds(); }
    const Transformer &transformer() const { return *m_transformer; }
    // Thread-safe: the pool serialises concurrent loops.
    ThreadPool &pool() const { return *m_pool; }
    ActivationPrecision precision() const { return m_precision; }

private:
    LoadedModel(ModelFolder folder, std::shared_ptr<ThreadPool> pool, ActivationPrecision precision);

    ModelFolder m_folder;
    std::shared_ptr<ThreadPool> m_pool;
    ActivationPrecision m_precision;
    std::unique_ptr<Transformer> m_transformer;
};

} // namespace qm::engine
