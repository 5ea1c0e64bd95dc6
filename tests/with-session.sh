#!/bin/sh
# Runs a program with a private X server (Xvfb on a free display), a
# private session bus and an unlocked keyring of its own, so the agent and
# toolkit tests never touch the user's desktop, clipboard, bus or keys.
set -eu
if [ "$#" -lt 1 ]; then
  echo "usage: with-session.sh program [args...]" >&2
  exit 2
fi
home=$(mktemp -d "${TMPDIR:-/tmp}/morvane-session.XXXXXX")
keyrings=""
xvfb_pid=""
wm_pid=""
cleanup() {
  if [ -n "$wm_pid" ]; then kill "$wm_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  if [ -n "$keyrings" ]; then rm -rf "$keyrings" 2>/dev/null || true; fi
  # A daemon of the session (the window manager's settings store) may still
  # write its last files as it ends: the removal is tried again, and what
  # it leaves never decides the result.
  tries=0
  until rm -rf "$home" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -ge 10 ]; then
      echo "with-session.sh: could not remove $home" >&2
      break
    fi
    sleep 0.2
  done
}
trap cleanup EXIT INT TERM
export HOME="$home"
export XDG_RUNTIME_DIR="$home/run"
export XDG_CONFIG_HOME="$home/config"
export XDG_DATA_HOME="$home/data"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
. "$(dirname "$0")/keyrings-in-memory.sh"
unset WAYLAND_DISPLAY GNOME_KEYRING_CONTROL

# Xvfb picks a free display number itself and writes it to descriptor 3.
# It never resets: by default an X server starts over whenever its last
# client leaves, and a client that connects while it does (the next agent a
# test starts) is refused with "could not connect to display".
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$home/display" >"$home/xvfb.log" 2>&1 &
xvfb_pid=$!
display=""
tries=0
while [ "$tries" -lt 200 ]; do
  if [ -s "$home/display" ] && grep -q '^[0-9][0-9]*$' "$home/display"; then
    display=":$(cat "$home/display")"
    break
  fi
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then break; fi
  sleep 0.05
  tries=$((tries + 1))
done
if [ -z "$display" ]; then
  echo "with-session.sh: could not start Xvfb" >&2
  cat "$home/xvfb.log" >&2 || true
  exit 1
fi
export DISPLAY="$display"
export QT_QPA_PLATFORM=xcb
# MORVANE_TEST_WM=openbox or xfwm4 runs the program under that window
# manager, as a person's desktop would.
case "${MORVANE_TEST_WM:-}" in
  "") ;;
  openbox) wm_command="openbox --sm-disable" ;;
  xfwm4) wm_command="xfwm4 --compositor=off --sm-client-disable" ;;
  *)
    echo "with-session.sh: MORVANE_TEST_WM must be openbox or xfwm4" >&2
    exit 2
    ;;
esac
if [ -n "${MORVANE_TEST_WM:-}" ]; then
  # shellcheck disable=SC2086 # the command and its options, split on purpose
  $wm_command >"$home/wm.log" 2>&1 &
  wm_pid=$!
  # Named in the tests' failure messages, with the state it is in.
  export MORVANE_TEST_WM_PID="$wm_pid"
  tries=0
  until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
    tries=$((tries + 1))
    if [ "$tries" -ge 200 ] || ! kill -0 "$wm_pid" 2>/dev/null; then
      echo "with-session.sh: could not start $MORVANE_TEST_WM" >&2
      cat "$home/wm.log" >&2 || true
      exit 1
    fi
    sleep 0.05
  done
fi
status=0
# The bus starts only the services a test puts in its own folder.
"$(dirname "$0")/with-private-bus.sh" sh -c '
  "$1" || exit 1
  shift
  exec "$@"' with-session "$(dirname "$0")/unlock-keyring.sh" "$@" </dev/null || status=$?
if [ "$status" -ne 0 ] && [ -s "$home/xvfb.log" ]; then
  echo "with-session.sh: the X server's log:" >&2
  tail -n 20 "$home/xvfb.log" >&2 || true
fi
if [ "$status" -ne 0 ] && [ -s "$home/wm.log" ]; then
  echo "with-session.sh: the window manager's log:" >&2
  tail -n 20 "$home/wm.log" >&2 || true
fi
exit "$status"
