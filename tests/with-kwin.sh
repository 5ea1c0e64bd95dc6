#!/bin/sh
# Runs a program inside a headless KWin Wayland session of its own: a
# private session bus, KWin's virtual backend with XWayland, and the
# program started by KWin with WAYLAND_DISPLAY and DISPLAY set. Exits 77
# (skipped) with the reason when this machine can't start KWin.
set -eu
if [ "$#" -lt 1 ]; then
  echo "usage: with-kwin.sh program [args...]" >&2
  exit 2
fi
kwin=$(command -v kwin_wayland || true)
if [ -z "$kwin" ]; then
  echo "with-kwin.sh: skipped: kwin_wayland is not installed (package kwin-wayland)" >&2
  exit 77
fi
home=$(mktemp -d "${TMPDIR:-/tmp}/morvane-kwin.XXXXXX")
trap 'rm -rf "$home"' EXIT INT TERM
export HOME="$home"
export XDG_RUNTIME_DIR="$home/run"
export XDG_CONFIG_HOME="$home/config"
export XDG_DATA_HOME="$home/data"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$home/bin"
chmod 700 "$XDG_RUNTIME_DIR"
# The installed program carries file capabilities a container may refuse
# to grant at exec; a copy carries none.
cp "$kwin" "$home/bin/kwin_wayland"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
# The tests inject keys through KWin's fake input, which KWin otherwise
# grants only to programs named in their desktop entries.
export KWIN_WAYLAND_NO_PERMISSION_CHECKS=1
export XDG_SESSION_TYPE=wayland
export XDG_CURRENT_DESKTOP=KDE
# The program runs as KWin's session: its status is kept here.
{
  printf '#!/bin/sh\n'
  printf 'unset QT_QPA_PLATFORM\n'
  printf 'exec'
  for arg in "$@"; do printf " '%s'" "$(printf %s "$arg" | sed "s/'/'\\\\''/g")"; done
  printf '\n'
} >"$home/program"
printf '#!/bin/sh\n"%s" >"%s" 2>&1\necho $? >"%s"\n' "$home/program" "$home/output" "$home/status" >"$home/session"
chmod 700 "$home/program" "$home/session"
socket="wayland-morvane-$$"
# The bus starts only the services a test puts in its own folder.
"$(dirname "$0")/with-private-bus.sh" "$home/bin/kwin_wayland" --virtual --xwayland --width 1280 --height 800 --socket "$socket" \
  --exit-with-session "$home/session" >"$home/kwin.log" 2>&1 </dev/null || true
if [ -f "$home/output" ]; then cat "$home/output"; fi
if [ ! -s "$home/status" ]; then
  echo "with-kwin.sh: skipped: KWin did not start the session on this machine:" >&2
  tail -n 20 "$home/kwin.log" >&2 || true
  exit 77
fi
exit "$(cat "$home/status")"
