/*
 * Finds test data under the directory compiled in as QM_TEST_DATA_DIR and reads it as raw bytes or
 * as JSON with its key order kept.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace qm::test {

inline std::filesystem::path dataPath(const std::string& relative)
{
    return std::filesystem::path(QM_TEST_DATA_DIR) / relative;
}

inline std::string readDataFile(const std::string& relative)
{
    // A file that cannot be opened reads as an empty string, which readDataJson then rejects with
    // a parse exception.
    std::ifstream in(dataPath(relative), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline nlohmann::ordered_json readDataJson(const std::string& relative)
{
    return nlohmann::ordered_json::parse(readDataFile(relative));
}

// Bytes from a hex string ("41c3" -> "A\xC3").
inline std::string fromHex(const std::string& hex)
{
    std::string out;
    // Takes two digits at a time; a lone last digit is ignored.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

} // namespace qm::test
