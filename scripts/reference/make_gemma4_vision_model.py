#!/usr/bin/python3
"""Writes a small random gemma4 folder WITH its vision tower, laid out as the catalog's Gemma 4
folders are, and the decoder's output with an image in the prompt.

The folder joins the dense text model of make_gemma4_test_models.py (sliding window 4, with
use_bidirectional_attention "vision") and a vision tower of make_gemma4_vision_reference.py (64 wide,
4-bit where the input width divides by 64, else BF16, two 8-bit overrides) projecting into the
text width; the Gemma-4-form tokenizer, the real chat template, processor_config.json and a
generation config make whole chat turns possible. decoder_expected.json holds a prompt with one
image's soft tokens (from the float64 vision pass) between text, and from the float64 decoder the
logits at every position, plain and with int8-rounded product inputs; in the sliding layers the
image's tokens see each other both ways. The script checks that this mask and the image both move
the logits clearly, so a test against them notices either going missing.

Usage: make_gemma4_vision_model.py OUTPUT_FOLDER
Needs only Debian's python3-numpy. The output is committed; the C++ tests never run this.
"""

import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_gemma4_chat_models as chat  # noqa: E402
import make_gemma4_test_models as gemma4  # noqa: E402
import make_gemma4_vision_reference as vision  # noqa: E402
from make_image_preprocess_reference import pixels  # noqa: E402
from make_test_models import write_weights  # noqa: E402

IMAGE = (24, 16)    # width, height: 6 x 4 patches, 3 x 2 = 6 soft tokens, more than the window
TEXT_BEFORE, TEXT_AFTER = 3, 4
SEED = 4104
MIN_EFFECT = 0.05   # how much the mask and the image must each move the last logits


def configure_tower():
    vision.VISION = dict(vision.VISION, hidden_size=64, intermediate_size=96, head_dim=32)
    vision.QUANT = (4, 64)
    vision.TEXT_HIDDEN = gemma4.HIDDEN


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    ids = chat.tokenizer_ids()
    configure_tower()

    spec = dict(gemma4.MODELS[0], name="gemma4-vision-q4-g64")
    text = gemma4.build(spec, spec["seed"])
    del text.tensors["vision_tower.patch_embedder.weight"]
    config = gemma4.make_config(spec)
    config["text_config"]["use_bidirectional_attention"] = "vision"
    config["vision_config"] = vision.VISION
    config["vision_soft_tokens_per_image"] = vision.PROCESSOR["image_processor"]["max_soft_tokens"]
    for module, (bits, group) in vision.OVERRIDES.items():
        config["quantization"][module] = {"group_size": group, "bits": bits}
    config["quantization_config"] = dict(config["quantization"])
    assert config["quantization"]["group_size"] == vision.QUANT[1]

    width, height = IMAGE
    planes = vision.preprocess(pixels(width, height, False), vision.PROCESSOR["image_processor"])
    # Seeds of the tower and the text around the image: the first whose int8 inputs keep clear of
    # rounding ties.
    for seed in range(SEED, SEED + 500):
        try:
            tower = vision.build(seed)
            expected = reference(text, tower, config, ids, planes, seed)
            break
        except RuntimeError as e:
            print(f"seed {seed}: {e}")
    else:
        raise RuntimeError("no seed without rounding ties")
    expected["image"] = {"width": width, "height": height}
    with open(os.path.join(folder, "decoder_expected.json"), "w") as f:
        json.dump(expected, f, separators=(",", ":"))

    tensors = dict(text.tensors)
    tensors.update(tower.tensors)
    write_weights(folder, tensors, 1)
    chat.write_chat_files(folder, config, ids)
    with open(os.path.join(folder, "processor_config.json"), "w") as f:
        json.dump(vision.PROCESSOR, f, indent=2)
    print(f"wrote {folder}: vocabulary {gemma4.VOCAB}, {len(tensors)} tensors")


def reference(text, tower, config, ids, planes, seed):
    """The expected outputs for a prompt of random text (from `seed`) around the image."""
    rng = np.random.default_rng(seed)
    plain = [t for t in range(4, 600) if t not in ids.values()]
    before = [int(t) for t in rng.choice(plain, TEXT_BEFORE)]
    after = [int(t) for t in rng.choice(plain, TEXT_AFTER)]
    expected = {"seed": seed, "image_start": TEXT_BEFORE + 1}
    for suffix, int8 in (("", False), ("_int8", True)):
        soft = vision.forward(tower, planes, int8).astype(np.float32).astype(np.float64)
        count = soft.shape[0]
        prompt = before + [ids["<|image>"]] + [ids["<|image|>"]] * count + [ids["<image|>"]] + after
        first = TEXT_BEFORE + 1
        rows = {first + i: soft[i] for i in range(count)}
        image_of = [0 if first <= i < first + count else -1 for i in range(len(prompt))]
        logits = gemma4.forward(text.values, config, prompt, int8, tie_check=int8, rows=rows, image_of=image_of)
        causal = gemma4.forward(text.values, config, prompt, int8, rows=rows)
        blank = gemma4.forward(text.values, config, prompt, int8, image_of=image_of)
        mask_effect = float(np.abs(logits[-1] - causal[-1]).max())
        image_effect = float(np.abs(logits[-1] - blank[-1]).max())
        print(f"seed {seed}{suffix}: {count} soft tokens, mask moves the last logits by {mask_effect:.3f}, "
              f"the image by {image_effect:.3f}")
        if min(mask_effect, image_effect) < MIN_EFFECT:
            raise RuntimeError("the mask or the image hardly moves the logits; pick another seed")
        expected["prompt"] = prompt
        expected["soft_tokens" + suffix] = [[float(v) for v in row] for row in soft]
        expected["logits" + suffix] = [[float(np.float32(v)) for v in row] for row in logits]
    return expected


if __name__ == "__main__":
    main()
