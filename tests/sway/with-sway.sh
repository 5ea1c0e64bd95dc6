#!/bin/sh
# Runs a program on a headless sway session, as a Wayland desktop runs the
# agent: sway with XWayland on, a Wayland-native terminal (foot) in front,
# and a small StatusNotifierWatcher of our own on the session bus. Exports
# WAYLAND_DISPLAY (a full path), DISPLAY (sway's XWayland) and SWAYSOCK.
#
# Run it inside with-session.sh (the session bus and keyring). sway refuses
# to run as root: as root it runs as "nobody", with a runtime folder of its
# own, and lets root's X clients in with xhost. A machine that cannot start
# it makes the run end with status 77 (skipped) and says why.
#
# usage: with-sway.sh WATCHER program [args...]
set -eu
if [ "$#" -lt 2 ]; then
  echo "usage: with-sway.sh WATCHER program [args...]" >&2
  exit 2
fi
watcher=$1
shift
skip() {
  echo "with-sway.sh: skipped: $*"
  exit 77
}
for tool in sway Xwayland foot swaymsg wl-copy wl-paste wtype xhost; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/morvane-sway.XXXXXX")
run="$dir/run"
mkdir -p "$run"
chmod 700 "$run"
sway_pid=""
foot_pid=""
watcher_pid=""
cleanup() {
  for pid in $foot_pid $watcher_pid $sway_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in $foot_pid $watcher_pid $sway_pid; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

as_user=""
if [ "$(id -u)" -eq 0 ]; then
  command -v setpriv >/dev/null 2>&1 || skip "setpriv is not installed (sway cannot run as root)"
  as_user="setpriv --reuid=65534 --regid=65534 --clear-groups"
  chown 65534 "$run"
  chmod 755 "$dir"
fi
# The display of sway's XWayland is written once it lets us in.
cat >"$dir/config" <<CONFIG
xwayland enable
output HEADLESS-1 resolution 1280x800
exec sh -c 'xhost +si:localuser:$(id -un) >/dev/null 2>&1; echo "\$DISPLAY" >$run/display.new && mv $run/display.new $run/display'
CONFIG
chmod 644 "$dir/config"

# shellcheck disable=SC2086
env -i PATH="$PATH" HOME="$run" XDG_RUNTIME_DIR="$run" WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 \
  WLR_RENDERER=pixman $as_user sway -c "$dir/config" >"$dir/sway.log" 2>&1 &
sway_pid=$!

# waits PID LOG CHECK...: runs CHECK every 50 ms until it succeeds; false
# (with the end of LOG shown) when PID ended or 10 s went by first.
waits() {
  pid=$1 log=$2
  shift 2
  tries=0
  until "$@" >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ "$tries" -ge 200 ] || ! kill -0 "$pid" 2>/dev/null; then
      tail -n 5 "$log" >&2 || true
      return 1
    fi
    sleep 0.05
  done
}
sway_ready() {
  ls "$run" | grep -qE '^wayland-[0-9]+$' && [ -s "$run/display" ]
}
waits "$sway_pid" "$dir/sway.log" sway_ready || skip "sway did not start here"
socket=$(ls "$run" | grep -E '^wayland-[0-9]+$' | head -n 1)
export WAYLAND_DISPLAY="$run/$socket"
export DISPLAY="$(cat "$run/display")"
SWAYSOCK=$(ls "$run"/sway-ipc.*.sock)
export SWAYSOCK

# A Wayland-native window in front.
env -u DISPLAY foot sleep 3600 >"$dir/foot.log" 2>&1 &
foot_pid=$!
waits "$foot_pid" "$dir/foot.log" swaymsg '[app_id="foot" con_id=__focused__] nop' ||
  skip "foot did not open a window in front"

# The tray: a watcher with a host, before the program's first tray icon.
watcher_up() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.kde.StatusNotifierWatcher | grep -q 'boolean true'
}
"$watcher" >"$dir/watcher.log" 2>&1 &
watcher_pid=$!
if ! waits "$watcher_pid" "$dir/watcher.log" watcher_up; then
  echo "with-sway.sh: the StatusNotifierWatcher did not start" >&2
  exit 1
fi

# The program chooses its platform itself, as the agent does.
unset QT_QPA_PLATFORM
status=0
"$@" || status=$?
exit "$status"
