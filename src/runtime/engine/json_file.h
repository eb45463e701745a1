#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>

namespace qm::engine {

// Reads and parses a small JSON file (config.json, an index). Throws EngineError naming the file
// when it is missing, not a regular file, larger than 64 MiB, or not valid JSON.
nlohmann::ordered_json readJsonFile(const std::filesystem::path &path);

} // namespace qm::engine
