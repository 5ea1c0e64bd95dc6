#!/bin/sh
# Runs a program inside a private session bus with a Secret Service whose
# keyring is unlocked, so tests never touch the user's own keyring. Works
# without a display, without a terminal on stdin, and as root.
set -eu
if [ "$#" -lt 1 ]; then
  echo "usage: with-keyring.sh program [args...]" >&2
  exit 2
fi
home=$(mktemp -d "${TMPDIR:-/tmp}/morvane-keyring.XXXXXX")
trap 'rm -rf "$home"' EXIT
# The keyring daemon keeps its files under these folders.
export HOME="$home"
export XDG_DATA_HOME="$home/data"
export XDG_RUNTIME_DIR="$home/run"
export XDG_CONFIG_HOME="$home/config"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL
# The bus starts only the services a test puts in its own folder.
"$(dirname "$0")/../../with-private-bus.sh" sh -c '
  printf %s testpw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' with-keyring "$@" </dev/null
