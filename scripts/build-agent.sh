#!/usr/bin/env bash
# Builds the agent as the run command runs it: an optimised build without
# debugging symbols (it compiles in far less time) and without development
# switches, in the given folder (default build/release). The rule table is copied beside the program, so
# the agent finds it without being installed. With BUILD_AGENT_CONFIGURE_ONLY=1
# the folder is configured and nothing is built (the tests read its commands).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DMORVANE_DEV_BUILD=OFF \
  -DMORVANE_TESTS=OFF -DMORVANE_BENCH=OFF >/dev/null
if [ "${BUILD_AGENT_CONFIGURE_ONLY:-0}" = 1 ]; then exit 0; fi
cmake --build "$build" -j "${BUILD_JOBS:-$(nproc)}" --target MorvaneAgent
