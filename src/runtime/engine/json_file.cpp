#include "runtime/engine/json_file.h"

#include "runtime/engine/engine_error.h"

#include <fstream>
#include <sstream>

namespace qm::engine {

namespace fs = std::filesystem;

nlohmann::ordered_json readJsonFile(const fs::path &path)
{
    std::error_code error;
    const auto status = fs::status(path, error);
    if (!fs::exists(status))
        throw EngineError("missing " + path.string());
    if (!fs::is_regular_file(status))
        throw EngineError(path.string() + " is not a regular file");
    if (fs::file_size(path, error) > (64u << 20))
        throw EngineError(path.string() + " is too large");
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in)
        throw EngineError("cannot read " + path.string());
    try {
        return nlohmann::ordered_json::parse(text.str());
    } catch (const nlohmann::json::exception &e) {
        throw EngineError(path.string() + " is not valid JSON: " + e.what());
    }
}

} // namespace qm::engine
