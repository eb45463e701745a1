#!/usr/bin/env python3
"""Writes the expected vision-tower input of a few synthetic images (python3-numpy only).

Pixels come from a formula the C++ test computes too, so no image files are needed. For each case
the output holds the resized size, the patch grid and sampled patch rows (float64 reference).
Usage: make_image_preprocess_reference.py OUTPUT.json
"""
import json
import math
import sys

import numpy as np

CLIP_MEAN = [0.48145466, 0.4578275, 0.40821073]
CLIP_STD = [0.26862954, 0.26130258, 0.27577711]
QWEN_VL = {"patch_size": 14, "merge_size": 2, "temporal_patch_size": 2, "min_pixels": 3136,
           "max_pixels": 12845056, "image_mean": CLIP_MEAN, "image_std": CLIP_STD}
SMALL = {"patch_size": 4, "merge_size": 2, "temporal_patch_size": 2, "min_pixels": 256,
         "max_pixels": 4096, "image_mean": [0.5, 0.25, 0.75], "image_std": [0.5, 0.125, 2.0]}


def pixels(width, height, grey):
    y, x = np.mgrid[0:height, 0:width].astype(np.int64)
    planes = [(x * 7 + y * 13 + c * 101 + (x * y) % 17) % 256 for c in range(3)]
    if grey:
        planes = [planes[0]] * 3
    return np.stack(planes, axis=-1).astype(np.float64)  # H x W x 3


def smart_resize(h, w, cfg):
    factor = cfg["patch_size"] * cfg["merge_size"]
    h_bar = round(h / factor) * factor
    w_bar = round(w / factor) * factor
    if h_bar * w_bar > cfg["max_pixels"]:
        beta = math.sqrt(h * w / cfg["max_pixels"])
        h_bar = max(factor, math.floor(h / beta / factor) * factor)
        w_bar = max(factor, math.floor(w / beta / factor) * factor)
    elif h_bar * w_bar < cfg["min_pixels"]:
        beta = math.sqrt(cfg["min_pixels"] / (h * w))
        h_bar = math.ceil(h * beta / factor) * factor
        w_bar = math.ceil(w * beta / factor) * factor
    return h_bar, w_bar


def cubic(x):
    a = -0.5
    x = np.abs(x)
    return np.where(x < 1, ((a + 2) * x - (a + 3)) * x * x + 1,
                    np.where(x < 2, (((x - 5) * x + 8) * x - 4) * a, 0.0))


def resize_matrix(n_in, n_out):
    """Rows: output samples; columns: input samples (bicubic, widened when shrinking)."""
    scale = n_in / n_out
    support = 2.0 * max(scale, 1.0)
    m = np.zeros((n_out, n_in))
    for o in range(n_out):
        centre = (o + 0.5) * scale
        lo = max(0, math.floor(centre - support + 0.5))
        hi = min(n_in, math.floor(centre + support + 0.5))
        idx = np.arange(lo, hi)
        w = cubic((idx + 0.5 - centre) / max(scale, 1.0))
        if w.sum() != 0:
            m[o, lo:hi] = w / w.sum()
    return m


def preprocess(image, cfg):
    h, w, _ = image.shape
    th, tw = smart_resize(h, w, cfg)
    across = resize_matrix(w, tw)
    down = resize_matrix(h, th)
    rows = np.einsum("px,yxc->ypc", across, image)
    resized = np.clip(np.einsum("oy,ypc->opc", down, rows), 0, 255)
    norm = (resized / 255.0 - np.array(cfg["image_mean"])) / np.array(cfg["image_std"])
    p, m, t = cfg["patch_size"], cfg["merge_size"], cfg["temporal_patch_size"]
    frames = np.repeat(norm.transpose(2, 0, 1)[None], t, axis=0)  # T x C x H x W
    gh, gw = th // p, tw // p
    patches = frames.reshape(1, t, 3, gh // m, m, p, gw // m, m, p)
    patches = patches.transpose(0, 3, 6, 4, 7, 2, 1, 5, 8).reshape(gh * gw, 3 * t * p * p)
    return (th, tw), (gh, gw), patches


CASES = [
    ("odd size", 37, 23, False, SMALL),
    ("greyscale", 19, 41, True, SMALL),
    ("1x1", 1, 1, False, SMALL),
    ("8000x100", 8000, 100, False, SMALL),
    ("512x512 with the Qwen2.5-VL settings", 512, 512, False, QWEN_VL),
    ("wide with the Qwen2.5-VL settings", 1000, 300, False, QWEN_VL),
]


def main():
    out = []
    for name, width, height, grey, cfg in CASES:
        size, grid, patches = preprocess(pixels(width, height, grey), cfg)
        step = max(1, len(patches) // 24)
        rows = list(range(0, len(patches), step))
        if rows[-1] != len(patches) - 1:
            rows.append(len(patches) - 1)
        out.append({"name": name, "width": width, "height": height, "grey": grey, "config": cfg,
                    "resized": list(size), "grid": list(grid), "rows": rows,
                    "values": [[round(float(v), 6) for v in patches[r]] for r in rows]})
    with open(sys.argv[1], "w") as f:
        json.dump(out, f)


if __name__ == "__main__":
    main()
