#include "runtime/engine/model_config.h"

#include <algorithm>

namespace qm::engine {

namespace {

using Json = nlohmann::ordered_json;

QuantizationSettings parseQuantization(const ConfigReader &reader)
{
    const std::string mode = reader.optionalString("mode", "affine");
    if (mode != "affine")
        reader.fail("mode", "\"" + mode + "\" is not supported (supported is \"affine\")");
    QuantizationSettings q{reader.requiredInt("bits"), reader.requiredInt("group_size")};
    if (q.bits != 4 && q.bits != 8)
        reader.fail("bits", std::to_string(q.bits) + " is not supported (supported are 4 and 8)");
    if (q.groupSize != 32 && q.groupSize != 64 && q.groupSize != 128)
        reader.fail("group_size", std::to_string(q.groupSize) + " is not supported (supported are 32, 64 and 128)");
    return q;
}

RopeScaling parseRopeScaling(const ConfigReader &reader)
{
    RopeScaling scaling;
    const std::string kind =
        reader.has("rope_type") ? reader.requiredString("rope_type") : reader.optionalString("type", "");
    if (reader.has("mrope_section")) {
        // Each is a share of head_dim / 2; their sum is checked against it.
        scaling.mropeSection = reader.requiredIntList("mrope_section", 0, 4096, 3);
    }
    if (kind.empty() || kind == "default" || kind == "mrope")
        return scaling;
    scaling.factor = reader.optionalPositiveNumber("factor", 1.0);
    if (kind == "linear") {
        scaling.kind = RopeScaling::Kind::Linear;
    } else if (kind == "llama3") {
        scaling.kind = RopeScaling::Kind::Llama3;
        scaling.lowFreqFactor = reader.optionalPositiveNumber("low_freq_factor", 1.0);
        scaling.highFreqFactor = reader.optionalNumber("high_freq_factor", 4.0);
        scaling.originalMaxPositions = reader.requiredInt("original_max_position_embeddings");
        if (scaling.highFreqFactor <= scaling.lowFreqFactor)
            reader.fail("high_freq_factor", "must exceed low_freq_factor");
    } else {
        reader.fail(reader.has("rope_type") ? "rope_type" : "type",
                    "\"" + kind + "\" is not supported (supported: linear, llama3)");
    }
    return scaling;
}

ExpertSettings parseExperts(const ConfigReader &reader, int layerCount)
{
    ExpertSettings e;
    e.expertCount = reader.requiredInt("num_experts");
    e.expertsPerToken = reader.requiredInt("num_experts_per_tok");
    e.expertIntermediateSize = reader.requiredInt("moe_intermediate_size");
    e.normalizeTopK = reader.optionalBool("norm_topk_prob", false);
    e.sparseStep = reader.optionalInt("decoder_sparse_step", 1);
    if (e.expertsPerToken > e.expertCount)
        reader.fail("num_experts_per_tok", std::to_string(e.expertsPerToken) + " exceeds num_experts (" +
                                               std::to_string(e.expertCount) + ")");
    if (reader.optionalInt("shared_expert_intermediate_size", 0, 0) != 0)
        reader.fail("shared_expert_intermediate_size", "is not supported (shared experts)");
    if (reader.has("mlp_only_layers"))
        e.denseLayers = reader.requiredIntList("mlp_only_layers", 0, layerCount - 1);
    return e;
}

// Multimodal folders (gemma4) keep the decoder's keys in "text_config"; the top level's
// quantization, end ids and tied-embedding flag (which cover the whole folder) replace the text
// object's.
// Other vision-language configs may keep the decoder's sizes in "text_config"; there the top
// level's own keys win.
Json decoderObject(const ConfigReader &top, const std::string &modelType)
{
    const Json &json = top.json();
    if (!json.contains("text_config"))
        return json;
    const Json &text = json.at("text_config");
    if (modelType != "gemma4") {
        if (json.contains("hidden_size") || !text.is_object())
            return json;
        Json merged = text;
        for (const auto &[key, value] : json.items()) {
            if (key != "text_config")
                merged[key] = value;
        }
        return merged;
    }
    Json merged = top.object("text_config").json();
    for (const char *key : {"quantization", "eos_token_id", "tie_word_embeddings"}) {
        if (json.contains(key))
            merged[key] = json.at(key);
    }
    return merged;
}

} // namespace

ModelConfig ModelConfig::fromJson(const Json &json, const std::string &source)
{
    const ConfigReader top = ConfigReader::top(json, source);
    ModelConfig c;
    c.source = source;
    c.modelType = top.requiredString("model_type");
    // gemma4 reads its own activation and expert keys (Gemma4Settings).
    const bool gemma4 = c.modelType == "gemma4";
    c.textConfig = decoderObject(top, c.modelType);
    if (gemma4)
        c.textConfigPath = "text_config";
    const ConfigReader reader = c.textReader();
    // Keys the top level holds are named there (they replace the text object's).
    const auto ownerOf = [&](const char *key) -> const ConfigReader & {
        return json.contains(key) ? top : reader;
    };
    c.hiddenSize = reader.requiredInt("hidden_size");
    c.intermediateSize = reader.requiredInt("intermediate_size");
    c.layerCount = reader.requiredInt("num_hidden_layers");
    c.headCount = reader.requiredInt("num_attention_heads");
    c.kvHeadCount = reader.optionalInt("num_key_value_heads", c.headCount);
    c.vocabSize = reader.requiredInt("vocab_size");
    c.maxPositions = reader.requiredInt("max_position_embeddings");
    if (!reader.has("head_dim") && c.hiddenSize % c.headCount != 0)
        reader.fail("num_attention_heads", std::to_string(c.headCount) + " does not divide hidden_size (" +
                                               std::to_string(c.hiddenSize) + ") and head_dim is not given");
    c.headDim = reader.optionalInt("head_dim", c.hiddenSize / c.headCount);
    if (std::int64_t(c.headCount) * c.headDim > ConfigReader::kMaxSize)
        reader.fail("head_dim", "num_attention_heads × head_dim is larger than " + std::to_string(ConfigReader::kMaxSize));
    c.rmsNormEps = reader.optionalPositiveNumber("rms_norm_eps", 1e-6);
    c.ropeTheta = reader.optionalNumber("rope_theta", 10000.0);
    c.tieWordEmbeddings = ownerOf("tie_word_embeddings").optionalBool("tie_word_embeddings", false);
    c.attentionBias = reader.optionalBool("attention_bias", false);
    if (c.headCount % c.kvHeadCount != 0)
        reader.fail("num_key_value_heads", std::to_string(c.kvHeadCount) + " does not divide num_attention_heads (" +
                                               std::to_string(c.headCount) + ")");
    if (c.headDim % 2 != 0)
        reader.fail("head_dim", std::to_string(c.headDim) + " is odd; rotary embedding needs an even head_dim");
    if (c.ropeTheta <= 1)
        reader.failExpected("rope_theta", "a number above 1", reader.json().at("rope_theta"));
    if (!gemma4 && reader.optionalString("hidden_act", "silu") != "silu")
        reader.fail("hidden_act", "\"" + reader.requiredString("hidden_act") + "\" is not supported (only silu)");
    if (const auto scaling = reader.optionalObject("rope_scaling"))
        c.ropeScaling = parseRopeScaling(*scaling);
    if (!c.ropeScaling.mropeSection.empty()) {
        const auto &sections = c.ropeScaling.mropeSection;
        if (sections[0] + sections[1] + sections[2] != c.headDim / 2)
            reader.fail("rope_scaling.mrope_section",
                        "must add up to head_dim / 2 (" + std::to_string(c.headDim / 2) + ")");
    }
    if (!gemma4 && reader.optionalInt("num_experts", 0, 0) != 0)
        c.experts = parseExperts(reader, c.layerCount);
    const ConfigReader &quantizationOwner = ownerOf("quantization");
    c.quantization = folderQuantization(quantizationOwner);
    if (c.quantization)
        c.quantizationEntries = quantizationOwner.json().at("quantization");
    c.eosTokenIds = readTokenIds(ownerOf("eos_token_id"), "eos_token_id");
    return c;
}

std::vector<std::int32_t> readTokenIds(const ConfigReader &reader, std::string_view key)
{
    if (!reader.has(key))
        return {};
    if (reader.find(key)->is_array()) {
        const auto ids = reader.requiredIntList(key, 0, INT32_MAX);
        return {ids.begin(), ids.end()};
    }
    return {std::int32_t(reader.requiredInteger(key, 0, INT32_MAX))};
}

bool ModelConfig::isSparseLayer(int layer) const
{
    if (!experts)
        return false;
    const auto &dense = experts->denseLayers;
    return std::find(dense.begin(), dense.end(), layer) == dense.end() && (layer + 1) % experts->sparseStep == 0;
}

std::optional<QuantizationSettings> ModelConfig::quantizationFor(const std::string &modulePath) const
{
    if (!quantization)
        return std::nullopt;
    return layerQuantization(ConfigReader(quantizationEntries, source, "quantization"), quantization, modulePath);
}

std::optional<QuantizationSettings> layerQuantization(const ConfigReader &entries,
                                                      const std::optional<QuantizationSettings> &folderWide,
                                                      const std::string &modulePath)
{
    const Json *entry = entries.find(modulePath);
    if (!entry)
        return folderWide;
    if (entry->is_boolean() && !entry->get<bool>())
        return std::nullopt;
    if (entry->is_object())
        return parseQuantization(entries.object(modulePath));
    return folderWide;
}

std::optional<QuantizationSettings> folderQuantization(const ConfigReader &top)
{
    const auto entries = top.optionalObject("quantization");
    if (!entries)
        return std::nullopt;
    for (const auto &[key, value] : entries->json().items()) {
        if (value.is_object())
            parseQuantization(entries->object(key));
    }
    return parseQuantization(*entries);
}

} // namespace qm::engine
