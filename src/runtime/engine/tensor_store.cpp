/*
 * Gathers the tensors of a model folder into one map by name. The constructor takes the shards of
 * the index if there is one, else the single weights file, else every .safetensors file in the
 * folder, and addFile() maps each and enters its tensors. The map points at views inside the
 * SafetensorsFile objects of m_files; these are held by pointer, so their addresses survive growth
 * of the vector.
 */
#include "runtime/engine/tensor_store.h"

#include "runtime/engine/config_reader.h"
#include "runtime/engine/engine_error.h"
#include "runtime/engine/json_file.h"
#include "runtime/engine/shard_name.h"

#include <algorithm>
#include <set>

namespace qm::engine {

namespace fs = std::filesystem;

namespace {

// A shard name for a message: control characters (a NUL above all) shown as '?'.
std::string printableName(std::string name)
{
    // The cast keeps UTF-8 bytes from 0x80 up, which are negative where char is signed, from
    // counting as control characters.
    std::replace_if(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }, '?');
    return name;
}

} // namespace

TensorStore::TensorStore(const fs::path &folder)
    : m_folder(folder)
{
    const fs::path index = folder / kWeightIndexFileName;
    // With an error code, exists() reports a failure as false rather than throwing, so the folder
    // then counts as having no such file.
    std::error_code error;
    if (fs::exists(index, error)) {
        const auto json = readJsonFile(index);
        const ConfigReader weightMap = ConfigReader::top(json, index.string()).object("weight_map");
        const auto &map = weightMap.json();
        // Many tensors name the same shard; the set opens it once, and in name order.
        std::set<std::string> shards;
        for (const auto &[tensor, file] : map.items()) {
            const auto name = weightMap.requiredString(tensor);
            // Checked before the name is joined to the folder and reaches the file system.
            if (!isShardFileName(name))
                throw EngineError(index.string() + " names shard \"" + printableName(name) + "\" outside the folder");
            shards.insert(name);
        }
        for (const auto &shard : shards) {
            if (!fs::exists(folder / shard, error))
                throw EngineError("missing shard " + shard + " named by " + index.string());
            addFile(folder / shard);
        }
        // Needs all shards open. It checks that listed tensors come from the shard named for them;
        // tensors that a shard holds but the index omits stay in the store.
        for (const auto &[tensor, file] : map.items()) {
            const auto *view = find(tensor);
            if (!view || view->file.filename() != file.get<std::string>())
                throw EngineError("tensor " + tensor + " is not in shard " + file.get<std::string>() +
                                  " as " + index.string() + " says");
        }
        return;
    }
    if (fs::exists(folder / "model.safetensors", error)) {
        addFile(folder / "model.safetensors");
        return;
    }
    std::vector<fs::path> files;
    // If the folder cannot be read, the iteration is empty and the error below is thrown.
    for (const auto &entry : fs::directory_iterator(folder, error)) {
        if (entry.path().extension() == ".safetensors")
            files.push_back(entry.path());
    }
    if (files.empty())
        throw EngineError("no weights in " + folder.string() +
                          ": expected model.safetensors or model.safetensors.index.json");
    // Directory order is unspecified; sorting makes the load order, and the file blamed for a
    // duplicate, repeatable.
    std::sort(files.begin(), files.end());
    for (const auto &file : files)
        addFile(file);
}

void TensorStore::addFile(const fs::path &path)
{
    m_files.push_back(std::make_unique<SafetensorsFile>(path));
    for (const auto &[name, view] : m_files.back()->tensors()) {
        // The first file to bring a name keeps it, and a second one with that name ends loading.
        if (!m_tensors.emplace(name, &view).second)
            throw EngineError("tensor " + name + " is stored twice (again in " + path.string() + ")");
        m_storedBytes += view.bytes;
    }
}

const TensorView *TensorStore::find(const std::string &name) const
{
    const auto it = m_tensors.find(name);
    return it == m_tensors.end() ? nullptr : it->second;
}

const TensorView &TensorStore::require(const std::string &name) const
{
    if (const auto *view = find(name))
        return *view;
    throw EngineError("missing tensor " + name + " in " + m_folder.string());
}

} // namespace qm::engine
