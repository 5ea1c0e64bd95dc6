#!/usr/bin/env bash
# Set-up, build and start the agent. With --preview: a development build of
# the agent on the preview pouch (MORVANE_PREVIEW=1: sample items, no
# keyring, no password checks, nothing kept), to try every surface.
set -euo pipefail
cd "$(dirname "$0")/.."
preview=0
snapshots=0
args=()
for arg in "$@"; do
  if [ "$arg" = "--preview" ]; then preview=1; else args+=("$arg"); fi
  if [ "$arg" = "--snapshots" ]; then snapshots=1; fi
done
set -- ${args[@]+"${args[@]}"}

# One run of this command per display: a second agent there would show a
# second tray icon and fight the first over the hot key. The run holds a
# lock named after the display while it lasts (its children do not), and
# writes its agent's socket into it. A run without a display takes it once
# it has started its own X server, for the display that server took.
run_lock=""
hold_display_lock() {
  local lock_dir running
  if [ -n "${XDG_RUNTIME_DIR:-}" ] && [ "${XDG_RUNTIME_DIR#/}" != "$XDG_RUNTIME_DIR" ]; then
    lock_dir="${XDG_RUNTIME_DIR%/}/morvane-run"
  else
    lock_dir="${TMPDIR:-/tmp}/morvane-run-$(id -u)"
  fi
  mkdir -p -m 700 "$lock_dir"
  if [ ! -O "$lock_dir" ]; then
    echo "run.sh: $lock_dir belongs to someone else; not starting" >&2
    exit 1
  fi
  run_lock="$lock_dir/display-${DISPLAY//[^A-Za-z0-9._-]/_}"
  exec 9>>"$run_lock"
  if ! flock -n 9; then
    running=$(head -n 1 "$run_lock" 2>/dev/null || true)
    echo "run.sh: Morvane already runs on display $DISPLAY, started by another scripts/run.sh" >&2
    if [ -n "$running" ]; then
      echo "run.sh: its socket: $running" >&2
    fi
    echo "run.sh: stop that one (Ctrl-C where it runs) to start another here" >&2
    exit 1
  fi
}
if [ "$snapshots" = 0 ] && [ -n "${DISPLAY:-}" ]; then hold_display_lock; fi
# Tells a second run where this run's agent listens.
note_socket() {
  if [ -n "$run_lock" ]; then printf '%s\n' "$1" >"$run_lock"; fi
  echo "run.sh: the agent's socket: $1"
}

bash scripts/setup.sh 9>&-
if [ "$preview" = 1 ]; then
  BUILD_AGENT_DEV=1 bash scripts/build-agent.sh "$PWD/build/preview" 9>&-
else
  bash scripts/build-agent.sh "$PWD/build/release" 9>&-
fi

# Starts the agent on this machine. What a desktop session would provide
# and this machine lacks is started for this run only: an X server (Xvfb)
# when there is no display, and a private session bus with an unlocked
# keyring of its own when there is no session bus or no Secret Service on
# it (the pouch then lives in a folder of this run, beside that keyring).
# Ctrl-C (SIGINT) or SIGTERM makes the agent shut down in order.
agent="$PWD/build/release/MorvaneAgent/MorvaneAgent"
if [ "$preview" = 1 ]; then agent="$PWD/build/preview/MorvaneAgent/MorvaneAgent"; fi

# Snapshots need none of this: they are drawn offscreen, without a display,
# bus or keyring, and the agent ends when they are written.
if [ "$snapshots" = 1 ]; then QT_QPA_PLATFORM=offscreen exec "$agent" "$@"; fi

run_dir=$(mktemp -d "${TMPDIR:-/tmp}/morvane-run.XXXXXX")
xvfb_pid=""
trayer_pid=""
bus_pid=""
cleanup() {
  if [ -n "$bus_pid" ]; then kill "$bus_pid" 2>/dev/null || true; fi
  if [ -n "$trayer_pid" ]; then kill "$trayer_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$run_dir"
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  # In a process group of its own, so that Ctrl-C does not reach it: the X
  # server ends at SIGINT, and the agent, losing its display while it
  # stops, would end with an error instead of in order. It is stopped
  # once the agent has ended.
  set -m
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$run_dir/display" >"$run_dir/xvfb.log" 2>&1 9>&- &
  xvfb_pid=$!
  set +m
  for _ in $(seq 1 200); do
    if grep -qs '^[0-9][0-9]*$' "$run_dir/display"; then break; fi
    if ! kill -0 "$xvfb_pid" 2>/dev/null; then break; fi
    sleep 0.05
  done
  if ! grep -qs '^[0-9][0-9]*$' "$run_dir/display"; then
    echo "run.sh: could not start Xvfb" >&2
    cat "$run_dir/xvfb.log" >&2 || true
    exit 1
  fi
  export DISPLAY=":$(cat "$run_dir/display")"
  hold_display_lock
  echo "run.sh: no display; started Xvfb on $DISPLAY"
  # A tray beside it, so the agent's tray icon has a home.
  if command -v trayer >/dev/null 2>&1; then
    trayer --edge top --align right --widthtype request --height 24 --SetDockType true \
      --transparent false >"$run_dir/trayer.log" 2>&1 9>&- &
    trayer_pid=$!
    echo "run.sh: started trayer as the tray"
  else
    echo "run.sh: trayer is missing (scripts/setup.sh installs it); the tray icon has no tray" >&2
  fi
fi
unset WAYLAND_DISPLAY
export QT_QPA_PLATFORM=xcb

# Where the agent's socket will be (as the agent works it out).
socket_path() {
  if [ -n "${XDG_RUNTIME_DIR:-}" ] && [ "${XDG_RUNTIME_DIR#/}" != "$XDG_RUNTIME_DIR" ]; then
    echo "${XDG_RUNTIME_DIR%/}/KX7WQ2PJ4N.dev.morvane.app/agent.sock"
  else
    home=$(getent passwd "$(id -u)" | cut -d: -f6)
    echo "${home:-$HOME}/Library/Group Containers/KX7WQ2PJ4N.dev.morvane.app/agent.sock"
  fi
}

# The agent's standard error, with its login item line said in plain words:
# a program run from a build folder is no installed app and does not start
# at login, which is as it should be here. Ctrl-C leaves this filter alone,
# so it passes on what the agent writes while it shuts down.
agent_errors() {
  trap '' INT TERM
  local line
  while IFS= read -r line; do
    if [ "$line" = "MorvaneAgent: login item not an app bundle" ]; then
      echo "run.sh: the agent runs from the build folder, not from an installed app, so it does not start at login"
    else
      printf '%s\n' "$line"
    fi
  done
}
# Runs a command with its standard error passed through agent_errors, and
# lets that finish before going on. The filter's process id is kept where
# it was started: after Ctrl-C "$!" no longer names it.
run_agent() {
  local status=0 errors filter
  exec {errors}> >(agent_errors >&2)
  filter=$!
  "$@" 2>&"$errors" {errors}>&- 9>&- || status=$?
  exec {errors}>&-
  wait "$filter" 2>/dev/null || true
  return "$status"
}

if [ "$preview" = 1 ]; then
  # A socket of this run's own, so an agent already running is left alone.
  export MORVANE_PREVIEW=1 MORVANE_SOCKET="$run_dir/agent.sock"
  if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
    export XDG_RUNTIME_DIR="$run_dir/runtime"
    mkdir -m 700 "$XDG_RUNTIME_DIR"
  fi
  echo "run.sh: the preview pouch: sample items only, no keyring or password, nothing kept after Ctrl-C"
  note_socket "$MORVANE_SOCKET"
  status=0
  run_agent "$agent" "$@" || status=$?
  exit "$status"
fi

secret_service_ready() {
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || return 1
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && return 0
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.ListActivatableNames 2>/dev/null | grep -q '"org.freedesktop.secrets"'
}

if secret_service_ready; then
  note_socket "$(socket_path)"
  status=0
  run_agent "$agent" "$@" || status=$?
  exit "$status"
fi

# A private bus and keyring for this run. The keyring's password is random,
# handed to the daemon on its standard input only. What the bus and the
# services it starts write goes to a log file, not among this run's lines;
# the bus ignores Ctrl-C (it runs in the background) and is stopped once
# the agent has ended.
export XDG_DATA_HOME="$run_dir/data"
mkdir -p "$XDG_DATA_HOME"
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="$run_dir/runtime"
  mkdir -p "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
fi
unset GNOME_KEYRING_CONTROL DBUS_SESSION_BUS_PID
bus_log="$(dirname "$(dirname "$agent")")/private-bus.log"
echo "run.sh: no Secret Service; starting a private session bus and keyring for this run"
echo "run.sh: the private bus and its services write to $bus_log"
: >"$bus_log"
dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$run_dir/bus" >>"$bus_log" 2>&1 9>&- &
bus_pid=$!
for _ in $(seq 1 200); do
  if grep -qs . "$run_dir/bus"; then break; fi
  if ! kill -0 "$bus_pid" 2>/dev/null; then break; fi
  sleep 0.05
done
if ! grep -qs . "$run_dir/bus"; then
  echo "run.sh: the private session bus did not start; see $bus_log" >&2
  exit 1
fi
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$run_dir/bus")
export DBUS_SESSION_BUS_ADDRESS
if ! head -c 32 /dev/urandom | base64 -w 0 |
  gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>>"$bus_log" 9>&-; then
  echo "run.sh: the private keyring did not start; see $bus_log" >&2
  exit 1
fi
echo "run.sh: this run's pouch lives in $XDG_DATA_HOME/Morvane/Pouch with its private keyring;"
echo "run.sh: both are deleted at Ctrl-C, with everything tucked into the pouch"
note_socket "$(socket_path)"
status=0
run_agent "$agent" "$@" || status=$?
exit "$status"
