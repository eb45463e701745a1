#include "runtime/text/model_files.h"

#include "runtime/text/text_errors.h"
#include "runtime/json_nesting.h"
#include "runtime/text/tokenizer/json_errors.h"

#include <fstream>
#include <system_error>

namespace qm::runtime {

namespace fs = std::filesystem;

std::optional<std::string> readOptionalModelFile(const fs::path& path, std::size_t maxBytes)
{
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found)
        return std::nullopt;
    if (ec)
        throw ModelFileError("cannot read " + path.string() + ": " + ec.message());
    if (status.type() == fs::file_type::directory)
        throw ModelFileError(path.string() + " is a folder, not a file");
    if (status.type() != fs::file_type::regular)
        throw ModelFileError(path.string() + " is not a regular file");
    const auto size = fs::file_size(path, ec);
    if (ec)
        throw ModelFileError("cannot read " + path.string() + ": " + ec.message());
    if (size > maxBytes)
        throw ModelFileError(path.string() + " is too large (" + std::to_string(size) + " bytes)");

    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ModelFileError("cannot open " + path.string());
    std::string data(static_cast<std::size_t>(size), '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    if (in.gcount() != static_cast<std::streamsize>(data.size()))
        throw ModelFileError("cannot read " + path.string());
    return data;
}

std::string readModelFile(const fs::path& path, std::size_t maxBytes)
{
    auto data = readOptionalModelFile(path, maxBytes);
    if (!data)
        throw ModelFileError(path.string() + " does not exist");
    return std::move(*data);
}

std::optional<nlohmann::ordered_json> readOptionalJsonFile(const fs::path& path, std::size_t maxBytes)
{
    auto data = readOptionalModelFile(path, maxBytes);
    if (!data)
        return std::nullopt;
    try {
        return parseNestingBounded<nlohmann::ordered_json>(*data);
    } catch (const JsonNestingError& e) {
        throw ModelFileError(path.string() + ": not valid JSON: it " + e.what());
    } catch (const nlohmann::json::parse_error& e) {
        throw ModelFileError(path.string() + ": not valid JSON at byte " + std::to_string(e.byte > 0 ? e.byte - 1 : 0) + ": "
                             + tokenizer_json::jsonErrorText(e));
    } catch (const nlohmann::json::exception& e) {
        throw ModelFileError(path.string() + ": not valid JSON: " + tokenizer_json::jsonErrorText(e));
    }
}

} // namespace qm::runtime
