#!/bin/sh
# Writes MorvaneAgent/start-functions.txt: the agent program's functions
# (their symbol names, one a line, sorted) that its first start, a start
# after it and the idle seconds that follow each run. An optimised build
# links them side by side at the head of the program's code, so an idle
# agent keeps fewer of its code pages resident (MorvaneAgent/CMakeLists.txt).
# Run it again after changes that move much of what a start runs; a stale
# list only costs memory.
#
#   tests/with-session.sh scripts/start-functions.sh [build dir (build/release)] [seconds (45)]
#
# Write it from the run command's build (scripts/build-agent.sh, in
# build/release: one unit a source): a build that compiles in batches
# (MORVANE_UNITY) names its static initialisers after its batches, so a list
# written from one misses those functions in the run command's program.
#
# Each start runs under valgrind's callgrind (which records every function
# run) for the given seconds, with fresh folders and MORVANE_DEV unset,
# then is asked to quit. Needs valgrind, and the session's display, bus and
# Secret Service (tests/with-session.sh gives a private set).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
agent=$(cd "${1:-$root/build/release}" && pwd)/MorvaneAgent/MorvaneAgent
seconds=${2:-45}
if [ ! -x "$agent" ]; then
  echo "start-functions: no agent program at $agent" >&2
  exit 1
fi
if ! command -v valgrind >/dev/null 2>&1; then
  echo "start-functions: valgrind is needed" >&2
  exit 1
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/morvane-start-functions.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/home/run"
chmod 700 "$work/home/run"

# One start under callgrind, stopped after $seconds.
run() {
  env -u MORVANE_DEV HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config" \
    XDG_RUNTIME_DIR="$work/home/run" MORVANE_SOCKET="$work/home/run/agent.sock" \
    valgrind --tool=callgrind --demangle=no --dump-instr=no --callgrind-out-file="$work/$1.out" "$agent" \
    >"$work/$1.log" 2>&1 &
  pid=$!
  sleep "$seconds"
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" || true
  if [ ! -s "$work/$1.out" ]; then
    echo "start-functions: the $1 start left no record; its output:" >&2
    cat "$work/$1.log" >&2
    exit 1
  fi
}
run first
run next

# The names of the functions with costs inside the program's own file.
# Callgrind names an object or function in full once and by its number
# after; a recursion level's copy ends in 'N.
awk -v program="$agent" '
match($0, /^c?(ob|fn)=\([0-9]+\)/) {
  kind = substr($0, RSTART, RLENGTH)
  id = kind
  sub(/^[^(]*/, "", id)
  name = substr($0, RLENGTH + 2)
  if (kind ~ /ob=/) {
    if (name != "") objects[id] = name
    if (kind ~ /^ob=/) current = objects[id]
  } else {
    if (name != "") functions[id] = name
    if (kind ~ /^fn=/ && current == program) {
      f = functions[id]
      sub(/\047[0-9]+$/, "", f)
      if (f !~ /^0x/ && f !~ /^\(/) seen[f] = 1
    }
  }
}
END { for (f in seen) print f }
' "$work/first.out" "$work/next.out" | LC_ALL=C sort >"$work/list"
count=$(wc -l <"$work/list")
if [ "$count" -lt 100 ]; then
  echo "start-functions: only $count functions recorded; the list is left as it was" >&2
  exit 1
fi
cp "$work/list" "$root/MorvaneAgent/start-functions.txt"
echo "start-functions: $count functions written to MorvaneAgent/start-functions.txt"
