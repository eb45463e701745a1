#include "runtime/chat/chat_model.h"

#include "runtime/engine/engine_error.h"
#include "runtime/text/template/chat_template.h"
#include "runtime/text/text_errors.h"

#include <algorithm>

namespace qm::chat {

namespace {

// The files a model folder needs, for a downloader.
const std::vector<std::string> modelFilePatterns = {"*.safetensors", "*.json", "*.jinja", "tokenizer*"};

// What the chat templates write for each image of a message: Qwen2-VL's and Gemma 4's.
constexpr std::string_view qwenImagePlaceholder = "<|image_pad|>";
constexpr std::string_view gemma4ImagePlaceholder = "<|image|>";
// The image and video tokens of Qwen2-VL's and Gemma 4's tokenizers.
constexpr std::string_view imageTokenCandidates[] = {
    "<|image_pad|>", "<|vision_start|>", "<|vision_end|>", "<|vision_pad|>", "<|video_pad|>",
    "<|image|>", "<|image>", "<image|>", "<|video|>"};

runtime::ToolCallFormat toolCallFormatOf(const std::filesystem::path& folder)
{
    try {
        return runtime::toolCallFormatFor(runtime::ChatTemplate::fromFolder(folder).source());
    } catch (const std::exception&) {
        // No usable template: rendering reports that on the first turn.
        return runtime::ToolCallFormat::Json;
    }
}

} // namespace

std::shared_ptr<const ChatModel> ChatModel::load(const ModelConfiguration& configuration,
                                                 const ModelDownloader& downloader,
                                                 const TokenizerLoader& tokenizerLoader,
                                                 engine::LoadedModel::Options options)
{
    std::shared_ptr<ChatModel> model(new ChatModel);
    model->m_folder = configuration.folder;
    if (model->m_folder.empty())
        model->m_folder =
            downloader.download(configuration.repository, configuration.revision, modelFilePatterns, false, {});
    model->m_engine = engine::LoadedModel::load(model->m_folder, std::move(options));
    model->m_tokenizer = tokenizerLoader.load(model->m_folder);
    // Vision-language kinds come first: their folders load with the vision tower, so one call
    // serves both; any other kind loads as a text-only model.
    model->m_images = engine::ImageEncoder::load(model->m_engine);
    if (model->m_images) {
        const engine::Gemma4ImageTokens* gemma = model->m_images->gemma4Tokens();
        const std::string_view token = gemma ? gemma4ImagePlaceholder : qwenImagePlaceholder;
        const auto placeholder = model->m_tokenizer->tokenToId(token);
        if (!placeholder)
            throw engine::EngineError("the tokenizer of " + model->m_folder.string() + " has no " +
                                      std::string(token) + " token for images");
        if (gemma && *placeholder != gemma->image)
            throw engine::EngineError("the tokenizer of " + model->m_folder.string() + " gives " + std::string(token) +
                                      " the id " + std::to_string(*placeholder) + ", config.json's image_token_id is " +
                                      std::to_string(gemma->image));
        model->m_imagePlaceholder = *placeholder;
        for (const std::string_view spelling : imageTokenCandidates)
            if (model->m_tokenizer->tokenToId(spelling))
                model->m_imageTokenSpellings.emplace_back(spelling);
    }
    model->m_tokenSpellings = tokenSpellingsFor(model->m_imageTokenSpellings, model->m_tokenizer->addedTokens());
    model->m_endIds = model->m_engine->endOfSequenceIds();
    if (const auto eos = model->m_tokenizer->eosToken()) {
        const auto id = model->m_tokenizer->tokenToId(*eos);
        if (id && std::find(model->m_endIds.begin(), model->m_endIds.end(), *id) == model->m_endIds.end())
            model->m_endIds.push_back(*id);
    }
    model->m_toolCallFormat = toolCallFormatOf(model->m_folder);
    return model;
}

} // namespace qm::chat
