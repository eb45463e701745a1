#include "runtime/engine/json_file.h"

#include "runtime/engine/engine_error.h"
#include "runtime/json_nesting.h"

#include <fstream>
#include <sstream>

namespace qm::engine {

namespace fs = std::filesystem;

std::string jsonErrorText(const nlohmann::json::exception &error)
{
    std::string message = error.what();
    if (message.starts_with("[json.exception.")) {
        const auto end = message.find("] ");
        if (end != std::string::npos)
            message.erase(0, end + 2);
    }
    const auto excerpt = message.find("; last read:");
    if (excerpt != std::string::npos)
        message.erase(excerpt);
    return message;
}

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
    if (text.view().find_first_not_of(" \t\r\n") == std::string_view::npos)
        throw EngineError(path.string() + " is empty");
    try {
        return runtime::parseNestingBounded<nlohmann::ordered_json>(text.view());
    } catch (const runtime::JsonNestingError &e) {
        throw EngineError(path.string() + " is not valid JSON: it " + e.what());
    } catch (const nlohmann::json::exception &e) {
        throw EngineError(path.string() + " is not valid JSON: " + jsonErrorText(e));
    }
}

} // namespace qm::engine
