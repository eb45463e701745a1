#pragma once

#include "runtime/chat/model_sources.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::chat {

// Spellings of special tokens (a vision model's "<|image_pad|>") kept as plain text where people
// or files wrote them, so that typed text never becomes an image token. Before rendering, each
// spelling in a given text is swapped for a marker character that none of the texts holds; the
// rendered prompt is then encoded piece by piece, each marker as its spelling's plain-text tokens
// (its first character and the rest encoded apart, so no added token matches it).
class PlainSpellings final {
public:
    // texts: everything that goes into the template, so that no marker is already in one.
    PlainSpellings(std::vector<std::string> spellings, std::span<const std::string_view> texts);

    // The text with every spelling replaced by its marker.
    std::string hide(std::string_view text) const;
    // The token ids of a rendered prompt whose hidden spellings come back as plain text.
    std::vector<TokenId> encode(const ChatTokenizer& tokenizer, std::string_view rendered) const;

private:
    std::vector<std::string> m_spellings;
    std::vector<std::string> m_markers;
};

} // namespace qm::chat
