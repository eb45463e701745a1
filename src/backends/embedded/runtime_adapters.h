#pragma once

#include "backends/embedded/on_device_model_store.h"
#include "runtime/chat/model_sources.h"
#include "runtime/text/template/chat_template.h"
#include "runtime/text/tokenizer/tokenizer.h"

#include <memory>
#include <optional>
#include <string>

namespace qm {

// The runtime's downloader. Models are fetched by the model manager's own downloads and always
// loaded from their local folder, so this only checks the id and hands out the folder the
// store holds for it.
class HubBridge final : public chat::ModelDownloader {
public:
    explicit HubBridge(std::shared_ptr<const OnDeviceModelStore> upstream);

    // Throws chat::InvalidRepositoryError for an id that is not "namespace/name", chat::ChatError
    // when the model is not on disk.
    std::filesystem::path download(const std::string& repository, const std::optional<std::string>& revision,
                                   const std::vector<std::string>& patterns, bool useLatest,
                                   const Progress& progress) const override;

private:
    std::shared_ptr<const OnDeviceModelStore> m_upstream;
};

// The text library's tokenizer and chat template behind the runtime's tokenizer interface. Every
// call is passed on; only a missing chat template becomes the runtime's own error.
class TokenizerBridge final : public chat::ChatTokenizer {
public:
    // `upstreamTemplate` empty: the folder has none, and `missingTemplate` says why.
    TokenizerBridge(runtime::Tokenizer upstream, std::optional<runtime::ChatTemplate> upstreamTemplate,
                    std::string missingTemplate = {});

    std::vector<chat::TokenId> encode(std::string_view text, bool addSpecialTokens) const override;
    std::string decode(std::span<const chat::TokenId> ids, bool skipSpecialTokens) const override;
    std::optional<chat::TokenId> tokenToId(std::string_view token) const override;
    std::optional<std::string> idToToken(chat::TokenId id) const override;
    std::optional<std::string> bosToken() const override;
    std::optional<std::string> eosToken() const override;
    std::optional<std::string> unkToken() const override;
    std::vector<chat::AddedSpelling> addedTokens() const override;
    // Throws chat::MissingChatTemplateError when the folder has no template.
    std::string applyChatTemplate(const nlohmann::ordered_json& messages, const nlohmann::ordered_json& tools,
                                  const nlohmann::ordered_json& extraContext) const override;

private:
    runtime::Tokenizer m_upstream;
    std::optional<runtime::ChatTemplate> m_template;
    std::string m_missingTemplate;
};

// The runtime's tokenizer loader: the folder's tokenizer.json and chat template through the text
// library; its errors pass through.
class TransformersLoader final : public chat::TokenizerLoader {
public:
    std::unique_ptr<chat::ChatTokenizer> load(const std::filesystem::path& folder) const override;
};

} // namespace qm
