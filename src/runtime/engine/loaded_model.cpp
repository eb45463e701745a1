/*
 * Opens a model folder and builds its transformer into one shared, read-only object.
 */
#include "runtime/engine/loaded_model.h"

#include "runtime/engine/model/architectures.h"

namespace qm::engine {

// The transformer is built from the member m_folder, declared before it, because the parameter has
// already been moved from.
LoadedModel::LoadedModel(ModelFolder folder, std::shared_ptr<ThreadPool> pool, ActivationPrecision precision)
    : m_folder(std::move(folder))
    , m_pool(std::move(pool))
    , m_precision(precision)
    , m_transformer(buildModel(m_folder.config(), m_folder.tensors()))
{
}

std::shared_ptr<const LoadedModel> LoadedModel::load(const std::filesystem::path &folder, Options options)
{
    auto pool = options.pool ? std::move(options.pool) : ThreadPool::shared();
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<const LoadedModel>(new LoadedModel(ModelFolder::open(folder), std::move(pool), options.precision));
}

} // namespace qm::engine
