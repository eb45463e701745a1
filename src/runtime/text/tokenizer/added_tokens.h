#pragma once

#include "runtime/text/tokenizer/bpe_model.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::runtime {

// A token of tokenizer.json's "added_tokens": matched in the text before anything else.
struct AddedToken {
    TokenId id = 0;
    std::string content;
    bool special = false;
    bool leftStrip = false;   // absorbs the whitespace before it
    bool rightStrip = false;  // absorbs the whitespace after it
    bool singleWord = false;  // matches only between word boundaries
    bool normalized = false;  // matched in the normalized text rather than the raw text
};

// The added tokens of a tokenizer and the leftmost-longest matcher over them. Immutable.
class AddedTokens final {
public:
    // Throws TokenizerError for malformed entries.
    static AddedTokens fromJson(const nlohmann::json& entries);

    struct Segment {
        std::string_view text;          // plain text when token is empty
        std::optional<TokenId> token;
    };
    // Splits text into plain runs and added tokens, in order, matching only the tokens whose
    // `normalized` flag equals `normalizedText`. Plain runs may be empty.
    std::vector<Segment> split(std::string_view text, bool normalizedText = false) const;

    // True when some token is matched in the normalized text.
    bool hasNormalized() const { return m_hasNormalized; }

    const AddedToken* byId(TokenId id) const;
    const AddedToken* byContent(std::string_view content) const;
    const std::vector<AddedToken>& all() const { return m_tokens; }

private:
    std::vector<AddedToken> m_tokens;
    bool m_hasNormalized = false;
    std::unordered_map<TokenId, std::size_t> m_byId;
    std::unordered_map<std::string, std::size_t> m_byContent;
    // The tokens ordered by content (equal ones in file order): the tokens sharing a prefix are a
    // run, shortest first, so the tokens that start a text are found by narrowing the run byte by
    // byte. Trying every token with the text's first byte instead made a tokenizer of many added
    // tokens sharing one first byte take as many comparisons per byte of text.
    std::vector<std::size_t> m_byContentOrder;
    // Whether some token starts with the byte: most bytes of a text start none.
    std::array<bool, 256> m_startsSome{};

    // The tokens whose content starts `text`, shortest first.
    void prefixesOf(std::string_view text, std::vector<std::size_t>& found) const;
};

} // namespace qm::runtime
