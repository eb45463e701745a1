#!/usr/bin/python3
"""Writes two small random gemma4 folders (dense and MoE, mixed 4/8-bit) laid out as the catalog's
Gemma 4 folders are, so a whole chat turn can run on them.

Each folder holds config.json in the multimodal form (from make_gemma4_test_models.py, with a
vocabulary wide enough for the tokenizer and the image token at <|image|>'s id), model.safetensors,
tokenizer.json and tokenizer_config.json in Gemma's form (the small Gemma-4-form tokenizer kept
with the tokenizer tests: byte fallback, the turn, channel, tool and tool-call tokens),
chat_template.jinja (the real gemma-4 template) and generation_config.json.

Usage: make_gemma4_chat_models.py OUTPUT_FOLDER
Needs only Debian's python3-numpy. The output is committed; the C++ tests never run this.
"""

import json
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_gemma4_test_models as gemma4  # noqa: E402
from make_test_models import write_weights  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOKENIZER = os.path.join(ROOT, "tests/runtime/text/data/tokenizer/gemma4-form")
TEMPLATE = os.path.join(ROOT, "tests/runtime/text/data/templates/gemma-4-31B-it.jinja")
END_IDS = [1, 106]  # <eos>, <turn|>
NAMES = {"gemma4-dense-q4-g64-mixed8": "tiny-gemma4-dense", "gemma4-moe-q4-g64-mixed8": "tiny-gemma4-moe"}


def tokenizer_ids():
    """The added tokens' ids of the Gemma-4-form tokenizer; sets gemma4.VOCAB to cover them in
    whole quantization groups."""
    with open(os.path.join(TOKENIZER, "tokenizer.json"), encoding="utf-8") as f:
        tokenizer = json.load(f)
    ids = {a["content"]: a["id"] for a in tokenizer["added_tokens"]}
    assert ids["<eos>"] == END_IDS[0] and ids["<turn|>"] == END_IDS[1], ids
    size = max(max(tokenizer["model"]["vocab"].values()), max(ids.values())) + 1
    gemma4.VOCAB = (size + 63) // 64 * 64  # whole quantization groups
    return ids


def write_chat_files(folder, config, ids):
    """The token ids in config; the tokenizer, the template and a generation config beside it."""
    config["text_config"]["max_position_embeddings"] = 4096
    config["image_token_id"] = ids["<|image|>"]
    config["boi_token_id"] = ids["<|image>"]
    config["eoi_token_id"] = ids["<image|>"]
    config["eos_token_id"] = END_IDS
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=2)
    for name in ("tokenizer.json", "tokenizer_config.json"):
        shutil.copyfile(os.path.join(TOKENIZER, name), os.path.join(folder, name))
    shutil.copyfile(TEMPLATE, os.path.join(folder, "chat_template.jinja"))
    with open(os.path.join(folder, "generation_config.json"), "w") as f:
        json.dump({"bos_token_id": ids["<bos>"], "eos_token_id": END_IDS, "pad_token_id": ids["<pad>"],
                   "do_sample": True, "temperature": 1.0, "top_k": 64, "top_p": 0.95}, f, indent=2)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    ids = tokenizer_ids()
    for spec in gemma4.MODELS:
        folder = os.path.join(sys.argv[1], NAMES[spec["name"]])
        os.makedirs(folder, exist_ok=True)
        builder = gemma4.build(spec, spec["seed"])
        write_chat_files(folder, gemma4.make_config(spec), ids)
        write_weights(folder, builder.tensors, 1)
        print(f"{folder}: vocabulary {gemma4.VOCAB}, end ids {END_IDS}")


if __name__ == "__main__":
    main()
