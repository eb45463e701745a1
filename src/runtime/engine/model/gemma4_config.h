#pragma once

#include "runtime/engine/model_config.h"

#include <vector>

namespace qm::engine {

// The attention of one kind of gemma4 layer (sliding-window or full).
struct Gemma4AttentionShape
{
    int kvHeads = 0;
    int headDim = 0;
    int window = 0;             // positions seen, 0 = all
    bool valuesFromKeys = false; // attention_k_eq_v: no v_proj, values are the raw k_proj output
    double ropeTheta = 10000.0;
    double rotaryFraction = 1.0; // of the head's pairs that turn ("proportional" rotary)
};

// What config.json's text_config says about a gemma4 decoder beyond the shared keys.
struct Gemma4Settings
{
    Gemma4AttentionShape sliding;
    Gemma4AttentionShape full;
    std::vector<bool> fullLayers; // per layer: full attention (else sliding window)
    double logitSoftCap = 0.0;    // 0: none
    // use_bidirectional_attention "vision": in sliding-window layers the tokens of one image see
    // each other both ways (still within the window); full-attention layers stay causal.
    bool imagesBidirectional = false;
    bool moe = false;
    int expertCount = 0;
    int expertsPerToken = 0;
    int expertIntermediateSize = 0;

    // Throws EngineError naming the key for anything missing, invalid or not supported (per-layer
    // input embeddings, shared key-value layers, another activation).
    static Gemma4Settings fromConfig(const ModelConfig &config);

    const Gemma4AttentionShape &shape(int layer) const { return fullLayers[layer] ? full : sliding; }
};

} // namespace qm::engine
