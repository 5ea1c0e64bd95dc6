#!/usr/bin/env bash
# The run command's build of the agent (scripts/build-agent.sh: optimised,
# no development switches) loads its rule table. The snapshot pass loads the
# rules as every start does and says on standard error when they did not
# load; the same program without the resource folder beside it must say so,
# which shows the check can fail.
set -euo pipefail
if [ "$#" -ne 1 ]; then
  echo "usage: run-build-rules.sh build-folder" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
bash "$root/scripts/build-agent.sh" "$build"
agent="$build/MorvaneAgent/MorvaneAgent"

work=$(mktemp -d "${TMPDIR:-/tmp}/morvane-run-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
unset PACKAGE_RESOURCE_BUNDLE_PATH

# Runs the snapshot pass of the given program; its standard error goes to
# $work/stderr.
snapshot_pass() {
  local status=0
  "$1" --snapshots "$work/shots" >"$work/stdout" 2>"$work/stderr" || status=$?
  if ! grep -q "snapshots in $work/shots" "$work/stderr"; then
    echo "FAIL: $1 did not run its snapshot pass (status $status):" >&2
    cat "$work/stderr" >&2
    exit 1
  fi
}

snapshot_pass "$agent"
if grep -q "rules didn't load" "$work/stderr"; then
  echo "FAIL: the run command's agent did not load its rules:" >&2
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
echo "the run command's agent loads its rules"
