#!/usr/bin/env bash
# Makes a tree of 20,000 source-like files (about 200 MB) in a temporary folder, then times
# search_files beside grep -rF on it. Usage: bench/search_files/run.sh [build-dir] [repeats]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
repeats="${2:-5}"
bench="$build/bench/search_files/bench_search_files"
[ -x "$bench" ] || { echo "build bench_search_files first (ninja -C $build bench_search_files)" >&2; exit 1; }

tree="$(mktemp -d "${TMPDIR:-/tmp}/qm-search-bench.XXXXXX")"
trap 'rm -rf "$tree"' EXIT

python3 - "$tree" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(4711)
words = ["value", "index", "count", "buffer", "result", "config", "stream", "window", "layout", "parse",
         "render", "module", "client", "server", "token", "vector", "string", "handler", "request", "update"]
def line():
    kind = rng.random()
    a, b, c = rng.choice(words), rng.choice(words), rng.choice(words)
    if kind < 0.04:
        return f"    return {a}.{b}({c});"
    if kind < 0.5:
        return f"    const {a}_{b} = {c}({rng.randrange(10000)}, \"{b} {c}\");"
    if kind < 0.8:
        return f"    if ({a} > {b}) {{ {c}.push({a}); }}"
    return f"    // {a} {b} {c} {a} {b} {c} notes about the {a} and the {b}"
for d in range(200):
    folder = os.path.join(root, f"pkg{d:03}", "src" if d % 2 else "lib")
    os.makedirs(folder, exist_ok=True)
    for f in range(100):
        lines, size = [], 0
        while size < 10000:
            text = line()
            lines.append(text)
            size += len(text) + 1
        with open(os.path.join(folder, f"file{f:03}.js"), "w") as out:
            out.write("\n".join(lines) + "\n")
PY
echo "tree: $(find "$tree" -type f | wc -l) files, $(du -sh "$tree" | cut -f1)"
"$bench" "$tree" "$repeats"
