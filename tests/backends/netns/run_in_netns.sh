#!/usr/bin/env bash
# Runs one test program inside a private network namespace with its own loopback, a private
# system D-Bus, an avahi-daemon and announced "_sablewren._tcp" services, then ends exactly the
# processes it started. When the namespace cannot be made the run is reported as skipped (exit 77),
# or as failed when CI=true.
#
# Usage: run_in_netns.sh PROGRAM [ARGS...]
set -uo pipefail

skip() {
  echo "*** NETWORK NAMESPACE TESTS NOT RUN: $* ***" >&2
  if [ "${CI:-}" = "true" ]; then
    exit 1
  fi
  exit 77
}

if [ "${QM_IN_NETNS:-}" != "1" ]; then
  for tool in unshare ip mount dbus-daemon avahi-daemon avahi-publish avahi-browse; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (scripts/install-deps.sh installs it)"
  done
  # A private network and mount namespace: the fixed ports and avahi's run folder are ours alone.
  unshare --net --mount --propagation private true 2>/dev/null || skip "cannot create a network namespace (needs root or CAP_SYS_ADMIN)"
  QM_IN_NETNS=1 exec unshare --net --mount --propagation private "$0" "$@"
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  # Newest first: the publishers, then avahi-daemon, then the bus.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid="${pids[$i]}"
    kill "$pid" 2>/dev/null
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

ip link set lo up && ip link set lo multicast on || skip "cannot bring up loopback in the namespace"

# avahi-daemon keeps its pid file and socket here; a private tmpfs keeps them apart from the host's.
mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon || skip "cannot mount a private /run/avahi-daemon"

cat > "$work/system-bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$work/system-bus.conf" --nofork 2>/dev/null &
pids+=($!)
for _ in $(seq 1 100); do
  [ -S "$work/system_bus_socket" ] && break
  sleep 0.05
done
[ -S "$work/system_bus_socket" ] || skip "cannot start a private system bus"
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/system_bus_socket"

cat > "$work/avahi.conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
[publish]
publish-workstation=no
publish-hinfo=no
CONF
avahi-daemon --no-drop-root --no-chroot --no-rlimits -f "$work/avahi.conf" >"$work/avahi.log" 2>&1 &
pids+=($!)

# Wait until the daemon answers on the bus.
for _ in $(seq 1 100); do
  avahi-browse -a -t -p >/dev/null 2>&1 && break
  sleep 0.1
done

# Announced services: one on this machine, one whose host record names a LAN address (never contacted).
avahi-publish -a -R qm-local.local 127.0.0.1 >/dev/null 2>&1 & pids+=($!)
avahi-publish -s -H qm-local.local "Quillmoor Test Serve" _sablewren._tcp 8080 >/dev/null 2>&1 & pids+=($!)
avahi-publish -a -R qm-lan.local 192.168.1.10 >/dev/null 2>&1 & pids+=($!)
avahi-publish -s -H qm-lan.local "Quillmoor LAN Serve" _sablewren._tcp 8081 >/dev/null 2>&1 & pids+=($!)

export QM_NETNS_READY=1
"$@"
status=$?
if [ $status -ne 0 ]; then
  echo "--- avahi-daemon log ---" >&2
  cat "$work/avahi.log" >&2
fi
exit $status
