#!/usr/bin/env bash
# The run command (scripts/run.sh) as a person meets it, with a stand-in
# agent: set-up and build are left out (stand-ins too), everything else is
# the script as it is in the repository.
#
#   run-command.sh
#
# 1. On a bare machine (no display, no session bus) Ctrl-C ends the run
#    with status 0 once the agent has stopped in order, and the private
#    bus's own lines, and those of a service it starts, go to the log file
#    the run names, not among the run's lines.
#    While it runs, a second run on the display its Xvfb took is refused
#    as in 2.
# 2. A second run on the same display says that one already runs, names
#    its socket and leaves; the first goes on.
set -euo pipefail
set -m  # each run in a process group of its own, which Ctrl-C is sent to
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/morvane-run-command.XXXXXX")
pids=()
cleanup() {
  for pid in ${pids[@]+"${pids[@]}"}; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

tree="$work/tree"
mkdir -p "$tree/scripts"
cp "$root/scripts/run.sh" "$tree/scripts/run.sh"
printf '#!/usr/bin/env bash\nexit 0\n' >"$tree/scripts/setup.sh"
printf '#!/usr/bin/env bash\nexit 0\n' >"$tree/scripts/build-agent.sh"
# The stand-in agent: asks the bus to start a service that writes to its
# standard error, says it is ready, and stops in order at Ctrl-C, as long
# as the display it started on still answers while it stops (the real
# agent ends with an error when its display goes away).
for kind in release preview; do
  mkdir -p "$tree/build/$kind/MorvaneAgent"
  cat >"$tree/build/$kind/MorvaneAgent/MorvaneAgent" <<'AGENT'
#!/usr/bin/env bash
display_answers() { [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; }
had_display=0
if display_answers; then had_display=1; fi
stop() {
  sleep 1
  if [ "$had_display" = 1 ] && ! display_answers; then
    echo "agent: the display went away while it stopped" >&2
    exit 1
  fi
  echo "agent: stopped in order" >&2
  exit 0
}
trap stop INT TERM
if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.StartServiceByName string:dev.morvane.test.Chatter uint32:0 >/dev/null 2>&1 || true
fi
if [ "$had_display" = 1 ]; then echo "agent: ready, its display answers" >&2; else echo "agent: ready" >&2; fi
: >"$RUN_COMMAND_READY"
while :; do sleep 0.1; done
AGENT
  chmod +x "$tree/build/$kind/MorvaneAgent/MorvaneAgent"
done
# A session service that only chatters, found through the data folders.
mkdir -p "$work/share/dbus-1/services"
cat >"$work/chatter.sh" <<'CHATTER'
#!/bin/sh
echo "chatter: a service's own warning" >&2
exit 1
CHATTER
chmod +x "$work/chatter.sh"
printf '[D-BUS Service]\nName=dev.morvane.test.Chatter\nExec=%s\n' "$work/chatter.sh" \
  >"$work/share/dbus-1/services/dev.morvane.test.Chatter.service"

# Waits until `file` exists while process `pid` lives.
await() {
  local file=$1 pid=$2
  for _ in $(seq 1 1200); do
    if [ -e "$file" ]; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then return 1; fi
    sleep 0.05
  done
  return 1
}

# 1. A bare machine, then Ctrl-C.
(
  unset DISPLAY DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
  export XDG_RUNTIME_DIR="$work/runtime1" XDG_DATA_DIRS="$work/share:/usr/share"
  export RUN_COMMAND_READY="$work/ready1"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  exec bash "$tree/scripts/run.sh" >"$work/out1" 2>&1 </dev/null
) &
first=$!
pids+=("$first")
await "$work/ready1" "$first" || { cat "$work/out1" >&2; fail "the first run's agent did not start"; }
# A second run on the display the first run's Xvfb took.
display=$(sed -n 's/^run\.sh: no display; started Xvfb on //p' "$work/out1")
[ -n "$display" ] || { cat "$work/out1" >&2; fail "the run did not say which display its Xvfb took"; }
socket=$(sed -n "s/^run\.sh: the agent's socket: //p" "$work/out1")
[ -n "$socket" ] || { cat "$work/out1" >&2; fail "the run did not name its agent's socket"; }
(
  unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
  export DISPLAY="$display" XDG_RUNTIME_DIR="$work/runtime1" XDG_DATA_DIRS="$work/share:/usr/share"
  export RUN_COMMAND_READY="$work/ready1b"
  exec bash "$tree/scripts/run.sh" >"$work/out1b" 2>&1 </dev/null
) &
second=$!
pids+=("$second")
if await "$work/ready1b" "$second"; then
  cat "$work/out1b" >&2
  fail "a second run on $display, the first run's Xvfb, started another agent"
fi
kill -0 "$second" 2>/dev/null && { cat "$work/out1b" >&2; fail "a second run on $display neither left nor started"; }
status=0
wait "$second" || status=$?
pids=("$first")
[ "$status" = 1 ] || { cat "$work/out1b" >&2; fail "a second run on $display ended with $status, not 1"; }
grep -q "already runs on display $display" "$work/out1b" ||
  { cat "$work/out1b" >&2; fail "the second run on $display did not say why it left"; }
grep -qF "its socket: $socket" "$work/out1b" ||
  { cat "$work/out1b" >&2; fail "the second run on $display did not name $socket"; }
kill -INT -- "-$first"
status=0
wait "$first" || status=$?
pids=()
if [ "$status" != 0 ]; then
  cat "$work/out1" >&2
  fail "Ctrl-C ended the run with status $status, not 0"
fi
grep -q '^agent: ready, its display answers$' "$work/out1" ||
  { cat "$work/out1" >&2; fail "the agent found no display that answers (the run's Xvfb)"; }
grep -q '^agent: stopped in order$' "$work/out1" || { cat "$work/out1" >&2; fail "the agent did not stop in order"; }
# Every line is the run's own or the agent's.
if grep -v -e '^run\.sh: ' -e '^agent: ' "$work/out1" >&2; then
  fail "the run printed lines that are neither its own nor the agent's (above)"
fi
log=$(sed -n 's/^run\.sh: the private bus and its services write to //p' "$work/out1")
[ -n "$log" ] || { cat "$work/out1" >&2; fail "the run did not name the private bus's log file"; }
grep -q "chatter: a service's own warning" "$log" ||
  { cat "$log" >&2; fail "the service the bus started did not write to the log file $log"; }

# 2. Two runs on one display.
export DISPLAY=":morvane-run-command-$$"
export XDG_RUNTIME_DIR="$work/runtime2"
mkdir -m 700 "$XDG_RUNTIME_DIR"
RUN_COMMAND_READY="$work/ready2" bash "$tree/scripts/run.sh" --preview >"$work/out2" 2>&1 </dev/null &
first=$!
pids+=("$first")
await "$work/ready2" "$first" || { cat "$work/out2" >&2; fail "the first run on $DISPLAY did not start"; }
socket=$(sed -n "s/^run\.sh: the agent's socket: //p" "$work/out2")
status=0
RUN_COMMAND_READY="$work/ready3" timeout 60 bash "$tree/scripts/run.sh" >"$work/out3" 2>&1 </dev/null || status=$?
if [ "$status" != 1 ] || [ -e "$work/ready3" ]; then
  cat "$work/out3" >&2
  fail "a second run on the same display started an agent or ended with $status, not 1"
fi
grep -q "already runs on display $DISPLAY" "$work/out3" || { cat "$work/out3" >&2; fail "the second run did not say why it left"; }
grep -qF "its socket: $socket" "$work/out3" || { cat "$work/out3" >&2; fail "the second run did not name $socket"; }
kill -0 "$first" 2>/dev/null || fail "the first run ended when the second left"
kill -INT -- "-$first"
status=0
wait "$first" || status=$?
pids=()
[ "$status" = 0 ] || { cat "$work/out2" >&2; fail "the first run ended with $status after Ctrl-C"; }
echo "run.sh stops at Ctrl-C with status 0, logs its private bus, and runs once per display"
