#include "runtime/engine/model/gemma4_config.h"

#include "runtime/engine/engine_error.h"

namespace qm::engine {

namespace {

using Json = nlohmann::ordered_json;

class TextKeys
{
public:
    explicit TextKeys(const Json &json)
        : m_json(json)
    {
    }

    [[noreturn]] void fail(const std::string &key, const std::string &what) const
    {
        throw EngineError("config.json text_config: \"" + key + "\" " + what);
    }

    bool has(const std::string &key) const { return m_json.contains(key) && !m_json.at(key).is_null(); }

    int count(const std::string &key, int fallback, int minimum = 1) const
    {
        if (!has(key))
            return fallback;
        const Json &v = m_json.at(key);
        if (!v.is_number_integer() || v.get<std::int64_t>() < minimum || v.get<std::int64_t>() > (1 << 30))
            fail(key, minimum == 0 ? "must be a whole number" : "must be a positive integer");
        return v.get<int>();
    }

    double number(const Json &object, const std::string &key, double fallback, const std::string &where) const
    {
        if (!object.contains(key) || object.at(key).is_null())
            return fallback;
        if (!object.at(key).is_number())
            fail(where + "." + key, "must be a number");
        return object.at(key).get<double>();
    }

    bool flag(const std::string &key, bool fallback) const
    {
        if (!has(key))
            return fallback;
        if (!m_json.at(key).is_boolean())
            fail(key, "must be true or false");
        return m_json.at(key).get<bool>();
    }

    // rope_parameters.<type>: theta, and the rotating share of a "proportional" rotary.
    void rope(const std::string &type, Gemma4AttentionShape &shape) const
    {
        if (!has("rope_parameters"))
            return;
        const Json &all = m_json.at("rope_parameters");
        if (!all.is_object())
            fail("rope_parameters", "must be an object");
        if (!all.contains(type))
            return;
        const Json &p = all.at(type);
        const std::string where = "rope_parameters." + type;
        if (!p.is_object())
            fail(where, "must be an object");
        const std::string kind = p.contains("rope_type") && p.at("rope_type").is_string()
                                     ? p.at("rope_type").get<std::string>()
                                     : "default";
        if (kind != "default" && kind != "proportional")
            fail(where + ".rope_type", "is \"" + kind + "\"; supported are \"default\" and \"proportional\"");
        shape.ropeTheta = number(p, "rope_theta", shape.ropeTheta, where);
        shape.rotaryFraction = number(p, "partial_rotary_factor", shape.rotaryFraction, where);
        if (shape.ropeTheta <= 1.0)
            fail(where + ".rope_theta", "is out of range");
        if (shape.rotaryFraction <= 0.0 || shape.rotaryFraction > 1.0)
            fail(where + ".partial_rotary_factor", "must be in (0, 1]");
        // The "default" kind would turn a narrower head with frequencies of its own width: not
        // the "proportional" reading the engine implements, and no Gemma 4 config asks for it.
        if (kind == "default" && shape.rotaryFraction != 1.0)
            fail(where + ".partial_rotary_factor", "is read only with rope_type \"proportional\"");
        if (number(p, "factor", 1.0, where) != 1.0)
            fail(where + ".factor", "is not supported");
    }

private:
    const Json &m_json;
};

std::vector<bool> fullLayerPattern(const Json &json, const TextKeys &keys, int layers)
{
    std::vector<bool> full(layers, false);
    if (keys.has("layer_types")) {
        const Json &types = json.at("layer_types");
        if (!types.is_array() || static_cast<int>(types.size()) != layers)
            keys.fail("layer_types", "must list one type per layer (" + std::to_string(layers) + ")");
        for (int i = 0; i < layers; ++i) {
            if (types[i] == "full_attention")
                full[i] = true;
            else if (types[i] != "sliding_attention")
                keys.fail("layer_types", "holds " + types[i].dump() +
                                             "; supported are \"sliding_attention\" and \"full_attention\"");
        }
        return full;
    }
    const int pattern = keys.count("sliding_window_pattern", 5);
    for (int i = 0; i < layers; ++i)
        full[i] = (i + 1) % pattern == 0;
    return full;
}

} // namespace

Gemma4Settings Gemma4Settings::fromConfig(const ModelConfig &config)
{
    const Json &json = config.textConfig;
    const TextKeys keys(json);
    Gemma4Settings g;

    if (keys.count("hidden_size_per_layer_input", 0, 0) != 0)
        keys.fail("hidden_size_per_layer_input", "is not supported (per-layer input embeddings)");
    if (keys.count("num_kv_shared_layers", 0, 0) != 0)
        keys.fail("num_kv_shared_layers", "is not supported (shared key-value layers)");
    for (const char *key : {"hidden_activation", "hidden_act"}) {
        if (keys.has(key) && json.at(key) != "gelu_pytorch_tanh")
            keys.fail(key, "is " + json.at(key).dump() + "; supported is \"gelu_pytorch_tanh\"");
    }
    if (config.attentionBias)
        keys.fail("attention_bias", "is not supported");

    g.sliding = {config.kvHeadCount, config.headDim, keys.count("sliding_window", 512), false, 10000.0, 1.0};
    g.full = {keys.count("num_global_key_value_heads", config.kvHeadCount),
              keys.count("global_head_dim", config.headDim), 0, keys.flag("attention_k_eq_v", false), 1000000.0,
              1.0};
    keys.rope("sliding_attention", g.sliding);
    keys.rope("full_attention", g.full);
    for (const auto *shape : {&g.sliding, &g.full}) {
        if (config.headCount % shape->kvHeads != 0)
            keys.fail(shape == &g.full ? "num_global_key_value_heads" : "num_key_value_heads",
                      "must divide num_attention_heads");
        if (shape->headDim % 2 != 0)
            keys.fail(shape == &g.full ? "global_head_dim" : "head_dim", "must be even");
    }
    g.fullLayers = fullLayerPattern(json, keys, config.layerCount);

    if (keys.has("final_logit_softcapping")) {
        g.logitSoftCap = keys.number(json, "final_logit_softcapping", 0.0, "text_config");
        if (g.logitSoftCap < 0.0)
            keys.fail("final_logit_softcapping", "must not be negative");
    }
    if (keys.has("use_bidirectional_attention")) {
        if (json.at("use_bidirectional_attention") != "vision")
            keys.fail("use_bidirectional_attention",
                      "is " + json.at("use_bidirectional_attention").dump() + "; supported is \"vision\" or null");
        g.imagesBidirectional = true;
    }
    g.moe = keys.flag("enable_moe_block", false);
    if (g.moe) {
        g.expertCount = keys.count("num_experts", 0);
        g.expertsPerToken = keys.count("top_k_experts", 0);
        g.expertIntermediateSize = keys.count("moe_intermediate_size", 0);
        if (g.expertCount == 0 || g.expertsPerToken == 0 || g.expertIntermediateSize == 0)
            keys.fail(g.expertCount == 0 ? "num_experts" : g.expertsPerToken == 0 ? "top_k_experts" : "moe_intermediate_size",
                      "is missing (enable_moe_block is true)");
        if (g.expertsPerToken > g.expertCount)
            keys.fail("top_k_experts", "exceeds num_experts");
    }
    return g;
}

} // namespace qm::engine
