#include "synthetic_model.h"

#include "runtime/engine/safetensors_writer.h"

#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

namespace qm::bench {

using engine::DType;
using engine::TensorSpec;

ModelShape qwen25Coder7B()
{
    return {"Qwen2.5-Coder-7B-Instruct-4bit", 3584, 18944, 28, 28, 4, 152064, 28, false};
}

ModelShape qwen25Coder15B()
{
    return {"Qwen2.5-Coder-1.5B-Instruct-4bit", 1536, 8960, 28, 12, 2, 151936, 21, true};
}

ModelShape qwen3Coder30BA3B()
{
    return {"Qwen3-Coder-30B-A3B-Instruct-4bit", 2048, 5472, 48, 32, 4, 151936, 28, false, 128, 128, 8, 768};
}

ModelShape gemma4Dense31B()
{
    return {"gemma-4-31b-it-4bit", 5376, 21504, 60, 32, 16, 262144, 0, true, 256, 0, 0, 0, true, 4, 512, 1024};
}

ModelShape gemma4Moe26BA4B()
{
    return {"gemma-4-26B-A4B-it-4bit", 2816, 2112, 30, 16, 8, 262144, 0, true, 256, 128, 8, 704, true, 2, 512, 1024};
}

namespace {

bool isFullGemma4Layer(int layer)
{
    return layer % 6 == 5;
}

} // namespace

double gemma4MultiplyAddsPerToken(const ModelShape &s)
{
    double total = 0;
    for (int i = 0; i < s.layers; ++i) {
        const bool full = isFullGemma4Layer(i);
        const double headDim = full ? s.globalHeadDim : s.headDim;
        const double kvHeads = full ? s.globalKvHeads : s.kvHeads;
        total += s.hidden * headDim * (2.0 * s.heads + (full ? 1.0 : 2.0) * kvHeads) + 3.0 * s.hidden * s.intermediate;
        if (s.experts > 0)
            total += static_cast<double>(s.hidden) * s.experts + 3.0 * s.expertsPerToken * s.hidden * s.expertIntermediate;
    }
    return total;
}

namespace {

constexpr int kGroup = 64;
constexpr int kBits = 4;
constexpr int kRouterBits = 8;
constexpr std::size_t kShardBytes = 5'000'000'000;

// A quantized linear layer; `stacked` > 0 stacks that many along a first axis (experts).
void addLinear(std::vector<TensorSpec> &specs, const std::string &prefix, int rows, int cols, bool bias,
               int bits = kBits, int stacked = 0)
{
    const auto shape = [&](std::int64_t last) {
        std::vector<std::int64_t> dims{rows, last};
        if (stacked > 0)
            dims.insert(dims.begin(), stacked);
        return dims;
    };
    if (bias)
        specs.push_back({prefix + ".bias", DType::BF16, {rows}});
    specs.push_back({prefix + ".biases", DType::BF16, shape(cols / kGroup)});
    specs.push_back({prefix + ".scales", DType::BF16, shape(cols / kGroup)});
    specs.push_back({prefix + ".weight", DType::U32, shape(static_cast<std::int64_t>(cols) * bits / 32)});
}

nlohmann::ordered_json qwen3MoeConfig(const ModelShape &s)
{
    nlohmann::ordered_json c;
    c["architectures"] = {"Qwen3MoeForCausalLM"};
    c["attention_bias"] = false;
    c["attention_dropout"] = 0.0;
    c["bos_token_id"] = 151643;
    c["decoder_sparse_step"] = 1;
    c["eos_token_id"] = 151645;
    c["head_dim"] = s.headDim;
    c["hidden_act"] = "silu";
    c["hidden_size"] = s.hidden;
    c["initializer_range"] = 0.02;
    c["intermediate_size"] = s.intermediate;
    c["max_position_embeddings"] = 262144;
    c["max_window_layers"] = s.maxWindowLayers;
    c["mlp_only_layers"] = nlohmann::ordered_json::array();
    c["model_type"] = "qwen3_moe";
    c["moe_intermediate_size"] = s.expertIntermediate;
    c["norm_topk_prob"] = true;
    c["num_attention_heads"] = s.heads;
    c["num_experts"] = s.experts;
    c["num_experts_per_tok"] = s.expertsPerToken;
    c["num_hidden_layers"] = s.layers;
    c["num_key_value_heads"] = s.kvHeads;
    c["output_router_logits"] = false;
    nlohmann::ordered_json quantization = {{"group_size", kGroup}, {"bits", kBits}};
    for (int i = 0; i < s.layers; ++i)
        quantization["model.layers." + std::to_string(i) + ".mlp.gate"] = {{"group_size", kGroup}, {"bits", kRouterBits}};
    c["quantization"] = quantization;
    c["quantization_config"] = quantization;
    c["qkv_bias"] = false;
    c["rms_norm_eps"] = 1e-06;
    c["rope_scaling"] = nullptr;
    c["rope_theta"] = 10000000;
    c["router_aux_loss_coef"] = 0.0;
    c["shared_expert_intermediate_size"] = 0;
    c["sliding_window"] = nullptr;
    c["tie_word_embeddings"] = s.tied;
    c["torch_dtype"] = "bfloat16";
    c["transformers_version"] = "4.51.0";
    c["use_cache"] = true;
    c["use_qk_norm"] = true;
    c["use_sliding_window"] = false;
    c["vocab_size"] = s.vocab;
    return c;
}

// The multimodal conversion's config.json: the decoder in text_config, the quantization at the
// top level with the routers at 8 bits.
nlohmann::ordered_json gemma4Config(const ModelShape &s)
{
    nlohmann::ordered_json layerTypes = nlohmann::ordered_json::array();
    for (int i = 0; i < s.layers; ++i)
        layerTypes.push_back(isFullGemma4Layer(i) ? "full_attention" : "sliding_attention");
    nlohmann::ordered_json t;
    t["model_type"] = "gemma4_text";
    t["attention_bias"] = false;
    t["attention_k_eq_v"] = true;
    t["enable_moe_block"] = s.experts > 0;
    t["final_logit_softcapping"] = 30.0;
    t["global_head_dim"] = s.globalHeadDim;
    t["head_dim"] = s.headDim;
    t["hidden_activation"] = "gelu_pytorch_tanh";
    t["hidden_size"] = s.hidden;
    t["hidden_size_per_layer_input"] = 0;
    t["intermediate_size"] = s.intermediate;
    t["layer_types"] = layerTypes;
    t["max_position_embeddings"] = 262144;
    if (s.experts > 0) {
        t["moe_intermediate_size"] = s.expertIntermediate;
        t["num_experts"] = s.experts;
        t["top_k_experts"] = s.expertsPerToken;
    }
    t["num_attention_heads"] = s.heads;
    t["num_global_key_value_heads"] = s.globalKvHeads;
    t["num_hidden_layers"] = s.layers;
    t["num_key_value_heads"] = s.kvHeads;
    t["num_kv_shared_layers"] = 0;
    t["rms_norm_eps"] = 1e-06;
    t["rope_parameters"] = {
        {"full_attention", {{"partial_rotary_factor", 0.25}, {"rope_theta", 1000000.0}, {"rope_type", "proportional"}}},
        {"sliding_attention", {{"rope_theta", 10000.0}, {"rope_type", "default"}}}};
    t["sliding_window"] = s.window;
    t["tie_word_embeddings"] = true;
    t["vocab_size"] = s.vocab;
    nlohmann::ordered_json c;
    c["architectures"] = {"Gemma4ForConditionalGeneration"};
    c["eos_token_id"] = {1, 106};
    c["image_token_id"] = 258880;
    c["model_type"] = "gemma4";
    nlohmann::ordered_json quantization = {{"group_size", kGroup}, {"bits", kBits}, {"mode", "affine"}};
    for (int i = 0; i < s.layers && s.experts > 0; ++i)
        quantization["language_model.model.layers." + std::to_string(i) + ".router.proj"] = {{"group_size", kGroup},
                                                                                             {"bits", kRouterBits}};
    c["quantization"] = quantization;
    c["text_config"] = t;
    c["tie_word_embeddings"] = true;
    return c;
}

std::vector<TensorSpec> gemma4Tensors(const ModelShape &s)
{
    const std::string m = "language_model.model.";
    std::vector<TensorSpec> specs;
    addLinear(specs, m + "embed_tokens", s.vocab, s.hidden, false);
    for (int i = 0; i < s.layers; ++i) {
        const std::string p = m + "layers." + std::to_string(i);
        const bool full = isFullGemma4Layer(i);
        const int headDim = full ? s.globalHeadDim : s.headDim;
        const int kvHeads = full ? s.globalKvHeads : s.kvHeads;
        for (const char *norm : {"input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm",
                                 "post_feedforward_layernorm"})
            specs.push_back({p + "." + norm + ".weight", DType::BF16, {s.hidden}});
        specs.push_back({p + ".layer_scalar", DType::BF16, {1}});
        addLinear(specs, p + ".self_attn.q_proj", s.heads * headDim, s.hidden, false);
        addLinear(specs, p + ".self_attn.k_proj", kvHeads * headDim, s.hidden, false);
        if (!full)
            addLinear(specs, p + ".self_attn.v_proj", kvHeads * headDim, s.hidden, false);
        addLinear(specs, p + ".self_attn.o_proj", s.hidden, s.heads * headDim, false);
        specs.push_back({p + ".self_attn.q_norm.weight", DType::BF16, {headDim}});
        specs.push_back({p + ".self_attn.k_norm.weight", DType::BF16, {headDim}});
        addLinear(specs, p + ".mlp.gate_proj", s.intermediate, s.hidden, false);
        addLinear(specs, p + ".mlp.up_proj", s.intermediate, s.hidden, false);
        addLinear(specs, p + ".mlp.down_proj", s.hidden, s.intermediate, false);
        if (s.experts == 0)
            continue;
        addLinear(specs, p + ".router.proj", s.experts, s.hidden, false, kRouterBits);
        specs.push_back({p + ".router.scale", DType::BF16, {s.hidden}});
        specs.push_back({p + ".router.per_expert_scale", DType::BF16, {s.experts}});
        const std::string e = p + ".experts.switch_glu.";
        addLinear(specs, e + "gate_proj", s.expertIntermediate, s.hidden, false, kBits, s.experts);
        addLinear(specs, e + "up_proj", s.expertIntermediate, s.hidden, false, kBits, s.experts);
        addLinear(specs, e + "down_proj", s.hidden, s.expertIntermediate, false, kBits, s.experts);
        for (const char *norm : {"pre_feedforward_layernorm_2", "post_feedforward_layernorm_1",
                                 "post_feedforward_layernorm_2"})
            specs.push_back({p + "." + norm + ".weight", DType::BF16, {s.hidden}});
    }
    specs.push_back({m + "norm.weight", DType::BF16, {s.hidden}});
    return specs;
}

nlohmann::ordered_json config(const ModelShape &s)
{
    if (s.gemma4)
        return gemma4Config(s);
    if (s.experts > 0)
        return qwen3MoeConfig(s);
    nlohmann::ordered_json c;
    c["architectures"] = {"Qwen2ForCausalLM"};
    c["attention_dropout"] = 0.0;
    c["bos_token_id"] = 151643;
    c["eos_token_id"] = 151645;
    c["hidden_act"] = "silu";
    c["hidden_size"] = s.hidden;
    c["initializer_range"] = 0.02;
    c["intermediate_size"] = s.intermediate;
    c["max_position_embeddings"] = 32768;
    c["max_window_layers"] = s.maxWindowLayers;
    c["model_type"] = "qwen2";
    c["num_attention_heads"] = s.heads;
    c["num_hidden_layers"] = s.layers;
    c["num_key_value_heads"] = s.kvHeads;
    c["quantization"] = {{"group_size", kGroup}, {"bits", kBits}};
    c["quantization_config"] = {{"group_size", kGroup}, {"bits", kBits}};
    c["rms_norm_eps"] = 1e-06;
    c["rope_scaling"] = nullptr;
    c["rope_theta"] = 1000000.0;
    c["sliding_window"] = 131072;
    c["tie_word_embeddings"] = s.tied;
    c["torch_dtype"] = "bfloat16";
    c["transformers_version"] = "4.43.1";
    c["use_cache"] = true;
    c["use_sliding_window"] = false;
    c["vocab_size"] = s.vocab;
    return c;
}

std::vector<TensorSpec> tensors(const ModelShape &s)
{
    if (s.gemma4)
        return gemma4Tensors(s);
    const bool moe = s.experts > 0;
    const int headDim = moe ? s.headDim : s.hidden / s.heads;
    std::vector<TensorSpec> specs;
    if (!s.tied)
        addLinear(specs, "lm_head", s.vocab, s.hidden, false);
    addLinear(specs, "model.embed_tokens", s.vocab, s.hidden, false);
    for (int i = 0; i < s.layers; ++i) {
        const std::string p = "model.layers." + std::to_string(i);
        specs.push_back({p + ".input_layernorm.weight", DType::BF16, {s.hidden}});
        if (moe) {
            addLinear(specs, p + ".mlp.gate", s.experts, s.hidden, false, kRouterBits);
            addLinear(specs, p + ".mlp.switch_mlp.down_proj", s.hidden, s.expertIntermediate, false, kBits, s.experts);
            addLinear(specs, p + ".mlp.switch_mlp.gate_proj", s.expertIntermediate, s.hidden, false, kBits, s.experts);
            addLinear(specs, p + ".mlp.switch_mlp.up_proj", s.expertIntermediate, s.hidden, false, kBits, s.experts);
        } else {
            addLinear(specs, p + ".mlp.down_proj", s.hidden, s.intermediate, false);
            addLinear(specs, p + ".mlp.gate_proj", s.intermediate, s.hidden, false);
            addLinear(specs, p + ".mlp.up_proj", s.intermediate, s.hidden, false);
        }
        specs.push_back({p + ".post_attention_layernorm.weight", DType::BF16, {s.hidden}});
        addLinear(specs, p + ".self_attn.k_proj", s.kvHeads * headDim, s.hidden, !moe);
        if (moe)
            specs.push_back({p + ".self_attn.k_norm.weight", DType::BF16, {headDim}});
        addLinear(specs, p + ".self_attn.o_proj", s.hidden, s.heads * headDim, false);
        addLinear(specs, p + ".self_attn.q_proj", s.heads * headDim, s.hidden, !moe);
        if (moe)
            specs.push_back({p + ".self_attn.q_norm.weight", DType::BF16, {headDim}});
        addLinear(specs, p + ".self_attn.v_proj", s.kvHeads * headDim, s.hidden, !moe);
    }
    specs.push_back({"model.norm.weight", DType::BF16, {s.hidden}});
    return specs;
}

} // namespace

void writeSyntheticModel(const std::filesystem::path &folder, const ModelShape &s, const std::string &tensorPrefix)
{
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "config.json") << config(s).dump(2);
    std::vector<TensorSpec> specs = tensors(s);
    for (auto &spec : specs)
        spec.name = tensorPrefix + spec.name;

    // Shards of whole tensors in order, each at most kShardBytes unless one tensor is larger.
    std::vector<std::vector<TensorSpec>> shards(1);
    std::size_t shardBytes = 0;
    std::size_t total = 0;
    for (const auto &spec : specs) {
        if (shardBytes > 0 && shardBytes + spec.byteSize() > kShardBytes) {
            shards.emplace_back();
            shardBytes = 0;
        }
        shards.back().push_back(spec);
        shardBytes += spec.byteSize();
        total += spec.byteSize();
    }

    // Group biases centre the codes (0..15 or 0..255 at a scale of about 0.01): off centre, every
    // layer adds the same offset to every token, the hidden states of all tokens become nearly
    // one vector, and every token picks the same experts.
    std::map<std::string, std::int64_t> groupsOf; // biases tensor -> groups per row
    for (const auto &spec : specs) {
        if (spec.name.ends_with(".biases"))
            groupsOf[spec.name] = spec.shape.back();
    }
    std::map<std::string, int> biasesBits;
    for (const auto &spec : specs) {
        if (spec.dtype != DType::U32 || !spec.name.ends_with(".weight"))
            continue;
        const std::string biases = spec.name.substr(0, spec.name.size() - std::string(".weight").size()) + ".biases";
        if (const auto groups = groupsOf.find(biases); groups != groupsOf.end())
            biasesBits[biases] = static_cast<int>(spec.shape.back() * 32 / (groups->second * kGroup));
    }

    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    nlohmann::ordered_json index;
    index["metadata"] = {{"total_size", total}};
    for (std::size_t n = 0; n < shards.size(); ++n) {
        char file[64];
        std::snprintf(file, sizeof file, "model-%05zu-of-%05zu.safetensors", n + 1, shards.size());
        const auto &shard = shards[n];
        // Codes random; scales about 0.01; group biases about -0.075 or -1.275 (centring 4- or
        // 8-bit codes); norm
        // weights and projection biases about 1 and 0.
        writeSafetensors(folder / file, shard, [&](std::size_t i, std::size_t, std::span<std::byte> out) {
            const std::string &name = shard[i].name;
            if (shard[i].dtype == DType::U32) {
                for (std::size_t k = 0; k + 8 <= out.size(); k += 8) {
                    const std::uint64_t v = next();
                    std::memcpy(out.data() + k, &v, 8);
                }
                return;
            }
            // Norm weights and gemma4's per-layer and router scales: about 1.
            const bool norm = name.ends_with("norm.weight") || name.ends_with("layer_scalar") ||
                              name.ends_with(".scale") || name.ends_with("per_expert_scale");
            const bool scales = name.ends_with(".scales");
            const bool groupBiases = name.ends_with(".biases");
            const auto codeBits = biasesBits.find(name);
            const float biasCentre = codeBits == biasesBits.end() ? 0.0f : -0.005f * ((1 << codeBits->second) - 1);
            for (std::size_t k = 0; k + 2 <= out.size(); k += 2) {
                const float jitter = static_cast<float>(next() & 0xff) / 256.0f;
                const float value = norm ? 1.0f + 0.1f * jitter
                                    : scales ? 0.008f + 0.004f * jitter
                                    : groupBiases ? biasCentre + 0.01f * (jitter - 0.5f)
                                                  : 0.1f * (jitter - 0.5f);
                const std::uint16_t bits = engine::floatToBf16(value);
                std::memcpy(out.data() + k, &bits, 2);
            }
        });
        for (const auto &spec : shard)
            index["weight_map"][spec.name] = file;
    }
    std::ofstream(folder / "model.safetensors.index.json") << index.dump(2);
}

} // namespace qm::bench
