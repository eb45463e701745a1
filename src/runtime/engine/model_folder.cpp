#include "runtime/engine/model_folder.h"

#include "runtime/engine/config_fit.h"
#include "runtime/engine/engine_error.h"
#include "runtime/engine/json_file.h"

#include <algorithm>

namespace qm::engine {

namespace fs = std::filesystem;

ModelFolder ModelFolder::open(const fs::path &folder)
{
    std::error_code error;
    const auto status = fs::status(folder, error);
    if (!fs::exists(status))
        throw EngineError("model folder " + folder.string() + " does not exist");
    if (!fs::is_directory(status))
        throw EngineError(folder.string() + " is not a folder");

    ModelFolder result;
    result.m_path = folder;
    const fs::path configPath = folder / "config.json";
    result.m_config = ModelConfig::fromJson(readJsonFile(configPath), configPath.string());
    result.m_endOfSequenceIds = result.m_config.eosTokenIds;
    const fs::path generationPath = folder / "generation_config.json";
    if (fs::exists(generationPath, error)) {
        const auto generation = readJsonFile(generationPath);
        const ConfigReader reader = ConfigReader::top(generation, generationPath.string());
        for (const auto id : readTokenIds(reader, "eos_token_id")) {
            if (std::find(result.m_endOfSequenceIds.begin(), result.m_endOfSequenceIds.end(), id) ==
                result.m_endOfSequenceIds.end())
                result.m_endOfSequenceIds.push_back(id);
        }
    }
    result.m_tensors = std::make_unique<TensorStore>(folder);
    checkConfigFitsWeights(result.m_config, *result.m_tensors);
    return result;
}

} // namespace qm::engine
