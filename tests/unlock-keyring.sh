#!/bin/sh
# Starts the session bus's keyring daemon, unlocked with the tests'
# password, and returns once it answers that its keyring is unlocked.
set -eu

# Runs the check every 0.05 s until it holds; after `tries` of them, says
# what did not happen and fails.
wait_for() {
  tries=$1 what=$2
  shift 2
  n=0
  until "$@"; do
    n=$((n + 1))
    if [ "$n" -ge "$tries" ]; then
      echo "unlock-keyring.sh: $what" >&2
      exit 1
    fi
    sleep 0.05
  done
}

owns_the_name() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"
}

says_unlocked() {
  dbus-send --session --print-reply --reply-timeout=30000 --dest=org.freedesktop.secrets \
    /org/freedesktop/secrets/aliases/default org.freedesktop.DBus.Properties.Get \
    string:org.freedesktop.Secret.Collection string:Locked 2>/dev/null | grep -q "boolean false"
}

printf %s testpw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
# The daemon answers the command that starts it a moment before it takes
# the name, and on a busy machine that moment was long enough for a test's
# first call to find no Secret Service.
wait_for 600 "the keyring daemon did not take the Secret Service within 30 s" owns_the_name
# It loads and unlocks its keyring on first use, which took longer than a
# call's limit on a busy machine.
wait_for 1200 "the keyring did not answer that it is unlocked within a minute" says_unlocked
