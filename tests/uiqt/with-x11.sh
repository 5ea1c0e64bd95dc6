#!/bin/sh
# Runs a program against a private X server (Xvfb on a free display
# number) and a private session bus, so the Qt tests never touch the user's
# own desktop, clipboard or bus.
set -eu
if [ "$#" -lt 1 ]; then
  echo "usage: with-x11.sh program [args...]" >&2
  exit 2
fi
home=$(mktemp -d "${TMPDIR:-/tmp}/morvane-x11.XXXXXX")
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT INT TERM
export HOME="$home"
export XDG_RUNTIME_DIR="$home/run"
export XDG_CONFIG_HOME="$home/config"
export XDG_DATA_HOME="$home/data"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY

# Xvfb picks a free display number itself and writes it to descriptor 3,
# so parallel runs never race for one.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$home/display" >"$home/xvfb.log" 2>&1 &
xvfb_pid=$!
started=""
tries=0
while [ "$tries" -lt 200 ]; do
  if [ -s "$home/display" ] && grep -q '^[0-9][0-9]*$' "$home/display"; then
    started=":$(cat "$home/display")"
    break
  fi
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then break; fi
  sleep 0.05
  tries=$((tries + 1))
done
if [ -z "$started" ]; then
  echo "with-x11.sh: could not start Xvfb" >&2
  cat "$home/xvfb.log" >&2 || true
  exit 1
fi
export DISPLAY="$started"
export QT_QPA_PLATFORM=xcb
status=0
dbus-run-session -- "$@" </dev/null || status=$?
exit "$status"
