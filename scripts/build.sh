#!/usr/bin/env bash
# Configures (once) and builds Quillmoor with Ninja into build/ (or $QM_BUILD_DIR).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QM_BUILD_DIR:-$root/build}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${QM_CMAKE_ARGS:-}
fi
cmake --build "$build" "$@"
