#!/usr/bin/env bash
# Installs what is missing, builds and runs every test headless.
# Tests that need the Secret Service run under a private D-Bus session bus with gnome-keyring-daemon.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QM_BUILD_DIR:-$root/build}"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"

export QT_QPA_PLATFORM=offscreen
export QTWEBENGINE_DISABLE_SANDBOX=1
jobs="$(nproc)"

# The whole run sits inside a private session bus with a fresh, unlocked keyring kept in a
# temporary data folder (an existing keyring of the user's is never touched).
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export XDG_DATA_HOME="$scratch/data"
mkdir -p "$XDG_DATA_HOME"
dbus-run-session -- bash -c '
  "$2"/tests/platform/start_test_keyring.sh
  cd "$0" && ctest --output-on-failure --timeout 600 -j "$1"
' "$build" "$jobs" "$root"
