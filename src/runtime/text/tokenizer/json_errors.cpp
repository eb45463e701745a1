#include "runtime/text/tokenizer/json_errors.h"

#include "runtime/text/utf8_text.h"

#include <algorithm>

namespace qm::runtime::tokenizer_json {

namespace {

constexpr std::size_t kShownNameBytes = 48;

bool isPlainKey(std::string_view key)
{
    return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

} // namespace

std::string describe(const nlohmann::json& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return "true or false";
    case nlohmann::json::value_t::string:
        return "a string";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
        return "an integer";
    case nlohmann::json::value_t::number_float:
        return "a number";
    case nlohmann::json::value_t::object:
        return "an object";
    case nlohmann::json::value_t::array:
        return "a list";
    default:
        return "a value of another kind";
    }
}

std::string expected(const std::string& expected, const nlohmann::json& got)
{
    return "expected " + expected + ", got " + describe(got);
}

std::string quoted(std::string_view name)
{
    std::string shown = "\"";
    std::size_t pos = 0;
    while (pos < name.size()) {
        if (shown.size() - 1 >= kShownNameBytes) {
            shown += "\xE2\x80\xA6"; // …
            break;
        }
        const utf8::Step step = utf8::decodeAt(name, pos);
        if (step.status != utf8::Status::Valid || step.codePoint < 0x20 || step.codePoint == 0x7F)
            shown += '?';
        else
            shown.append(name.substr(pos, step.length));
        pos += step.length;
    }
    return shown + "\"";
}

std::string member(const std::string& parent, std::string_view key)
{
    const std::string name = isPlainKey(key) ? std::string(key) : quoted(key);
    return parent.empty() ? name : parent + "." + name;
}

std::string element(const std::string& parent, std::size_t index)
{
    return parent + "[" + std::to_string(index) + "]";
}

std::string jsonErrorText(const nlohmann::json::exception& error)
{
    std::string message = error.what();
    if (message.starts_with("[json.exception.")) {
        const auto end = message.find("] ");
        if (end != std::string::npos)
            message.erase(0, end + 2);
    }
    // A parse error names its place as a line and column; the caller gives the byte offset.
    if (message.starts_with("parse error")) {
        const auto colon = message.find(": ");
        if (colon != std::string::npos)
            message.erase(0, colon + 2);
    }
    const auto excerpt = message.find("; last read:");
    if (excerpt != std::string::npos)
        message.erase(excerpt);
    return message;
}

KeyedError parseError(std::string_view file, const nlohmann::json::parse_error& error, std::size_t offset)
{
    return KeyedError(file, {}, "not valid JSON at byte " + std::to_string(offset) + ": " + jsonErrorText(error));
}

} // namespace qm::runtime::tokenizer_json
