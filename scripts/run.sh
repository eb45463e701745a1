#!/usr/bin/env bash
# Installs what is missing, builds and launches the application.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" --target quillmoor
if [ "$(id -u)" -eq 0 ]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
exec "${QM_BUILD_DIR:-$root/build}/src/app/quillmoor" "$@"
