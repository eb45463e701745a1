#pragma once

#include "runtime/text/tokenizer/added_tokens.h"
#include "runtime/text/tokenizer/bpe_model.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::runtime {

// The named special tokens of tokenizer_config.json (each absent when the model has none).
struct SpecialTokens {
    std::optional<std::string> bos;
    std::optional<std::string> eos;
    std::optional<std::string> unk;
    std::optional<std::string> pad;
    std::optional<TokenId> bosId;
    std::optional<TokenId> eosId;
    std::optional<TokenId> unkId;
    std::optional<TokenId> padId;
};

// The tokenizer of a model folder's tokenizer.json: added tokens matched first, the normalizer,
// the pre-tokenizer, BPE (byte-level, or over characters with byte fallback); decoding back to
// UTF-8 text through the file's decoder.
// Copies share one immutable tokenizer; every method is const and thread-safe.
class Tokenizer final {
public:
    // Loads tokenizer.json, and tokenizer_config.json and generation_config.json when present.
    // Throws ModelFileError (unreadable files) or TokenizerError (content).
    static Tokenizer fromFolder(const std::filesystem::path& folder);

    // The same from JSON texts; the config texts may be empty.
    static Tokenizer fromJson(std::string_view tokenizerJson, std::string_view configJson = {},
                              std::string_view generationConfigJson = {});

    // Token ids of text. Added tokens written in the text (special ones included) become their
    // ids. addSpecialTokens adds what the tokenizer's post-processor (or add_bos_token /
    // add_eos_token) adds around a sequence. Invalid UTF-8 is read as U+FFFD.
    std::vector<TokenId> encode(std::string_view text, bool addSpecialTokens = false) const;

    // Text of token ids; skipSpecialTokens leaves out special added tokens. Ids outside the
    // vocabulary are skipped; bytes that do not form UTF-8 become U+FFFD.
    std::string decode(std::span<const TokenId> ids, bool skipSpecialTokens = false) const;

    // The raw bytes one token stands for (possibly part of a UTF-8 character); empty for unknown
    // ids and, with skipSpecialTokens, for special tokens.
    std::string tokenBytes(TokenId id, bool skipSpecialTokens = false) const;

    // Vocabulary spelling (byte-level form, or an added token's content) to id and back.
    std::optional<TokenId> tokenToId(std::string_view token) const;
    std::optional<std::string> idToToken(TokenId id) const;

    bool isSpecial(TokenId id) const;
    // The added tokens of tokenizer.json (turn markers, tool-call tags, ...), in file order.
    const std::vector<AddedToken>& addedTokens() const;
    const SpecialTokens& specialTokens() const;

    // Ids that end a generation: the eos token and generation_config.json's eos_token_id(s).
    const std::vector<TokenId>& eosTokenIds() const;

    // One past the highest id of the vocabulary and the added tokens.
    std::size_t idLimit() const;

private:
    struct Impl;
    explicit Tokenizer(std::shared_ptr<const Impl> impl);
    std::shared_ptr<const Impl> m_impl;
};

} // namespace qm::runtime
