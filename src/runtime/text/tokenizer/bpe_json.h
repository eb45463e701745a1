#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// tokenizer.json's BPE tables ("vocab" and "merges" of "model": half a million entries for a
// 262k vocabulary) read straight from the file's text. A JSON document of that size takes
// seconds to build and to walk; the rest of the file is small and parsed as a document.
namespace qm::runtime::bpe_json {

// Where the top-level object's "model" holds its "vocab" and "merges" values (views into the
// document; empty when absent). With repeated keys the last one counts, as in a parsed document.
// Throws TokenizerError, with the byte offset, when the text it walks is not JSON.
struct ModelTables {
    std::string_view vocab;
    std::string_view merges;
};
ModelTables locate(std::string_view document);

// The document with the located values replaced by {} and [] (both views must lie inside it).
std::string withoutTables(std::string_view document, const ModelTables& tables);

// The offset in the document of an offset in withoutTables(document, tables), so that errors
// found in the rest name the file's own bytes.
std::size_t offsetInDocument(std::size_t offsetInRest, std::string_view document, const ModelTables& tables);

// Calls `entry` for each member of a vocab object's text, in order. Throws TokenizerError when
// the text is not an object of strings to integers. Errors name "model.vocab" and the byte of the value.
void forEachVocabEntry(std::string_view vocab, const std::function<void(std::string_view token, std::int64_t id)>& entry);

// Calls `merge` for each entry of a merges array's text: "left right" strings (exactly one
// space) or ["left", "right"] pairs. Throws TokenizerError naming a malformed entry by its index
// ("model.merges[12]").
void forEachMerge(std::string_view merges, const std::function<void(std::string_view left, std::string_view right)>& merge);

} // namespace qm::runtime::bpe_json
