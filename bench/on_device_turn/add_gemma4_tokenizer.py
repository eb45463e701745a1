#!/usr/bin/env python3
"""Adds the chat-side files to a generated Gemma 4 folder (qm_runtime_engine_bench --shape
gemma4-31b|gemma4-26b-a4b --keep): a tokenizer.json in Gemma 4's form over the real 262k
vocabulary of the Gemma 3 tokenizer (the test build unpacks it; the chat-template tokens are put
at Gemma 4's ids in place of Gemma 3's reserved ones), tokenizer_config.json, the real gemma-4
chat template and a generation config, so that qm_on_device_turn_bench can load the folder as a
catalog model.

Usage: add_gemma4_tokenizer.py MODEL_FOLDER GEMMA3_TOKENIZER_DIR CHAT_TEMPLATE
  e.g. add_gemma4_tokenizer.py /tmp/g31/gemma-4-31b-it-4bit build/tests/runtime/text/data/gemma3 \
       ../shared/fixtures/chat-templates/gemma-4-31B-it.jinja
"""
import json
import pathlib
import shutil
import sys

# Gemma 4's chat-template tokens and their ids; media tokens at the ids of Gemma 3's image tokens
# and the config's image_token_id.
GEMMA4_TOKENS = {
    46: "<|tool>", 47: "<tool|>", 48: "<|tool_call>", 49: "<tool_call|>", 50: "<|tool_response>",
    51: "<tool_response|>", 52: '<|"|>', 98: "<|think|>", 100: "<|channel>", 101: "<channel|>",
    105: "<|turn>", 106: "<turn|>", 255999: "<|image>", 256000: "<image|>", 258880: "<|image|>",
}


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    folder, gemma3, template = (pathlib.Path(a) for a in sys.argv[1:])
    tokenizer = json.loads((gemma3 / "tokenizer.json").read_text(encoding="utf-8"))
    vocab = tokenizer["model"]["vocab"]
    by_id = {i: t for t, i in vocab.items()}
    for token_id, content in GEMMA4_TOKENS.items():
        if content in vocab:
            sys.exit(f"{content} is already in the vocabulary")
        old = by_id[token_id]
        del vocab[old]
        vocab[content] = token_id
    added = {entry["id"]: entry for entry in tokenizer["added_tokens"]}
    for token_id, content in GEMMA4_TOKENS.items():
        entry = added.setdefault(token_id, {"id": token_id, "single_word": False, "lstrip": False,
                                            "rstrip": False, "normalized": False})
        entry["content"] = content
        entry["special"] = True
    tokenizer["added_tokens"] = sorted(added.values(), key=lambda e: e["id"])
    (folder / "tokenizer.json").write_text(json.dumps(tokenizer, ensure_ascii=False), encoding="utf-8")
    (folder / "tokenizer_config.json").write_text(json.dumps({
        "add_bos_token": True, "add_eos_token": False, "bos_token": "<bos>", "eos_token": "<eos>",
        "pad_token": "<pad>", "unk_token": "<unk>", "tokenizer_class": "GemmaTokenizer"}, indent=1))
    (folder / "generation_config.json").write_text(json.dumps({
        "bos_token_id": 2, "eos_token_id": [1, 106], "pad_token_id": 0}, indent=1))
    shutil.copyfile(template, folder / "chat_template.jinja")


if __name__ == "__main__":
    main()
