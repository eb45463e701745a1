#pragma once

#include "runtime/chat/chat_errors.h"
#include "runtime/chat/chat_model.h"
#include "runtime/chat/chat_session.h"
#include "runtime/text/template/chat_template.h"
#include "runtime/text/text_errors.h"
#include "runtime/text/tokenizer/tokenizer.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

namespace qm::chat::test {

inline std::filesystem::path tinyChatFolder()
{
    return std::filesystem::path(QM_TEST_DATA_DIR) / "tiny-chat";
}

// The text library's tokenizer and template behind the chat interface. A folder without a chat
// template gives a tokenizer whose rendering fails as the interface says.
class TextLibraryTokenizer final : public ChatTokenizer {
public:
    explicit TextLibraryTokenizer(const std::filesystem::path& folder)
        : m_tokenizer(runtime::Tokenizer::fromFolder(folder))
    {
        try {
            m_template.emplace(runtime::ChatTemplate::fromFolder(folder));
        } catch (const runtime::MissingChatTemplateError&) {
        }
    }
    std::vector<TokenId> encode(std::string_view text, bool special) const override { return m_tokenizer.encode(text, special); }
    std::string decode(std::span<const TokenId> ids, bool skip) const override { return m_tokenizer.decode(ids, skip); }
    std::optional<TokenId> tokenToId(std::string_view token) const override { return m_tokenizer.tokenToId(token); }
    std::optional<std::string> idToToken(TokenId id) const override { return m_tokenizer.idToToken(id); }
    std::optional<std::string> bosToken() const override { return m_tokenizer.specialTokens().bos; }
    std::optional<std::string> eosToken() const override { return m_tokenizer.specialTokens().eos; }
    std::optional<std::string> unkToken() const override { return m_tokenizer.specialTokens().unk; }
    std::vector<AddedSpelling> addedTokens() const override
    {
        std::vector<AddedSpelling> spellings;
        for (const runtime::AddedToken& token : m_tokenizer.addedTokens())
            spellings.push_back({token.content, token.special});
        return spellings;
    }
    std::string applyChatTemplate(const nlohmann::ordered_json& messages, const nlohmann::ordered_json& tools,
                                  const nlohmann::ordered_json& extra) const override
    {
        if (!m_template)
            throw MissingChatTemplateError("the model folder has no chat template");
        return m_template->render(messages, tools, true, extra);
    }

private:
    runtime::Tokenizer m_tokenizer;
    std::optional<runtime::ChatTemplate> m_template;
};

class TextLibraryLoader final : public TokenizerLoader {
public:
    std::unique_ptr<ChatTokenizer> load(const std::filesystem::path& folder) const override
    {
        return std::make_unique<TextLibraryTokenizer>(folder);
    }
};

// The text library's tokenizer that also keeps the last prompt it rendered and the ids it
// encoded since.
class RecordingTokenizer final : public ChatTokenizer {
public:
    explicit RecordingTokenizer(const std::filesystem::path& folder)
        : m_inner(folder)
    {
    }
    std::vector<TokenId> encode(std::string_view text, bool special) const override
    {
        auto ids = m_inner.encode(text, special);
        lastIds->insert(lastIds->end(), ids.begin(), ids.end());
        return ids;
    }
    std::string decode(std::span<const TokenId> ids, bool skip) const override { return m_inner.decode(ids, skip); }
    std::optional<TokenId> tokenToId(std::string_view token) const override { return m_inner.tokenToId(token); }
    std::optional<std::string> idToToken(TokenId id) const override { return m_inner.idToToken(id); }
    std::optional<std::string> bosToken() const override { return m_inner.bosToken(); }
    std::optional<std::string> eosToken() const override { return m_inner.eosToken(); }
    std::optional<std::string> unkToken() const override { return m_inner.unkToken(); }
    std::vector<AddedSpelling> addedTokens() const override { return m_inner.addedTokens(); }
    std::string applyChatTemplate(const nlohmann::ordered_json& messages, const nlohmann::ordered_json& tools,
                                  const nlohmann::ordered_json& extra) const override
    {
        std::string text = m_inner.applyChatTemplate(messages, tools, extra);
        *lastPrompt = text;
        lastIds->clear();
        return text;
    }

    std::shared_ptr<std::string> lastPrompt = std::make_shared<std::string>();
    std::shared_ptr<std::vector<TokenId>> lastIds = std::make_shared<std::vector<TokenId>>();

private:
    TextLibraryTokenizer m_inner;
};

class RecordingLoader final : public TokenizerLoader {
public:
    std::unique_ptr<ChatTokenizer> load(const std::filesystem::path& folder) const override
    {
        auto tokenizer = std::make_unique<RecordingTokenizer>(folder);
        lastPrompt = tokenizer->lastPrompt;
        lastIds = tokenizer->lastIds;
        return tokenizer;
    }
    mutable std::shared_ptr<std::string> lastPrompt;
    mutable std::shared_ptr<std::vector<TokenId>> lastIds;
};

// Hands out one folder for any "namespace/name" id and counts its calls.
class FolderDownloader final : public ModelDownloader {
public:
    explicit FolderDownloader(std::filesystem::path folder)
        : m_folder(std::move(folder))
    {
    }
    std::filesystem::path download(const std::string& repository, const std::optional<std::string>&,
                                   const std::vector<std::string>&, bool, const Progress&) const override
    {
        ++calls;
        if (repository.find('/') == std::string::npos)
            throw InvalidRepositoryError(repository);
        return m_folder;
    }
    mutable int calls = 0;

private:
    std::filesystem::path m_folder;
};

// The tiny chat model, loaded once for the test run.
inline std::shared_ptr<const ChatModel> tinyChatModel()
{
    static const auto model = [] {
        engine::LoadedModel::Options options;
        options.pool = std::make_shared<engine::ThreadPool>(2);
        return ChatModel::load(ModelConfiguration::forFolder(tinyChatFolder()), FolderDownloader(tinyChatFolder()),
                               TextLibraryLoader(), options);
    }();
    return model;
}

// A picker that writes `reply` token by token and then `end` (over and over once done).
inline TokenPicker scriptedReply(std::vector<TokenId> reply, TokenId end)
{
    auto next = std::make_shared<std::size_t>(0);
    return [reply = std::move(reply), end, next](std::span<const float> logits) {
        if (logits.empty())
            throw std::logic_error("a token was picked before the forward pass");
        return *next < reply.size() ? reply[(*next)++] : end;
    };
}

} // namespace qm::chat::test
