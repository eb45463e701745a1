#include "runtime/engine/config_reader.h"
#include "runtime/engine/engine_error.h"
#include "runtime/engine/vision/gemma4_vision.h"

namespace qm::engine {

Gemma4VisionConfig Gemma4VisionConfig::fromJson(const nlohmann::ordered_json& json, const std::string& source)
{
    constexpr int kMaxSize = 1 << 24;
    const ConfigReader top = ConfigReader::top(json, source);
    const ConfigReader reader = top.object("vision_config");
    const ConfigReader text = top.object("text_config");
    Gemma4VisionConfig c;
    c.hiddenSize = reader.requiredInt("hidden_size", 1, kMaxSize);
    c.intermediateSize = reader.requiredInt("intermediate_size", 1, kMaxSize);
    c.layerCount = reader.requiredInt("num_hidden_layers", 1, kMaxSize);
    c.headCount = reader.requiredInt("num_attention_heads", 1, kMaxSize);
    if (!reader.has("head_dim") && c.hiddenSize % c.headCount != 0)
        reader.fail("num_attention_heads", std::to_string(c.headCount) + " does not divide hidden_size (" +
                                               std::to_string(c.hiddenSize) + ") and head_dim is not given");
    c.headDim = reader.optionalInt("head_dim", c.hiddenSize / c.headCount, 1, kMaxSize);
    if (reader.optionalInt("num_key_value_heads", c.headCount, 1, kMaxSize) != c.headCount)
        reader.fail("num_key_value_heads", "must equal num_attention_heads (" + std::to_string(c.headCount) + ")");
    if (c.headDim % 4 != 0)
        reader.fail("head_dim", "must be a multiple of 4 (two rotary halves of pairs), got " + std::to_string(c.headDim));
    if (std::int64_t(c.headCount) * c.headDim > kMaxSize)
        reader.fail("head_dim", "num_attention_heads × head_dim is larger than " + std::to_string(kMaxSize));
    // The image processor's own limits: the two must agree (checkImageConfig).
    c.patchSize = reader.optionalInt("patch_size", c.patchSize, 1, 1024);
    c.poolingKernelSize = reader.optionalInt("pooling_kernel_size", c.poolingKernelSize, 1, 64);
    c.positionTableSize = reader.requiredInt("position_embedding_size", 1, kMaxSize);
    c.softTokenBudget = reader.optionalInt("default_output_length", c.softTokenBudget, 1, kMaxSize);
    c.rmsNormEps = reader.optionalPositiveNumber("rms_norm_eps", c.rmsNormEps);
    c.standardize = reader.optionalBool("standardize", false);
    if (reader.optionalBool("use_clipped_linears", false))
        reader.fail("use_clipped_linears", "is true; clipped linear layers are not supported");
    const std::string activation = reader.optionalString("hidden_activation", "gelu_pytorch_tanh");
    if (activation != "gelu_pytorch_tanh")
        reader.fail("hidden_activation", "\"" + activation + "\" is not supported (only \"gelu_pytorch_tanh\")");
    if (const auto rope = reader.optionalObject("rope_parameters"))
        c.ropeTheta = rope->optionalPositiveNumber("rope_theta", c.ropeTheta);
    c.textHiddenSize = text.requiredInt("hidden_size", 1, kMaxSize);
    c.imageTokens.image = top.optionalInt("image_token_id", c.imageTokens.image, 1, kMaxSize);
    c.imageTokens.begin = top.optionalInt("boi_token_id", c.imageTokens.begin, 1, kMaxSize);
    c.imageTokens.end = top.optionalInt("eoi_token_id", c.imageTokens.end, 1, kMaxSize);
    return c;
}

void Gemma4VisionConfig::checkImageConfig(const Gemma4ImageConfig& image, const std::string& source) const
{
    if (image.patchSize != patchSize || image.poolingKernelSize != poolingKernelSize)
        throw EngineError(source + ": the image processor's patch size " + std::to_string(image.patchSize) +
                          " and pooling " + std::to_string(image.poolingKernelSize) + " differ from vision_config's " +
                          std::to_string(patchSize) + " and " + std::to_string(poolingKernelSize));
}

QuantizationLookup quantizationLookup(const nlohmann::ordered_json& configJson, const std::string& source)
{
    const ConfigReader top = ConfigReader::top(configJson, source);
    const std::optional<QuantizationSettings> folderWide = folderQuantization(top);
    if (!folderWide)
        return {};
    return [entries = configJson.at("quantization"), folderWide, source](const std::string& module) {
        return layerQuantization(ConfigReader(entries, source, "quantization"), folderWide, module);
    };
}

} // namespace qm::engine
