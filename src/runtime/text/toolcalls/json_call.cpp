/*
 * Recognises a call written as one JSON object and returns its arguments in the model's own
 * spelling. The JSON library decides whether the text is valid and what the name is; a small
 * scanner then walks the same text to find where the arguments value starts and ends. The scanner
 * checks no syntax itself, so the parse has to come first.
 */
#include "runtime/text/toolcalls/json_call.h"

#include <nlohmann/json.hpp>

namespace qm::runtime {

namespace {

using Json = nlohmann::ordered_json;

std::size_t skipSpace(std::string_view s, std::size_t i)
{
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r'))
        ++i;
    return i;
}

// i at the opening quote; returns the index after the closing quote.
std::size_t skipString(std::string_view s, std::size_t i)
{
    for (++i; i < s.size(); ++i) {
        // An escaped character is stepped over, so an escaped quote does not end the string.
        if (s[i] == '\\')
            ++i;
        else if (s[i] == '"')
            return i + 1;
    }
    return s.size();
}

// Returns the index just after the value at i. One depth count serves both bracket kinds, since
// valid JSON nests them properly, and strings are jumped whole: in {"a":"}"} the brace inside the
// string is passed over and the result is 9.
std::size_t skipValue(std::string_view s, std::size_t i)
{
    if (i >= s.size())
        return i;
    if (s[i] == '"')
        return skipString(s, i);
    if (s[i] == '{' || s[i] == '[') {
        int depth = 0;
        while (i < s.size()) {
            const char c = s[i];
            if (c == '"') {
                i = skipString(s, i);
                continue;
            }
            if (c == '{' || c == '[')
                ++depth;
            else if ((c == '}' || c == ']') && --depth == 0)
                return i + 1;
            ++i;
        }
        return i;
    }
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\n' && s[i] != '\t'
           && s[i] != '\r')
        ++i;
    return i;
}

} // namespace

std::optional<std::string_view> rawMemberValue(std::string_view object, std::string_view key)
{
    std::size_t i = skipSpace(object, 0);
    if (i >= object.size() || object[i] != '{')
        return std::nullopt;
    ++i;
    // A member written twice counts by its last value, as JSON readers take it.
    std::optional<std::string_view> found;
    while (true) {
        i = skipSpace(object, i);
        if (i >= object.size() || object[i] != '"')
            return found;
        const std::size_t keyEnd = skipString(object, i);
        // The key is decoded with its quotes on, so one written with escapes still matches its
        // plain spelling.
        const Json name = Json::parse(object.substr(i, keyEnd - i), nullptr, false);
        i = skipSpace(object, keyEnd);
        if (i >= object.size() || object[i] != ':')
            return found;
        i = skipSpace(object, i + 1);
        const std::size_t valueEnd = skipValue(object, i);
        if (name.is_string() && name.get_ref<const std::string&>() == key)
            found = object.substr(i, valueEnd - i);
        i = skipSpace(object, valueEnd);
        if (i >= object.size() || object[i] != ',')
            return found;
        ++i;
    }
}

std::optional<ParsedToolCall> parseJsonToolCall(std::string_view text)
{
    const Json call = Json::parse(text, nullptr, false);
    if (call.is_discarded() || !call.is_object())
        return std::nullopt;
    const auto name = call.find("name");
    if (name == call.end() || !name->is_string() || name->get_ref<const std::string&>().empty())
        return std::nullopt;
    // A call with absent or null arguments is still a call, with an empty object.
    ParsedToolCall result{name->get<std::string>(), "{}"};
    const auto arguments = call.find("arguments");
    if (arguments == call.end() || arguments->is_null())
        return result;
    if (arguments->is_object()) {
        // Copying the source bytes instead of dumping the parsed value keeps number spelling and
        // spacing as written.
        const auto raw = rawMemberValue(text, "arguments");
        if (!raw)
            return std::nullopt;
        result.arguments = std::string(*raw);
        return result;
    }
    // Here the decoded string content is returned, so "{\"a\":1}" gives {"a":1}; a string holding
    // a list or number is refused.
    if (arguments->is_string()) {
        const std::string& inner = arguments->get_ref<const std::string&>();
        const Json parsed = Json::parse(inner, nullptr, false);
        if (!parsed.is_discarded() && parsed.is_object()) {
            result.arguments = inner;
            return result;
        }
    }
    return std::nullopt;
}

} // namespace qm::runtime
