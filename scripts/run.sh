#!/usr/bin/env bash
# Set-up, build and start the agent.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target MorvaneAgent
exec build/release/MorvaneAgent/MorvaneAgent "$@"
