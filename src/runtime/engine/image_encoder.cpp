#include "runtime/engine/image_encoder.h"

#include "runtime/engine/engine_error.h"
#include "runtime/engine/json_file.h"

namespace qm::engine {

namespace {

// The tensor every Gemma 4 vision tower has; folders without it are read as text-only.
const char *const kGemma4TowerTensor = "vision_tower.patch_embedder.input_proj.weight";

} // namespace

bool ImageEncoder::isVisionLanguage(const ModelConfig &config)
{
    return config.modelType == "qwen2_5_vl";
}

ImageEncoder::ImageEncoder(std::shared_ptr<const LoadedModel> model, std::variant<Qwen25Side, Gemma4Side> side)
    : m_model(std::move(model))
    , m_side(std::move(side))
{
}

std::unique_ptr<const ImageEncoder> ImageEncoder::load(std::shared_ptr<const LoadedModel> model)
{
    if (model->config().modelType == "gemma4")
        return loadGemma4(std::move(model));
    if (!isVisionLanguage(model->config()))
        return nullptr;
    const auto folder = model->folder().path();
    const auto configFile = folder / "config.json";
    const VisionTowerConfig towerConfig = VisionTowerConfig::fromJson(readJsonFile(configFile), configFile.string());
    if (towerConfig.outHiddenSize != model->config().hiddenSize)
        throw EngineError(configFile.string() + ": \"vision_config.out_hidden_size\" " +
                          std::to_string(towerConfig.outHiddenSize) + " differs from the decoder's hidden_size " +
                          std::to_string(model->config().hiddenSize));
    const ModelConfig decoder = model->config();
    Qwen25VisionTower tower(model->folder().tensors(), towerConfig,
                            [decoder](const std::string &path) { return decoder.quantizationFor(path); });
    auto preprocessing = ImagePreprocessorConfig::fromFile(folder / "preprocessor_config.json");
    return std::unique_ptr<const ImageEncoder>(
        new ImageEncoder(std::move(model), Qwen25Side{preprocessing, std::move(tower)}));
}

std::unique_ptr<const ImageEncoder> ImageEncoder::loadGemma4(std::shared_ptr<const LoadedModel> model)
{
    const TensorStore &tensors = model->folder().tensors();
    if (!tensors.find(kGemma4TowerTensor))
        return nullptr;
    const auto folder = model->folder().path();
    const auto configFile = folder / "config.json";
    const auto json = readJsonFile(configFile);
    const Gemma4VisionConfig config = Gemma4VisionConfig::fromJson(json, configFile.string());
    if (config.textHiddenSize != model->config().hiddenSize)
        throw EngineError(configFile.string() + ": the vision tower projects to " +
                          std::to_string(config.textHiddenSize) + " values, the decoder's hidden_size is " +
                          std::to_string(model->config().hiddenSize));
    Gemma4ImageConfig preprocessing = Gemma4ImageConfig::fromFolder(folder);
    config.checkImageConfig(preprocessing, folder.string());
    auto tower = std::make_unique<const Gemma4VisionTower>(
        tensors, config, quantizationLookup(json, configFile.string()), model->precision());
    return std::unique_ptr<const ImageEncoder>(
        new ImageEncoder(std::move(model), Gemma4Side{preprocessing, std::move(tower)}));
}

ImageEmbeddings ImageEncoder::encode(std::span<const std::uint8_t> rgb, int width, int height) const
{
    if (width <= 0 || height <= 0 || rgb.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3)
        throw EngineError("an image of " + std::to_string(width) + " x " + std::to_string(height) + " pixels needs " +
                          "width * height * 3 bytes, not " + std::to_string(rgb.size()));
    const ImageSize size{height, width};
    if (const auto *gemma = std::get_if<Gemma4Side>(&m_side))
        return gemma->tower->encode(preprocessGemma4Image(rgb, size, gemma->preprocessing), m_model->pool());
    const auto &qwen = std::get<Qwen25Side>(m_side);
    return qwen.tower.encode(preprocessImage(rgb, size, qwen.preprocessing), m_model->pool());
}

MultimodalPrompt ImageEncoder::placeImages(std::span<const std::int32_t> ids, std::int32_t placeholder,
                                           std::span<const ImageEmbeddings> images,
                                           std::span<const std::uint64_t> imageKeys) const
{
    if (imageKeys.size() != images.size())
        throw EngineError(std::to_string(images.size()) + " images come with " + std::to_string(imageKeys.size()) +
                          " content keys");
    if (const auto *gemma = std::get_if<Gemma4Side>(&m_side)) {
        Gemma4ImageTokens tokens = gemma->tower->config().imageTokens;
        tokens.image = placeholder;
        std::vector<Gemma4PromptImage> soft;
        for (const ImageEmbeddings &image : images)
            soft.push_back({image.tokens, image.rows.data(), static_cast<std::size_t>(image.width)});
        return MultimodalPrompt(expandGemma4Images(ids, tokens, soft), imageKeys);
    }
    const int merge = std::get<Qwen25Side>(m_side).tower.config().mergeSize;
    std::vector<PromptImage> merged;
    for (std::size_t i = 0; i < images.size(); ++i)
        merged.push_back({images[i].gridH / merge, images[i].gridW / merge, images[i].rows.data(), imageKeys[i]});
    return MultimodalPrompt(ids, placeholder, merged, m_model->config().hiddenSize);
}

const Gemma4ImageTokens *ImageEncoder::gemma4Tokens() const
{
    const auto *gemma = std::get_if<Gemma4Side>(&m_side);
    return gemma ? &gemma->tower->config().imageTokens : nullptr;
}

} // namespace qm::engine
