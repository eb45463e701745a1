#pragma once

#include "runtime/engine/safetensors.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qm::engine {

// Every tensor of a model folder: model.safetensors, or the shards that
// model.safetensors.index.json names (any *.safetensors files when neither exists).
// Files stay memory-mapped while the store lives; views point into them.
class TensorStore
{
public:
    // Throws EngineError naming the missing or damaged file.
    explicit TensorStore(const std::filesystem::path &folder);

    // The tensor, or nullptr when the folder has none of that name.
    const TensorView *find(const std::string &name) const;
    // The tensor; throws EngineError naming it and the folder when absent.
    const TensorView &require(const std::string &name) const;

    std::size_t tensorCount() const { return m_tensors.size(); }
    // The bytes of every tensor's data together.
    std::uint64_t storedBytes() const { return m_storedBytes; }
    const std::filesystem::path &folder() const { return m_folder; }

private:
    void addFile(const std::filesystem::path &path);

    std::filesystem::path m_folder;
    std::vector<std::unique_ptr<SafetensorsFile>> m_files;
    std::map<std::string, const TensorView *> m_tensors;
    std::uint64_t m_storedBytes = 0;
};

} // namespace qm::engine
