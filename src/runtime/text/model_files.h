#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qm::runtime {

// Reads a whole regular file. Throws ModelFileError for a missing path, a folder, a FIFO or
// device, a file larger than maxBytes, or a read failure.
std::string readModelFile(const std::filesystem::path& path, std::size_t maxBytes);

// Like readModelFile, but a missing file gives nullopt (other problems still throw).
std::optional<std::string> readOptionalModelFile(const std::filesystem::path& path, std::size_t maxBytes);

// Parses a JSON file of a model folder; nullopt when the file does not exist. Throws
// ModelFileError naming the file when it cannot be read or is not valid JSON.
std::optional<nlohmann::ordered_json> readOptionalJsonFile(const std::filesystem::path& path, std::size_t maxBytes);

// A special token entry of tokenizer_config.json: a string or {"content": ...}; nullopt otherwise.
template <typename JsonObject>
std::optional<std::string> specialTokenText(const JsonObject& config, const char* key)
{
    const auto it = config.find(key);
    if (it == config.end())
        return std::nullopt;
    if (it->is_string())
        return it->template get<std::string>();
    if (it->is_object() && it->contains("content") && (*it)["content"].is_string())
        return (*it)["content"].template get<std::string>();
    return std::nullopt;
}

} // namespace qm::runtime
