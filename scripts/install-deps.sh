#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Quillmoor need.
# Idempotent: does nothing when every package is already installed.
set -euo pipefail

packages=(
  # build
  cmake ninja-build ccache g++ pkg-config git
  qt6-base-dev qt6-declarative-dev qt6-webengine-dev qtkeychain-qt6-dev
  libsqlite3-dev nlohmann-json3-dev libavahi-client-dev libpcre2-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev
  # QML modules at run time
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-dialogs qml6-module-qtquick-window qml6-module-qtquick-templates
  qml6-module-qtqml-workerscript qml6-module-qtwebengine qml6-module-qttest
  qml6-module-qtcore qml6-module-qtqml qml6-module-qtqml-models qml6-module-qt-labs-platform
  libqt6svg6 qml6-module-qt-labs-folderlistmodel
  # tests: display, credential store, discovery, processes
  xvfb xauth libgl1-mesa-dri gnome-keyring dbus dbus-x11 avahi-daemon avahi-utils iproute2
  libsecret-tools util-linux procps zsh fonts-dejavu-core
  # reference generators (scripts/reference; their output is committed, CI does not run them)
  python3-numpy
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

echo "Installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
