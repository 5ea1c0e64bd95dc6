#!/usr/bin/env bash
# The agent built without development switches loads its rule table, and
# the run command's build of it (scripts/build-agent.sh: optimised, no
# development switches) is set up the same way.
#
#   run-build-rules.sh program folder [source ...]
#
# program  the agent compiled without the development flag, with the rule
#          table in the resource folder beside it
# folder   where the run command's build is configured (not built; in a
#          fresh folder beside it, removed at the end): none of
#          its agent's compile commands may define the development flag,
#          and the rule table must sit beside its program
# source   in a development build, the sources compiled once more without
#          the flag for the program; every source of the agent that reads
#          the flag must be among them
#
# The snapshot pass loads the rules as every start does and says on
# standard error when they did not load; the same program without the
# resource folder beside it must say so, which shows the check can fail.
set -euo pipefail
if [ "$#" -lt 2 ]; then
  echo "usage: run-build-rules.sh program folder [source ...]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/../.." && pwd)
agent=$1
build=$2
shift 2

if [ "$#" -gt 0 ]; then
  # Sources of the agent's libraries and program that read the flag, the
  # header that turns it into a constant aside.
  mapfile -t readers < <(cd "$root" && grep -rlE 'MORVANE_DEV_BUILD|honoursDevSwitches' \
    --include='*.cpp' --include='*.h' MorvaneAgent PouchUI PouchCore detect model feed 2>/dev/null |
    grep -vx 'PouchUI/Core/Shell/AgentEnvironment.h' | sort)
  for reader in "${readers[@]}"; do
    found=0
    for source in "$@"; do
      if [ "$source" -ef "$root/$reader" ]; then found=1; fi
    done
    if [ "$found" -eq 0 ]; then
      if [[ "$reader" == *.h ]]; then
        echo "FAIL: the header $reader reads the development flag; only AgentEnvironment.h may" >&2
      else
        echo "FAIL: $reader reads the development flag but is not compiled without it for" \
          "agent_run_build (MorvaneAgent/CMakeLists.txt)" >&2
      fi
      exit 1
    fi
  done
fi

# The run command's build, configured only, in a folder of this run's own
# beside the one named: another run of the same tests in the same build may
# be configuring there at the same time.
mkdir -p "$(dirname "$build")"
build=$(mktemp -d "$build.XXXXXX")
work=""
trap 'rm -rf "$build" ${work:+"$work"}' EXIT
BUILD_AGENT_CONFIGURE_ONLY=1 bash "$root/scripts/build-agent.sh" "$build"
commands=$(ninja -C "$build" -t commands MorvaneAgent)
if ! grep -q 'RuleTable\.cpp' <<<"$commands"; then
  echo "FAIL: the run command's build has no compile commands for the agent" >&2
  exit 1
fi
if grep -q -- '-DMORVANE_DEV_BUILD' <<<"$commands"; then
  echo "FAIL: the run command's build compiles the agent with the development flag:" >&2
  grep -- '-DMORVANE_DEV_BUILD' <<<"$commands" | head -n 3 >&2
  exit 1
fi
if ! cmp -s "$root/detect/Resources/rules.json" "$build/MorvaneAgent/MorvanePouch_PouchDetect.bundle/rules.json"; then
  echo "FAIL: the run command's build does not put the rule table beside the agent" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/morvane-run-build.XXXXXX")
unset PACKAGE_RESOURCE_BUNDLE_PATH

# Runs the snapshot pass of the given program; its standard error goes to
# $work/stderr.
snapshot_pass() {
  local status=0
  # One cheap picture is enough: the rules load before any is drawn.
  "$1" --snapshots "$work/shots" --only glyph-sheet >"$work/stdout" 2>"$work/stderr" || status=$?
  if ! grep -q "snapshots in $work/shots" "$work/stderr"; then
    echo "FAIL: $1 did not run its snapshot pass (status $status):" >&2
    cat "$work/stderr" >&2
    exit 1
  fi
}

snapshot_pass "$agent"
if grep -q "rules didn't load" "$work/stderr"; then
  echo "FAIL: the agent without development switches did not load its rules:" >&2
  cat "$work/stderr" >&2
  exit 1
fi

# The same program in a folder of its own, without the rule table.
mkdir "$work/bare"
ln "$agent" "$work/bare/MorvaneAgent" 2>/dev/null || cp "$agent" "$work/bare/MorvaneAgent"
snapshot_pass "$work/bare/MorvaneAgent"
if ! grep -q "the detector's rules didn't load (missing)" "$work/stderr"; then
  echo "FAIL: without its rule table the agent did not report them missing:" >&2
  cat "$work/stderr" >&2
  exit 1
fi
echo "the agent without development switches loads its rules"
