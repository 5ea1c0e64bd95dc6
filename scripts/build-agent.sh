#!/usr/bin/env bash
# Builds the agent as the run command runs it: an optimised build without
# debugging symbols (it compiles in far less time) and without development
# switches, in the given folder (default build/release). The rule table is copied beside the program, so
# the agent finds it without being installed. With BUILD_AGENT_CONFIGURE_ONLY=1
# the folder is configured (again, when it was) and nothing is built (the
# tests read its commands).
# With BUILD_AGENT_DEV=1 the same optimised build honours the development
# switches (MORVANE_PREVIEW and the like): the run command's --preview.
# With BUILD_AGENT_WERROR=1 a warning stops the build (the test command's
# check that this build prints none), every failing source is listed, and
# the updater's program is built beside the agent.
# With BUILD_AGENT_UNITY=1 each target's sources are compiled in batches
# (MORVANE_UNITY): the same code and warnings in less than half the
# processor time (the test command's check).
#
# The folder is configured once (again when these settings change; the
# build itself notices changed build files); with nothing to build, nothing
# is printed. A first build says so; every build shows its progress. When
# no file or folder of the sources has changed since the last build here
# finished, the build tool is not asked at all (a start of the run command
# then waits for nothing).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
dev=OFF
if [ "${BUILD_AGENT_DEV:-0}" = 1 ]; then dev=ON; fi
werror=OFF
targets=(--target MorvaneAgent)
keep_going=()
if [ "${BUILD_AGENT_WERROR:-0}" = 1 ]; then
  werror=ON
  targets=(--target MorvaneAgent morvane_updater_program)
  keep_going=(-- -k 0)
fi
unity=OFF
if [ "${BUILD_AGENT_UNITY:-0}" = 1 ]; then unity=ON; fi
settings=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DMORVANE_DEV_BUILD=$dev
  -DMORVANE_TESTS=OFF -DMORVANE_BENCH=OFF -DMORVANE_WERROR=$werror -DMORVANE_UNITY=$unity)
stamp="$build/.build-agent-settings"
if [ ! -f "$build/build.ninja" ] || [ "$(cat "$stamp" 2>/dev/null)" != "${settings[*]}" ] ||
  [ "${BUILD_AGENT_CONFIGURE_ONLY:-0}" = 1 ]; then
  rm -f "$build/.build-agent-built"
  cmake -S "$root" -B "$build" "${settings[@]}" >/dev/null
  printf '%s' "${settings[*]}" >"$stamp"
fi
if [ "${BUILD_AGENT_CONFIGURE_ONLY:-0}" = 1 ]; then exit 0; fi
# Marks the start of the last build that succeeded: a source changed after
# that start (even during that build) is newer than the mark.
built="$build/.build-agent-built"
if [ -x "$build/MorvaneAgent/MorvaneAgent" ] && [ -f "$built" ] &&
  [ -z "$(find "$root" \( -path "$root/build" -o -path "$root/.git" -o -path "$root/.cache" \) -prune -o \
    -newer "$built" -print -quit)" ]; then
  exit 0
fi
if [ ! -x "$build/MorvaneAgent/MorvaneAgent" ]; then
  echo "build-agent.sh: building the agent in $build; the first build takes several minutes"
fi
touch "$build/.build-agent-starting"
# The build's own progress, without its lines for a build with nothing to do.
set +e
cmake --build "$build" -j "${BUILD_JOBS:-$(nproc)}" "${targets[@]}" ${keep_going[@]+"${keep_going[@]}"} |
  grep --line-buffered -v -e '^ninja: no work to do' -e 'Re-checking globbed directories'
status=${PIPESTATUS[0]}
set -e
if [ "$status" = 0 ]; then mv -f "$build/.build-agent-starting" "$built"; fi
exit "$status"
