#!/bin/sh
# Starts the session bus's keyring daemon, unlocked with the tests'
# password, and returns once it owns the Secret Service's name: the daemon
# answers the command that starts it a moment before it takes the name, and
# on a busy machine that moment was long enough for a test's first call to
# find no Secret Service.
set -eu
printf %s testpw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
tries=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
  string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
  tries=$((tries + 1))
  if [ "$tries" -ge 600 ]; then
    echo "unlock-keyring.sh: the keyring daemon did not take the Secret Service within 30 s" >&2
    exit 1
  fi
  sleep 0.05
done
# The daemon loads and unlocks its keyring on first use, which took longer
# than a call's limit on a busy machine: the tests start once the keyring
# answers that it is unlocked.
tries=0
until dbus-send --session --print-reply --reply-timeout=30000 --dest=org.freedesktop.secrets \
  /org/freedesktop/secrets/aliases/default org.freedesktop.DBus.Properties.Get \
  string:org.freedesktop.Secret.Collection string:Locked 2>/dev/null | grep -q "boolean false"; do
  tries=$((tries + 1))
  if [ "$tries" -ge 300 ]; then
    echo "unlock-keyring.sh: the keyring did not answer that it is unlocked within a minute" >&2
    exit 1
  fi
  sleep 0.2
done
