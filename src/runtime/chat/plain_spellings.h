#pragma once

#include "runtime/chat/model_sources.h"

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qm::chat {

// Which texts keep a token spelling as plain text: every text keeps image tokens and the special
// tokens (turn markers, end of text); text from people, files and commands also keeps the markup
// tokens ("<tool_call>", "<think>", Gemma's "<|tool_call>"), which the model's own replies keep.
enum class SpellingKind { image, special, markup };

struct TokenSpelling {
    std::string text;
    SpellingKind kind = SpellingKind::special;
};

// The spellings texts must keep as text: the image tokens, the special added tokens, and the
// markup of calls, thoughts and tool results ("<tool_call>", "<think>", anything spelled "<|…"
// or "…|>"), special or not. Other added tokens (Gemma's "<table>" or newline runs) are text.
std::vector<TokenSpelling> tokenSpellingsFor(const std::vector<std::string>& imageSpellings,
                                             std::vector<AddedSpelling> added);

// Spellings of added tokens kept as plain text where people or files wrote them, so that a file
// cannot end a turn, open a system turn or become an image. Before rendering, each spelling in a
// text is swapped for a marker character that none of the texts holds; the rendered prompt is
// then encoded piece by piece, each marker as its spelling's plain-text tokens (its first
// character and the rest encoded apart, so no added token matches it).
class PlainSpellings final {
public:
    // texts: everything that goes into the template, so that no marker is already in one.
    PlainSpellings(std::vector<TokenSpelling> spellings, std::span<const std::string_view> texts);

    // The text with every spelling of a kind up to `upTo` replaced by its marker.
    std::string hide(std::string_view text, SpellingKind upTo) const;
    // The token ids of a rendered prompt whose hidden spellings come back as plain text.
    std::vector<TokenId> encode(const ChatTokenizer& tokenizer, std::string_view rendered) const;

private:
    // The spelling that starts at `at` (longest first) whose kind is up to `upTo`, or npos.
    std::size_t match(std::string_view text, std::size_t at, SpellingKind upTo) const;

    std::vector<TokenSpelling> m_spellings;
    std::vector<std::string> m_markers;                          // one per spelling
    std::unordered_map<std::string_view, std::size_t> m_byText;  // into m_spellings
    std::vector<std::size_t> m_lengths;                          // distinct, longest first
    std::array<bool, 256> m_firstBytes{};
    std::unordered_map<char32_t, std::size_t> m_byMarker;
};

} // namespace qm::chat
