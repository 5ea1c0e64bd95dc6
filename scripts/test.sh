#!/usr/bin/env bash
# Set-up, configure, build and run every test, with AddressSanitizer,
# UndefinedBehaviorSanitizer and warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
cmake -S . -B build/ci -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug \
  -DMORVANE_SANITIZE=ON \
  -DMORVANE_WERROR=ON \
  -DMORVANE_DEV_BUILD=ON
cmake --build build/ci -j "$jobs"
# Tests that need the session bus and the Secret Service start a private
# bus and keyring of their own.
ctest --test-dir build/ci --output-on-failure -j "$jobs" --timeout 600
# Parsers of outside input are fuzzed briefly when clang is present.
if [ -f scripts/fuzz.sh ]; then bash scripts/fuzz.sh; fi
