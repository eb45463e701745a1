/*
 * Turns a model's text config into a Gemma4Settings and throws on values the engine cannot run.
 * fromConfig first rejects unsupported features, then fills the sliding and full attention shapes
 * with defaults, and readRope overwrites their rotary values from the nested rope objects. Only
 * then are both shapes checked against the head count. The layer pattern, logit cap and expert
 * sizes follow, and read nothing from the shapes.
 */
#include "runtime/engine/model/gemma4_config.h"

#include <algorithm>

namespace qm::engine {

namespace {

// rope_parameters.<type>: theta, and the rotating share of a "proportional" rotary.
void readRope(const ConfigReader &keys, const std::string &type, Gemma4AttentionShape &shape)
{
    // A missing object, here or for the type below, keeps the rotary values the caller put in
    // shape.
    const auto all = keys.optionalObject("rope_parameters");
    if (!all)
        return;
    const auto p = all->optionalObject(type);
    if (!p)
        return;
    const std::string kind = p->optionalString("rope_type", "default");
    if (kind != "default" && kind != "proportional")
        p->fail("rope_type", "\"" + kind + "\" is not supported (supported are \"default\" and \"proportional\")");
    // The shape's current values serve as the fallbacks, so a config that gives only one of the
    // two keys keeps the other's default.
    shape.ropeTheta = p->optionalNumber("rope_theta", shape.ropeTheta);
    shape.rotaryFraction = p->optionalNumber("partial_rotary_factor", shape.rotaryFraction);
    // The defaults passed in are above 1, so a value that fails here came from the key itself and
    // find() has an entry to dereference. The fraction check below relies on the same thing with
    // its default of 1.
    if (shape.ropeTheta <= 1.0)
        p->failExpected("rope_theta", "a number above 1", *p->find("rope_theta"));
    if (shape.rotaryFraction <= 0.0 || shape.rotaryFraction > 1.0)
        p->failExpected("partial_rotary_factor", "a number above 0 and at most 1", *p->find("partial_rotary_factor"));
    // The "default" kind would turn a narrower head with frequencies of its own width: not
    // the "proportional" reading the engine implements, and no Gemma 4 config asks for it.
    if (kind == "default" && shape.rotaryFraction != 1.0)
        p->fail("partial_rotary_factor", "is read only with rope_type \"proportional\"");
    // A factor of 1 scales nothing, so it is accepted just like an absent one.
    if (p->optionalNumber("factor", 1.0) != 1.0)
        p->fail("factor", "is not supported");
}

std::vector<bool> fullLayerPattern(const ConfigReader &keys, int layers)
{
    // Layers start as sliding, so both branches below only have to mark the full ones.
    std::vector<bool> full(layers, false);
    if (keys.has("layer_types")) {
        const auto &types = keys.json().at("layer_types");
        // The length is checked before the loop indexes types by layer.
        if (!types.is_array() || static_cast<int>(types.size()) != layers)
            keys.failExpected("layer_types", "a list of one type per layer (" + std::to_string(layers) + ")", types);
        for (int i = 0; i < layers; ++i) {
            if (types[i] == "full_attention")
                full[i] = true;
            else if (types[i] != "sliding_attention")
                keys.fail("layer_types[" + std::to_string(i) + "]",
                          "expected \"sliding_attention\" or \"full_attention\", got " + ConfigReader::describe(types[i]));
        }
        return full;
    }
    // Without an explicit list the last layer of each group is full: with a pattern of 5, layers
    // 4, 9 and 14 counted from 0.
    const int pattern = keys.optionalInt("sliding_window_pattern", 5);
    for (int i = 0; i < layers; ++i)
        full[i] = (i + 1) % pattern == 0;
    return full;
}

} // namespace

Gemma4Settings Gemma4Settings::fromConfig(const ModelConfig &config)
{
    const ConfigReader keys = config.textReader();
    Gemma4Settings g;

    if (keys.optionalInt("hidden_size_per_layer_input", 0, 0) != 0)
        keys.fail("hidden_size_per_layer_input", "is not supported (per-layer input embeddings)");
    if (keys.optionalInt("num_kv_shared_layers", 0, 0) != 0)
        keys.fail("num_kv_shared_layers", "is not supported (shared key-value layers)");
    // The activation may stand under either key, so both are checked; an absent one counts as the
    // supported value.
    for (const char *key : {"hidden_activation", "hidden_act"}) {
        const std::string activation = keys.optionalString(key, "gelu_pytorch_tanh");
        if (activation != "gelu_pytorch_tanh")
            keys.fail(key, "\"" + activation + "\" is not supported (only \"gelu_pytorch_tanh\")");
    }
    if (config.attentionBias)
        keys.fail("attention_bias", "is not supported");

    // A window as long as the context sees every position; a longer one would only size the
    // ring past anything the cache can hold.
    const int window = std::min(keys.optionalInt("sliding_window", 512), config.maxPositions);
    g.sliding = {config.kvHeadCount, config.headDim, window, false, 10000.0, 1.0};
    // Full layers fall back to the shared head sizes when they have no keys of their own; the 0 is
    // the window, meaning all positions.
    g.full = {keys.optionalInt("num_global_key_value_heads", config.kvHeadCount),
              keys.optionalInt("global_head_dim", config.headDim), 0, keys.optionalBool("attention_k_eq_v", false),
              1000000.0, 1.0};
    // Must follow the two assignments above, which would otherwise overwrite what was read with
    // the defaults.
    readRope(keys, "sliding_attention", g.sliding);
    readRope(keys, "full_attention", g.full);
    // Comparing addresses tells which shape is being checked, so that an error names the key its
    // value belongs to.
    for (const auto *shape : {&g.sliding, &g.full}) {
        const bool full = shape == &g.full;
        // Each key-value head serves an equal group of query heads: 8 heads with 2 key-value heads
        // make groups of 4, while 3 would leave a remainder.
        if (config.headCount % shape->kvHeads != 0)
            keys.fail(full ? "num_global_key_value_heads" : "num_key_value_heads",
                      std::to_string(shape->kvHeads) + " does not divide num_attention_heads (" +
                          std::to_string(config.headCount) + ")");
        if (shape->headDim % 2 != 0)
            keys.fail(full ? "global_head_dim" : "head_dim",
                      std::to_string(shape->headDim) + " is odd; rotary embedding needs an even head size");
        // Widened to 64 bits before multiplying, so that the product cannot overflow int before it
        // is compared.
        if (std::int64_t(config.headCount) * shape->headDim > ConfigReader::kMaxSize)
            keys.fail(full ? "global_head_dim" : "head_dim", "num_attention_heads × the head size is too large");
    }
    g.fullLayers = fullLayerPattern(keys, config.layerCount);

    g.logitSoftCap = keys.optionalNumber("final_logit_softcapping", 0.0);
    if (g.logitSoftCap < 0.0)
        keys.failExpected("final_logit_softcapping", "a number of at least 0", *keys.find("final_logit_softcapping"));
    if (keys.has("use_bidirectional_attention")) {
        const auto &value = keys.json().at("use_bidirectional_attention");
        if (value != "vision")
            keys.failExpected("use_bidirectional_attention", "\"vision\" or null", value);
        g.imagesBidirectional = true;
    }
    g.moe = keys.optionalBool("enable_moe_block", false);
    // Without the block the expert sizes stay 0 and their keys are not read.
    if (g.moe) {
        // requiredInt names a key that is missing (enable_moe_block is true).
        g.expertCount = keys.requiredInt("num_experts");
        g.expertsPerToken = keys.requiredInt("top_k_experts");
        g.expertIntermediateSize = keys.requiredInt("moe_intermediate_size");
        // Equality is allowed: each token then uses all the experts.
        if (g.expertsPerToken > g.expertCount)
            keys.fail("top_k_experts", std::to_string(g.expertsPerToken) + " exceeds num_experts (" +
                                           std::to_string(g.expertCount) + ")");
    }
    return g;
}

} // namespace qm::engine
