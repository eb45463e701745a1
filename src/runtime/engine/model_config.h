#pragma once

#include "runtime/engine/config_reader.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qm::engine {

// Affine quantization of a linear layer: codes of `bits` bits, one scale and bias per
// `groupSize` consecutive inputs.
struct QuantizationSettings
{
    int bits = 4;
    int groupSize = 64;
};

// Rotary embedding frequency scaling from config.json's "rope_scaling".
struct RopeScaling
{
    enum class Kind { None, Linear, Llama3 };
    Kind kind = Kind::None;
    double factor = 1.0;
    double lowFreqFactor = 1.0;
    double highFreqFactor = 4.0;
    double originalMaxPositions = 8192.0;
    // Multimodal rotary sections ("mrope_section"): how many of a head's frequency pairs turn by
    // the temporal, height and width positions; they add up to head_dim / 2. Empty: plain rotary.
    std::vector<int> mropeSection;
};

// Sparse mixture-of-experts feed-forward layers (qwen3_moe): a router picks expertsPerToken of
// expertCount SwiGLU experts per token.
struct ExpertSettings
{
    int expertCount = 0;
    int expertsPerToken = 0;
    int expertIntermediateSize = 0;
    bool normalizeTopK = false; // renormalise the chosen experts' weights to sum to 1
    int sparseStep = 1;         // every sparseStep-th layer is sparse
    std::vector<int> denseLayers; // "mlp_only_layers"
};

// The parts of config.json the forward pass needs, validated.
struct ModelConfig
{
    std::string modelType; // "qwen2", "llama", "qwen3", "qwen3_moe"
    int hiddenSize = 0;
    int intermediateSize = 0;
    int layerCount = 0;
    int headCount = 0;
    int kvHeadCount = 0;
    int headDim = 0;
    int vocabSize = 0;
    int maxPositions = 0; // the context length
    double rmsNormEps = 1e-6;
    double ropeTheta = 10000.0;
    RopeScaling ropeScaling;
    bool tieWordEmbeddings = false;
    bool attentionBias = false;
    std::optional<ExpertSettings> experts; // when config.json names "num_experts"
    std::optional<QuantizationSettings> quantization;
    nlohmann::ordered_json quantizationEntries; // the raw "quantization" object, for per-layer entries
    std::vector<std::int32_t> eosTokenIds;
    // The object the decoder's keys were read from: config.json itself, or for multimodal
    // folders (gemma4) its "text_config" with the top-level quantization and end ids.
    nlohmann::ordered_json textConfig;
    std::string textConfigPath; // where textConfig sits in the file ("text_config"), for errors
    std::string source;         // the file, for errors

    // A reader over textConfig that names keys as they stand in the file.
    ConfigReader textReader() const { return ConfigReader(textConfig, source, textConfigPath); }

    // Parses and checks a config.json object; `source` names it in errors. Throws EngineError
    // naming the first missing or invalid key.
    static ModelConfig fromJson(const nlohmann::ordered_json &json, const std::string &source);

    // The quantization of the layer at `modulePath` ("model.layers.3.mlp.down_proj"): its own
    // entry when the config has one (false = unquantized), else the folder-wide one.
    std::optional<QuantizationSettings> quantizationFor(const std::string &modulePath) const;

    // Whether layer `layer` has the sparse expert feed-forward (false without experts).
    bool isSparseLayer(int layer) const;
};

// The quantization a "quantization" object gives the layer at `modulePath`: its own entry when
// it has one (false = unquantized), else `folderWide`. `entries` is the object's reader.
std::optional<QuantizationSettings> layerQuantization(const ConfigReader &entries,
                                                      const std::optional<QuantizationSettings> &folderWide,
                                                      const std::string &modulePath);

// The folder-wide settings of the top's "quantization" object, none without one. Every per-layer
// entry is checked too.
std::optional<QuantizationSettings> folderQuantization(const ConfigReader &top);

// A token id or a list of them (as "eos_token_id" holds); absent or null gives none.
std::vector<std::int32_t> readTokenIds(const ConfigReader &reader, std::string_view key);

} // namespace qm::engine
