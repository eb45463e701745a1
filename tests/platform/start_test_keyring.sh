#!/usr/bin/env bash
# Starts gnome-keyring's secrets daemon on the current session bus with a keyring unlocked by the
# test password, and returns once the daemon owns its bus name: a call made before that would
# start a second daemon that reads the half-written keyring (NameHasOwner starts nothing).
printf %s quillmoor-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
for attempt in $(seq 100); do
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets | grep -q true && exit 0
  sleep 0.1
done
echo "the keyring daemon did not take its bus name" >&2
