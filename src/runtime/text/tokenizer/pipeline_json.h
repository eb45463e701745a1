#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Reading the step lists of tokenizer.json (normalizer, pre_tokenizer, decoder).
namespace qm::runtime::pipeline_json {

// Calls `onStep` with each step of `config` in order, with nested {"type": "Sequence"} lists
// (held under `sequenceKey`) flattened. Null means no step. `what` is the steps' key in
// tokenizer.json; an entry without a type, and any fault `onStep` reports without a place, fail
// with the step's key path ("pre_tokenizer.pretokenizers[1]").
void forEachStep(const nlohmann::json& config, const char* sequenceKey, const std::string& what,
                 const std::function<void(const std::string& type, const nlohmann::json& step)>& onStep);

// The literal of a step's {"String": ...} pattern; a missing, empty or regex pattern throws
// TokenizerError naming `what`.
std::string literalPattern(const nlohmann::json& step, const std::string& what);

// What the steps may make of a text of `bytes`: real normalizers and decoders at most triple it
// (" " to "▁"); a step list that grows it further (a long replacement, or replacements that
// double spaces again and again) fails with a TokenizerError instead of exhausting memory.
std::size_t grownTextLimit(std::size_t bytes);
void checkGrownText(std::size_t bytes, std::size_t limit);

// text with every occurrence of the non-empty `pattern` replaced, left to right; throws
// TokenizerError once the result would pass `limit` bytes.
std::string replaceAll(std::string_view text, std::string_view pattern, std::string_view content, std::size_t limit);

} // namespace qm::runtime::pipeline_json
