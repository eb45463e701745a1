#pragma once

#include "runtime/chat/model_sources.h"
#include "runtime/chat/plain_spellings.h"
#include "runtime/engine/image_encoder.h"
#include "runtime/engine/loaded_model.h"
#include "runtime/text/toolcalls/tool_call_parser.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::chat {

// Where a model comes from: a local folder, or a repository the downloader fetches.
struct ModelConfiguration {
    std::filesystem::path folder;        // used when set
    std::string repository;              // "namespace/name", used when no folder is set
    std::optional<std::string> revision; // empty: the default branch

    static ModelConfiguration forFolder(std::filesystem::path folder)
    {
        ModelConfiguration configuration;
        configuration.folder = std::move(folder);
        return configuration;
    }
};

// A model folder loaded once and kept: weights, tokenizer, end tokens and the form in which the
// model writes tool calls. Immutable; shared by every session opened on it.
class ChatModel final {
public:
    // Loads the folder (downloading it first when only a repository is named). Throws
    // engine::EngineError for weights and configuration, whatever the tokenizer loader throws for
    // the tokenizer, and InvalidRepositoryError from the downloader.
    static std::shared_ptr<const ChatModel> load(const ModelConfiguration& configuration,
                                                 const ModelDownloader& downloader,
                                                 const TokenizerLoader& tokenizerLoader,
                                                 engine::LoadedModel::Options options = {});

    const std::filesystem::path& folder() const { return m_folder; }
    const std::shared_ptr<const engine::LoadedModel>& engineModel() const { return m_engine; }
    const ChatTokenizer& tokenizer() const { return *m_tokenizer; }
    // The folder's end tokens: config.json, generation_config.json and the tokenizer's eos token.
    const std::vector<TokenId>& endOfSequenceIds() const { return m_endIds; }
    // How the model writes tool calls, judged by its chat template (JSON when it has none).
    runtime::ToolCallFormat toolCallFormat() const { return m_toolCallFormat; }
    // Whether the model can be shown images: a vision-language folder with its vision tower.
    bool readsImages() const { return m_images != nullptr; }
    // The vision tower and its preprocessing; null for a text-only model.
    const engine::ImageEncoder* imageEncoder() const { return m_images.get(); }
    // The token the chat template writes for an image ("<|image_pad|>", Gemma 4's "<|image|>");
    // set when readsImages().
    TokenId imagePlaceholder() const { return m_imagePlaceholder; }
    // How the tokenizer spells the image tokens (placeholder, begin and end of an image), which
    // typed text must not turn into; empty for a model that cannot read images.
    const std::vector<std::string>& imageTokenSpellings() const { return m_imageTokenSpellings; }
    // Every added token that text from the conversation must not turn into: the image tokens,
    // the tokenizer's special tokens and the call, thought and result markup ("<tool_call>").
    const std::vector<TokenSpelling>& tokenSpellings() const { return m_tokenSpellings; }

private:
    ChatModel() = default;

    std::filesystem::path m_folder;
    std::shared_ptr<const engine::LoadedModel> m_engine;
    std::unique_ptr<const ChatTokenizer> m_tokenizer;
    std::vector<TokenId> m_endIds;
    runtime::ToolCallFormat m_toolCallFormat = runtime::ToolCallFormat::Json;
    std::unique_ptr<const engine::ImageEncoder> m_images; // after m_engine: reads its mapped weights
    TokenId m_imagePlaceholder = -1;
    std::vector<std::string> m_imageTokenSpellings;
    std::vector<TokenSpelling> m_tokenSpellings;
};

} // namespace qm::chat
