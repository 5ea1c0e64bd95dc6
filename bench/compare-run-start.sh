#!/usr/bin/env bash
# How long scripts/run.sh takes from its start to the agent's tray icon,
# against the agent started by itself to its tray icon, with nothing to
# build: the median of RUNS (default 5) of each, and their difference.
#
#   bench/compare-run-start.sh
#
# Runs in a session of its own: Xvfb, trayer as the tray, a private session
# bus and unlocked keyring (so run.sh finds the Secret Service and starts
# the agent directly, as on a desktop). Each run gets fresh folders and is
# stopped with SIGTERM once its icon has docked. Run scripts/run.sh once
# first, so its build is up to date. A benchmark: no test runs it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-5}
if [ "${COMPARE_RUN_START_INSIDE:-0}" != 1 ]; then
  bash "$root/scripts/setup.sh"
  bash "$root/scripts/build-agent.sh" "$root/build/release"
  COMPARE_RUN_START_INSIDE=1 exec "$root/tests/with-session.sh" bash "$0" "$@"
fi

trayer --edge top --align right --widthtype request --height 24 --SetDockType true --transparent false \
  >/dev/null 2>&1 &
trayer_pid=$!
trap 'kill "$trayer_pid" 2>/dev/null || true' EXIT
tray=""
for _ in $(seq 1 200); do
  sleep 0.1
  tray=$(xwininfo -root -children 2>/dev/null | awk '/"panel"/ { print $1 }' | head -n 1 || true)
  if [ -n "$tray" ]; then break; fi
done
if [ -z "$tray" ]; then
  echo "compare-run-start.sh: trayer did not start" >&2
  exit 1
fi

now_ms() { echo $(($(date +%s%N) / 1000000)); }
# Whether an icon sits in the tray: trayer's window holds a child then.
docked() { xwininfo -id "$tray" -children 2>/dev/null | grep -Eq '^ +[1-9][0-9]* child'; }

# One run of a command (in the background, its own process group):
# milliseconds until the icon docks, or "failed".
one_run() {
  local home start pid
  home=$(mktemp -d "${TMPDIR:-/tmp}/morvane-bench.XXXXXX")
  mkdir -p "$home/config" "$home/data" "$home/run"
  chmod 700 "$home/run"
  start=$(now_ms)
  HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" \
    setsid "$@" >"$home/out.log" 2>&1 &
  pid=$!
  local result=failed
  for _ in $(seq 1 3000); do
    if docked; then result=$(($(now_ms) - start)); break; fi
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.01
  done
  kill -TERM -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for _ in $(seq 1 500); do
    if ! docked; then break; fi
    sleep 0.01
  done
  rm -rf "$home"
  echo "$result"
}

median() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

agent_ms=()
run_ms=()
for i in $(seq 1 "$runs"); do
  a=$(one_run "$root/build/release/MorvaneAgent/MorvaneAgent")
  r=$(one_run bash "$root/scripts/run.sh")
  if [ "$a" = failed ] || [ "$r" = failed ]; then
    echo "compare-run-start.sh: run $i: no tray icon (agent $a, run.sh $r)" >&2
    exit 1
  fi
  agent_ms+=("$a")
  run_ms+=("$r")
  echo "run $i: agent ${a} ms, run.sh ${r} ms"
done
a=$(median "${agent_ms[@]}")
r=$(median "${run_ms[@]}")
echo "median of $runs: agent alone ${a} ms, run.sh ${r} ms, run.sh adds $((r - a)) ms (aim: at most 1500 ms)"
