#pragma once

#include "runtime/text/text_errors.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <type_traits>

// Error texts of the tokenizer files, in the form "<file>: <key path>: <what>"
// ("tokenizer.json: added_tokens[2].id: expected an integer, got a string"). They name keys and
// describe values but never quote the file's bytes, which may be huge, binary or not UTF-8.
namespace qm::runtime::tokenizer_json {

inline constexpr char kTokenizerFile[] = "tokenizer.json";

// A fault at a known place of a tokenizer file.
class KeyedError : public TokenizerError {
public:
    KeyedError(std::string_view file, const std::string& path, const std::string& what)
        : TokenizerError(std::string(file) + ": " + (path.empty() ? std::string() : path + ": ") + what)
    {
    }
};

// "a string", "an integer", "a number", "true or false", "null", "an object", "a list".
std::string describe(const nlohmann::json& value);
// "expected <expected>, got <what the value is>".
std::string expected(const std::string& expected, const nlohmann::json& got);

// A key or token of the file for a message, quoted: at most 48 bytes (then "…"), control
// characters and bytes that are not UTF-8 shown as '?'.
std::string quoted(std::string_view name);

// "parent.key" (the key quoted when it is not a plain name) and "parent[index]".
std::string member(const std::string& parent, std::string_view key);
std::string element(const std::string& parent, std::size_t index);

// nlohmann's message without its "[json.exception...]" tag and the bytes it quotes.
std::string jsonErrorText(const nlohmann::json::exception& error);

// "<file>: not valid JSON at byte <offset>: <what>", for a document that does not parse.
KeyedError parseError(std::string_view file, const nlohmann::json::parse_error& error, std::size_t offset);

// Runs `read`; a fault it reports without a place (a TokenizerError or a JSON type error) is
// reported at `path` of `file`. A KeyedError passes unchanged, so the innermost place wins.
template <typename Read>
auto atPath(std::string_view file, const std::string& path, Read&& read) -> decltype(read())
{
    try {
        return read();
    } catch (const KeyedError&) {
        throw;
    } catch (const TokenizerError& error) {
        throw KeyedError(file, path, error.what());
    } catch (const nlohmann::json::exception& error) {
        throw KeyedError(file, path, jsonErrorText(error));
    }
}

} // namespace qm::runtime::tokenizer_json
