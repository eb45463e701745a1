#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Reading JSON that model servers send: bounded in depth, optionally keeping only some keys.
namespace qm::wire {

// Objects with sorted keys: a key costs log n to add, where a key-ordered object costs n, so an
// answer with an object of many keys cannot cost n².
using ReadJson = nlohmann::json;

// Deeper text is refused: a line of brackets would otherwise cost gigabytes of nested values.
inline constexpr int kMaxJsonDepth = 64;

// Whether to keep an object key (and its value) met at `depth` (1 for the top object's keys).
using KeepKey = std::function<bool(int depth, const std::string& key)>;

// The parsed value; discarded when the text is not JSON or nests deeper than kMaxJsonDepth. An
// escape of a lone UTF-16 surrogate ("\ud83d" without its pair, as a server that counts in UTF-16
// sends when a token cuts a pair) reads as U+FFFD instead of costing the document. Without
// `keepKey` every key is kept. See JsonTextReader.
ReadJson parseJson(std::string_view text, const KeepKey& keepKey = {});

// The bytes with every ill-formed UTF-8 sequence replaced by U+FFFD, as a text reader shows them;
// none when they are valid already.
std::optional<std::string> withInvalidUtf8Replaced(std::string_view bytes);

} // namespace qm::wire
