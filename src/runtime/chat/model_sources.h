#pragma once

#include "runtime/text/tokenizer/bpe_model.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::chat {

using TokenId = runtime::TokenId;

// An added token's spelling ("<|im_end|>", "<tool_call>") and whether the tokenizer marks it special.
struct AddedSpelling {
    std::string text;
    bool special = false;
};

// What a chat model needs of a tokenizer. Implementations are immutable and thread-safe.
class ChatTokenizer {
public:
    virtual ~ChatTokenizer() = default;

    // Token ids of text; addSpecialTokens adds what the tokenizer puts around a sequence.
    virtual std::vector<TokenId> encode(std::string_view text, bool addSpecialTokens) const = 0;
    // Text of token ids; bytes that do not form UTF-8 become U+FFFD.
    virtual std::string decode(std::span<const TokenId> ids, bool skipSpecialTokens) const = 0;
    virtual std::optional<TokenId> tokenToId(std::string_view token) const = 0;
    virtual std::optional<std::string> idToToken(TokenId id) const = 0;
    virtual std::optional<std::string> bosToken() const = 0;
    virtual std::optional<std::string> eosToken() const = 0;
    virtual std::optional<std::string> unkToken() const = 0;
    // The added tokens, which text from people, files and commands must not turn into.
    virtual std::vector<AddedSpelling> addedTokens() const = 0;
    // The prompt text of a conversation ({"role", "content"} objects) with tool descriptions
    // (a JSON list, or null) and extra template variables, ending with the generation prompt.
    // Throws MissingChatTemplateError when the tokenizer has no chat template.
    virtual std::string applyChatTemplate(const nlohmann::ordered_json& messages, const nlohmann::ordered_json& tools,
                                          const nlohmann::ordered_json& extraContext) const = 0;
};

// Builds the tokenizer of a model folder.
class TokenizerLoader {
public:
    virtual ~TokenizerLoader() = default;
    virtual std::unique_ptr<ChatTokenizer> load(const std::filesystem::path& folder) const = 0;
};

// Fetches a model repository into a local folder. Only used when a model is named by repository
// id rather than by folder.
class ModelDownloader {
public:
    using Progress = std::function<void(double fraction)>;
    virtual ~ModelDownloader() = default;

    // The folder holding the files of `repository` at `revision` (empty: the default branch) that
    // match `patterns`. Throws InvalidRepositoryError for an id that is not "namespace/name".
    virtual std::filesystem::path download(const std::string& repository, const std::optional<std::string>& revision,
                                           const std::vector<std::string>& patterns, bool useLatest,
                                           const Progress& progress) const = 0;
};

} // namespace qm::chat
