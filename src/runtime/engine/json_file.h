#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>

namespace qm::engine {

// Reads and parses a small JSON file (config.json, an index). Throws EngineError naming the file
// when it is missing, not a regular file, larger than 64 MiB, or not valid JSON.
nlohmann::ordered_json readJsonFile(const std::filesystem::path &path);

// A parser error's message without its "[json.exception...]" tag and without the "last read"
// excerpt, which would repeat the input's bytes (possibly not UTF-8) into the message.
std::string jsonErrorText(const nlohmann::json::exception &error);

} // namespace qm::engine
