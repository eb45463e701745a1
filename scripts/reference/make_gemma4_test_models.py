#!/usr/bin/python3
"""Writes small random gemma4 models in the layout of the multimodal MLX conversions, with
expected outputs, next to the ones make_test_models.py writes (same expected.json format).

config.json holds model_type "gemma4" with the decoder in text_config and the quantization at the
top level (4-bit, with 8-bit entries for single modules, as mixed-precision folders have them);
tensors live under language_model.model.*. The sliding window is smaller than the prompt, the
full-attention layers have their own head geometry and a partial ("proportional") rotary, and
the MoE model runs its experts beside the dense feed-forward. Logits and greedy tokens come from
an independent float64 NumPy forward pass without a cache, float32 and int8 input paths.

Usage: make_gemma4_test_models.py OUTPUT_FOLDER
"""

import json
import math
import os
import sys

import numpy as np

from make_test_models import (Builder, greedy, int8_inputs, rms_norm, to_bf16_bits, from_bf16_bits,
                              write_weights)

HIDDEN = 128
INTERMEDIATE = 192
HEADS = 4
VOCAB = 320
PROMPT_LENGTH = 9
GREEDY_STEPS = 12
MIN_ROUTING_MARGIN = 1e-4
# An int8 input this close to a rounding boundary (in code units) may round the other way in the
# runtime's float32 arithmetic; prompt passes must keep clear of that.
MIN_INT8_TIE_DISTANCE = 3e-5
P = "language_model.model"

MODELS = [
    dict(name="gemma4-dense-q4-g64-mixed8", seed=3008, dtype="bfloat16", quant=(4, 64),
         layer_types=["sliding_attention", "sliding_attention", "full_attention", "sliding_attention"],
         kv_heads=2, head_dim=32, global_kv_heads=1, global_head_dim=64, k_eq_v=True, window=4,
         overrides={f"{P}.embed_tokens": (8, 64), f"{P}.layers.0.self_attn.q_proj": (8, 32),
                    f"{P}.layers.2.self_attn.k_proj": (8, 64), f"{P}.layers.3.mlp.down_proj": (8, 64)}),
    dict(name="gemma4-moe-q4-g64-mixed8", seed=3003, dtype="bfloat16", quant=(4, 64), pattern=3, layers=3,
         kv_heads=2, head_dim=32, global_kv_heads=2, global_head_dim=64, k_eq_v=False, window=5,
         moe=dict(experts=8, top_k=2, intermediate=64),
         overrides={f"{P}.layers.0.router.proj": (8, 64), f"{P}.layers.1.router.proj": (8, 64),
                    f"{P}.layers.2.router.proj": (8, 64),
                    f"{P}.layers.1.experts.switch_glu.down_proj": (8, 32)}),
]


def layer_types(spec):
    if "layer_types" in spec:
        return spec["layer_types"]
    return ["full_attention" if (i + 1) % spec["pattern"] == 0 else "sliding_attention"
            for i in range(spec["layers"])]


def head_shape(spec, kind):
    if kind == "full_attention":
        return spec["global_kv_heads"], spec["global_head_dim"]
    return spec["kv_heads"], spec["head_dim"]


def build(spec, seed):
    b = Builder(spec, np.random.default_rng(seed))
    b.linear(f"{P}.embed_tokens", VOCAB, HIDDEN, 0.3)
    for i, kind in enumerate(layer_types(spec)):
        p = f"{P}.layers.{i}"
        kv_heads, head_dim = head_shape(spec, kind)
        # The post norms set each block's share of the residual against the scaled embedding.
        for norm, mean in (("input_layernorm", 1.0), ("post_attention_layernorm", 8.0),
                           ("pre_feedforward_layernorm", 1.0), ("post_feedforward_layernorm", 10.0)):
            b.dense(f"{p}.{norm}.weight", (HIDDEN,), 0.2 * mean, mean)
        b.dense(f"{p}.layer_scalar", (1,), 0.1, 1.0)
        b.linear(f"{p}.self_attn.q_proj", HEADS * head_dim, HIDDEN, 0.25)
        b.linear(f"{p}.self_attn.k_proj", kv_heads * head_dim, HIDDEN, 0.25)
        if not (spec["k_eq_v"] and kind == "full_attention"):
            b.linear(f"{p}.self_attn.v_proj", kv_heads * head_dim, HIDDEN, 0.25)
        b.linear(f"{p}.self_attn.o_proj", HIDDEN, HEADS * head_dim, 0.1)
        b.dense(f"{p}.self_attn.q_norm.weight", (head_dim,), 0.2, 1.0)
        b.dense(f"{p}.self_attn.k_norm.weight", (head_dim,), 0.2, 1.0)
        b.linear(f"{p}.mlp.gate_proj", INTERMEDIATE, HIDDEN, 0.1)
        b.linear(f"{p}.mlp.up_proj", INTERMEDIATE, HIDDEN, 0.1)
        b.linear(f"{p}.mlp.down_proj", HIDDEN, INTERMEDIATE, 0.15)
        if spec.get("moe"):
            moe = spec["moe"]
            b.linear(f"{p}.router.proj", moe["experts"], HIDDEN, 0.3)
            b.dense(f"{p}.router.scale", (HIDDEN,), 0.2, 1.0)
            b.dense(f"{p}.router.per_expert_scale", (moe["experts"],), 0.2, 1.0)
            e = f"{p}.experts.switch_glu"
            b.stacked(f"{e}.gate_proj", moe["experts"], moe["intermediate"], HIDDEN, 0.1)
            b.stacked(f"{e}.up_proj", moe["experts"], moe["intermediate"], HIDDEN, 0.1)
            b.stacked(f"{e}.down_proj", moe["experts"], HIDDEN, moe["intermediate"], 0.15)
            for norm in ("pre_feedforward_layernorm_2", "post_feedforward_layernorm_1",
                         "post_feedforward_layernorm_2"):
                b.dense(f"{p}.{norm}.weight", (HIDDEN,), 0.2, 1.0)
    b.dense(f"{P}.norm.weight", (HIDDEN,), 0.2, 1.0)
    # Vision tensors the decoder never reads, as the multimodal folders hold them.
    b.dense("vision_tower.patch_embedder.weight", (8, 4), 0.1)
    return b


def make_config(spec):
    bits, group = spec["quant"]
    text = {
        "model_type": "gemma4_text",
        "hidden_size": HIDDEN,
        "intermediate_size": INTERMEDIATE,
        "num_hidden_layers": len(layer_types(spec)),
        "num_attention_heads": HEADS,
        "num_key_value_heads": spec["kv_heads"],
        "head_dim": spec["head_dim"],
        "num_global_key_value_heads": spec["global_kv_heads"],
        "global_head_dim": spec["global_head_dim"],
        "attention_k_eq_v": spec["k_eq_v"],
        "sliding_window": spec["window"],
        "hidden_activation": "gelu_pytorch_tanh",
        "final_logit_softcapping": 30.0,
        "rms_norm_eps": 1e-6,
        "max_position_embeddings": 256,
        "vocab_size": VOCAB,
        "hidden_size_per_layer_input": 0,
        "num_kv_shared_layers": 0,
        "use_double_wide_mlp": False,
        "attention_bias": False,
        "tie_word_embeddings": True,
        "eos_token_id": 1,
        "rope_parameters": {
            "sliding_attention": {"rope_type": "default", "rope_theta": 10000.0},
            "full_attention": {"rope_type": "proportional", "partial_rotary_factor": 0.25,
                               "rope_theta": 1000000.0},
        },
    }
    if "layer_types" in spec:
        text["layer_types"] = spec["layer_types"]
    else:
        text["sliding_window_pattern"] = spec["pattern"]
    if spec.get("moe"):
        moe = spec["moe"]
        text.update({"enable_moe_block": True, "num_experts": moe["experts"], "top_k_experts": moe["top_k"],
                     "moe_intermediate_size": moe["intermediate"]})
    quantization = {"group_size": group, "bits": bits, "mode": "affine"}
    for path, (o_bits, o_group) in spec.get("overrides", {}).items():
        quantization[path] = {"group_size": o_group, "bits": o_bits}
    return {
        "architectures": ["Gemma4ForConditionalGeneration"],
        "model_type": "gemma4",
        "text_config": text,
        "vision_config": {"model_type": "gemma4_vision", "hidden_size": 8},
        "image_token_id": 300,
        "eos_token_id": [1, 106 % VOCAB],
        "tie_word_embeddings": True,
        "quantization": quantization,
        "quantization_config": dict(quantization),
    }


# ---- the reference forward pass (float64, no cache) ------------------------------------------

def inverse_frequencies(text, kind, head_dim):
    params = text["rope_parameters"][kind]
    fraction = params.get("partial_rotary_factor", 1.0)
    turning = int(fraction * head_dim // 2)
    inv = np.zeros(head_dim // 2)
    inv[:turning] = 1.0 / params["rope_theta"] ** (np.arange(0, 2 * turning, 2, dtype=np.float64) / head_dim)
    return inv


def rotate(x, positions, inv_freq):
    half = x.shape[-1] // 2
    angles = positions[:, None] * inv_freq[None, :]
    cos, sin = np.cos(angles)[:, None, :], np.sin(angles)[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return np.concatenate([a * cos - b * sin, b * cos + a * sin], axis=-1)


def gelu_tanh(x):
    return 0.5 * x * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x ** 3)))


def embedding_scale():
    # sqrt(hidden) in the embedding's dtype (BF16 scales here), as the reference multiplies.
    return float(from_bf16_bits(to_bf16_bits(np.array([math.sqrt(HIDDEN)], dtype=np.float32)))[0])


def int8_tie_distance(h, group):
    x = h.astype(np.float32).reshape(h.shape[0], -1, group)
    top = np.abs(x).max(axis=2, keepdims=True)
    scaled = np.abs(x) * (np.float32(127) / np.where(top > 0, top, np.float32(1)))
    return float(np.abs(scaled - np.floor(scaled) - 0.5).min())


def forward(values, config, tokens, int8=False, tie_check=False, rows=None, image_of=None):
    """rows: {index: vector} replacing those tokens' embeddings as they are (an image's soft
    tokens); image_of: per token the image it belongs to or -1, for use_bidirectional_attention."""
    text = config["text_config"]
    quant = config["quantization"]
    eps = text["rms_norm_eps"]
    n = len(tokens)
    positions = np.arange(n, dtype=np.float64)
    x = values[f"{P}.embed_tokens.weight"][tokens] * embedding_scale()
    for index, row in (rows or {}).items():
        x[index] = row
    same_image = np.zeros((n, n), dtype=bool)
    if image_of is not None and text.get("use_bidirectional_attention") == "vision":
        marks = np.array(image_of)
        same_image = (marks[:, None] == marks[None, :]) & (marks[:, None] >= 0)

    def lin_input(prefix, h):
        if not int8:
            return h
        group = quant.get(prefix, quant)["group_size"]
        if tie_check and int8_tie_distance(h, group) < MIN_INT8_TIE_DISTANCE:
            raise RuntimeError(f"an int8 input of {prefix} is too close to a rounding tie; pick another seed")
        return int8_inputs(h, group)

    def lin(prefix, h):
        return lin_input(prefix, h) @ values[f"{prefix}.weight"].T

    def mlp(prefix, h):
        return lin(f"{prefix}.down_proj", gelu_tanh(lin(f"{prefix}.gate_proj", h)) * lin(f"{prefix}.up_proj", h))

    for i, kind in enumerate(layer_types_of(text)):
        p = f"{P}.layers.{i}"
        full = kind == "full_attention"
        kv_heads = text["num_global_key_value_heads"] if full else text["num_key_value_heads"]
        head_dim = text["global_head_dim"] if full else text["head_dim"]
        h = rms_norm(x, values[f"{p}.input_layernorm.weight"], eps)
        q = lin(f"{p}.self_attn.q_proj", h).reshape(n, HEADS, head_dim)
        k = lin(f"{p}.self_attn.k_proj", h).reshape(n, kv_heads, head_dim)
        v = k if full and text["attention_k_eq_v"] else lin(f"{p}.self_attn.v_proj", h).reshape(n, kv_heads, head_dim)
        q = rms_norm(q, values[f"{p}.self_attn.q_norm.weight"], eps)
        k = rms_norm(k, values[f"{p}.self_attn.k_norm.weight"], eps)
        v = rms_norm(v, 1.0, eps)
        inv = inverse_frequencies(text, kind, head_dim)
        q, k = rotate(q, positions, inv), rotate(k, positions, inv)
        seen = np.tril(np.ones((n, n), dtype=bool))
        if not full:
            # One image's tokens see each other both ways, still within the window.
            seen = (seen | same_image) & (np.arange(n)[:, None] - np.arange(n)[None, :] < text["sliding_window"])
        out = np.zeros((n, HEADS, head_dim))
        for hd in range(HEADS):
            kv = hd // (HEADS // kv_heads)
            scores = np.where(seen, q[:, hd, :] @ k[:, kv, :].T, -np.inf)
            scores = np.exp(scores - scores.max(axis=1, keepdims=True))
            out[:, hd, :] = scores / scores.sum(axis=1, keepdims=True) @ v[:, kv, :]
        attn = lin(f"{p}.self_attn.o_proj", out.reshape(n, HEADS * head_dim))
        x = x + rms_norm(attn, values[f"{p}.post_attention_layernorm.weight"], eps)
        if text.get("enable_moe_block"):
            dense = rms_norm(mlp(f"{p}.mlp", rms_norm(x, values[f"{p}.pre_feedforward_layernorm.weight"], eps)),
                             values[f"{p}.post_feedforward_layernorm_1.weight"], eps)
            experts = moe(values, text, p, x, lin, lin_input)
            ff = dense + rms_norm(experts, values[f"{p}.post_feedforward_layernorm_2.weight"], eps)
        else:
            ff = mlp(f"{p}.mlp", rms_norm(x, values[f"{p}.pre_feedforward_layernorm.weight"], eps))
        x = (x + rms_norm(ff, values[f"{p}.post_feedforward_layernorm.weight"], eps)) * values[f"{p}.layer_scalar"][0]
    x = rms_norm(x, values[f"{P}.norm.weight"], eps)
    cap = text["final_logit_softcapping"]
    return cap * np.tanh(lin(f"{P}.embed_tokens", x) / cap)


def moe(values, text, p, x, lin, lin_input):
    eps = text["rms_norm_eps"]
    top_k = text["top_k_experts"]
    routed = rms_norm(x, values[f"{p}.router.scale"] / math.sqrt(HIDDEN), eps)
    logits = lin(f"{p}.router.proj", routed)
    h = rms_norm(x, values[f"{p}.pre_feedforward_layernorm_2.weight"], eps)
    e = f"{p}.experts.switch_glu"
    gate_in, up_in = lin_input(f"{e}.gate_proj", h), lin_input(f"{e}.up_proj", h)
    out = np.zeros_like(x)
    for t in range(x.shape[0]):
        order = sorted(range(len(logits[t])), key=lambda j: (-logits[t][j], j))
        chosen = order[:top_k]
        if logits[t][order[top_k - 1]] - logits[t][order[top_k]] < MIN_ROUTING_MARGIN:
            raise RuntimeError("expert choice too close to a tie; pick another seed")
        weights = np.exp(logits[t][chosen] - logits[t][chosen].max())
        weights = weights / weights.sum() * values[f"{p}.router.per_expert_scale"][chosen]
        for j, w in zip(chosen, weights):
            act = gelu_tanh(values[f"{e}.gate_proj.weight"][j] @ gate_in[t]) * (values[f"{e}.up_proj.weight"][j] @ up_in[t])
            out[t] += w * (values[f"{e}.down_proj.weight"][j] @ lin_input(f"{e}.down_proj", act[None, :])[0])
    return out


def layer_types_of(text):
    if "layer_types" in text:
        return text["layer_types"]
    pattern = text["sliding_window_pattern"]
    return ["full_attention" if (i + 1) % pattern == 0 else "sliding_attention"
            for i in range(text["num_hidden_layers"])]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = sys.argv[1]
    for spec in MODELS:
        folder = os.path.join(root, spec["name"])
        os.makedirs(folder, exist_ok=True)
        builder = build(spec, spec["seed"])
        config = make_config(spec)
        with open(os.path.join(folder, "config.json"), "w") as f:
            json.dump(config, f, indent=2)
        write_weights(folder, builder.tensors, 1)
        rng = np.random.default_rng(spec["seed"] + 1000)
        prompt = [int(t) for t in rng.integers(4, VOCAB, PROMPT_LENGTH)]
        expected = {"prompt": prompt}
        for suffix, int8 in (("", False), ("_int8", True)):
            logits = forward(builder.values, config, prompt, int8, tie_check=int8)
            expected["logits" + suffix] = [[float(np.float32(v)) for v in row] for row in logits]
            expected["greedy" + suffix] = greedy(builder.values, config, prompt, GREEDY_STEPS, int8, forward)
            print(f"{spec['name']}{suffix}: greedy {expected['greedy' + suffix]}")
        with open(os.path.join(folder, "expected.json"), "w") as f:
            json.dump(expected, f, separators=(",", ":"))


if __name__ == "__main__":
    main()
