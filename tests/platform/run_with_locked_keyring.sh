#!/usr/bin/env bash
# Runs a command on a private session bus whose gnome-keyring holds a locked default keyring,
# with no display for the unlock prompt, so the keyring refuses every write. Exit code 77 when
# the services are missing (counted as skipped).
set -euo pipefail
for tool in dbus-run-session gnome-keyring-daemon gdbus; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 77; }
done
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export XDG_DATA_HOME="$scratch/data"
mkdir -p "$XDG_DATA_HOME"
unset DISPLAY WAYLAND_DISPLAY
export QM_KEYRING_LOCKED=1
exec dbus-run-session -- bash -c '
  printf %s quillmoor-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  # The daemon makes the login keyring after it returned: lock it only once it is there.
  for attempt in $(seq 100); do
    locked=$(gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
      --method org.freedesktop.Secret.Service.Lock "[objectpath \"/org/freedesktop/secrets/collection/login\"]")
    case "$locked" in *collection/login*) break ;; esac
    sleep 0.1
  done
  case "$locked" in *collection/login*) ;; *) echo "the login keyring could not be locked" >&2; exit 1 ;; esac
  exec "$@"
' bash "$@"
