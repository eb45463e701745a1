#pragma once

#include <optional>
#include <string>
#include <string_view>

// The byte-level alphabet of GPT-2 style tokenizers: every byte is written as one printable
// character, so vocabulary entries are text. Internally the tokenizer works on raw bytes.
namespace qm::runtime::byte_level {

// The vocabulary form of raw bytes (each byte becomes one character, UTF-8 encoded).
std::string encode(std::string_view bytes);

// The raw bytes of a vocabulary entry; nullopt when it holds a character outside the alphabet.
std::optional<std::string> decode(std::string_view token);

} // namespace qm::runtime::byte_level
