#!/usr/bin/env bash
# Runs a command on a private session bus whose gnome-keyring holds a locked default keyring.
# Without options there is no display for the unlock prompt, so the keyring refuses every write
# (QM_KEYRING_LOCKED=1). With --answer-prompt the command runs under Xvfb and a helper answers
# the keyring's unlock prompt with the keyring's password once it appears, as a user would
# (QM_KEYRING_PROMPT=1). Exit code 77 when the services are missing (counted as skipped).
set -euo pipefail
answer=no
if [ "${1:-}" = --answer-prompt ]; then
  answer=yes
  shift
fi
tools="dbus-run-session gnome-keyring-daemon gdbus"
[ "$answer" = yes ] && tools="$tools xvfb-run xdotool"
for tool in $tools; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 77; }
done
if [ "$answer" = yes ] && [ ! -x /usr/libexec/gcr-prompter ]; then
  echo "missing gcr-prompter" >&2
  exit 77
fi
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export XDG_DATA_HOME="$scratch/data"
mkdir -p "$XDG_DATA_HOME"
unset WAYLAND_DISPLAY
wrapper=()
if [ "$answer" = yes ]; then
  export QM_KEYRING_PROMPT=1
  # The bus starts inside Xvfb, so the prompt it starts finds the display.
  wrapper=(xvfb-run -a -s "-screen 0 1024x768x24")
else
  unset DISPLAY
  export QM_KEYRING_LOCKED=1
fi
here="$(cd "$(dirname "$0")" && pwd)"
"${wrapper[@]}" dbus-run-session -- bash -c '
  "$0"/start_test_keyring.sh
  # Lock the login keyring once the daemon has made it.
  for attempt in $(seq 100); do
    locked=$(gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
      --method org.freedesktop.Secret.Service.Lock "[objectpath \"/org/freedesktop/secrets/collection/login\"]")
    case "$locked" in *collection/login*) break ;; esac
    sleep 0.1
  done
  case "$locked" in *collection/login*) ;; *) echo "the login keyring could not be locked" >&2; exit 1 ;; esac
  answerer=
  if [ -n "${QM_KEYRING_PROMPT:-}" ]; then
    (
      for attempt in $(seq 600); do
        if xdotool search --onlyvisible --classname gcr-prompter >/dev/null 2>&1; then
          sleep 0.5 # the password field takes the focus once the prompt is drawn
          xdotool type --delay 20 quillmoor-test
          xdotool key Return
          exit 0
        fi
        sleep 0.1
      done
    ) &
    answerer=$!
  fi
  status=0
  "$@" || status=$?
  [ -n "$answerer" ] && kill "$answerer" 2>/dev/null
  exit $status
' "$here" "$@"
