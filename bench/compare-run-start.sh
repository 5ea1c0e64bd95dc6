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
# How many windows trayer's panel holds: it keeps windows of its own even
# with no icon, and each docked icon adds its own.
tray_windows() { xwininfo -id "$tray" -tree 2>/dev/null | grep -c '^ *0x' || true; }

# One run of a command (in the background, a session of its own):
# milliseconds until its icon docks, or "failed". The command's processes
# are all gone, and its icon has left the tray, when this returns.
one_run() {
  local home start pid base deadline
  home=$(mktemp -d "${TMPDIR:-/tmp}/morvane-bench.XXXXXX")
  mkdir -p "$home/config" "$home/data" "$home/run"
  chmod 700 "$home/run"
  base=$(tray_windows)
  start=$(now_ms)
  HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" \
    setsid "$@" </dev/null >"$home/out.log" 2>&1 &
  pid=$!
  local result=failed
  deadline=$((start + 60000))
  while [ "$(now_ms)" -lt "$deadline" ]; do
    if [ "$(tray_windows)" -gt "$base" ]; then result=$(($(now_ms) - start)); break; fi
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.01
  done
  # SIGTERM to every process of the run (run.sh, the agent, its filter);
  # whatever is left after 20 s is killed.
  kill -TERM -- "-$pid" 2>/dev/null || true
  deadline=$(($(now_ms) + 20000))
  while kill -0 -- "-$pid" 2>/dev/null && [ "$(now_ms)" -lt "$deadline" ]; do sleep 0.05; done
  kill -KILL -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  deadline=$(($(now_ms) + 5000))
  while [ "$(tray_windows)" -gt "$base" ] && [ "$(now_ms)" -lt "$deadline" ]; do sleep 0.05; done
  if [ "$result" = failed ]; then
    echo "compare-run-start.sh: no tray icon from $*; its output:" >&2
    cat "$home/out.log" >&2 || true
  fi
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
