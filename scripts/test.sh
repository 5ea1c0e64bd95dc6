#!/usr/bin/env bash
# Set-up, configure, build and run every test, with AddressSanitizer,
# UndefinedBehaviorSanitizer and warnings as errors. Each step's wall time
# is printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
timings=()
step() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  timings+=("$name $((SECONDS - start)) s")
}
step setup bash scripts/setup.sh
# The sanitized build takes about 6 GB; a disk that fills up shows here first.
echo "test.sh: $(df -h --output=avail . | tail -1 | tr -d ' ') free on this disk (the build needs about 6 GB)"
# clang compiles this tree at -O0 with the sanitizers in about two thirds
# of GCC's CPU time; GCC builds it when clang is missing. lld links the
# sanitized test binaries faster than gold, and gold faster than the default
# linker.
# With clang the fuzz targets are built in the same build, against its own
# libraries compiled with coverage (MORVANE_FUZZ), and the fuzz step only
# runs them.
compiler=()
if command -v clang++ >/dev/null 2>&1 && command -v clang >/dev/null 2>&1; then
  compiler=(-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DMORVANE_FUZZ=ON)
  export FUZZ_BUILT=build/ci
fi
link=()
if command -v ld.lld >/dev/null 2>&1; then link=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld)
elif command -v ld.gold >/dev/null 2>&1; then link=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=gold); fi
# GCC at the run command's optimisation finds what clang at -O0 cannot
# (reads of uninitialised values, copies past an end, seen through
# inlining). One GCC build (Release at -O2, development switches on, each
# target's sources compiled in batches, warnings as errors; build/ci-gcc,
# its output in build/ci-gcc.log) is made in the scheduler's idle class from
# the start, on the processor time the clang build and the tests leave. It
# holds:
# - the agent and the updater's program, and both once more as the run
#   command's build compiles them (agent_run_build and updater_run_build:
#   the few sources that read the development flag compiled again without
#   it), so a warning in either build fails the run.
# - the benchmark programs (bench/, the target benches), in Release as they
#   are meant to run; the sanitized build leaves them out.
# - some of the test binaries, run once the clang tests are done: GCC
#   evaluates the arguments of a call in another order than clang and
#   optimises a read of an unset value or a wait on an unsynchronised flag
#   differently, and a test that passes with one compiler can fail with
#   the other every time. The binaries are ui_qt_tests (the window,
#   clipboard and desktop adapters, its main run; the window managers'
#   repeats stay with clang), and beside it the Qt-free unit suites of the
#   code it is built on: model_tests, crypto_tests, feed_tests, ui_tests,
#   socket_tests and update_socket_tests; and engine_tests, the engine's
#   coroutines (GCC 12 once destroyed an awaited operand's temporaries
#   twice there, which only a GCC build shows). detect_tests and
#   ports_tests buy no more than clang's sanitized run and the fuzzing
#   find, and those suites, the updater's and the agent's stay with clang
#   alone. The product's code in them is compiled at -O2 as above; the
#   tests' own code at -O1 (MORVANE_TEST_COMPILE_OPTIONS), about a third
#   less processor time.
# A GCC warning or test failure fails the run with what it printed. On 2
# cores the whole run is bound by processor time: the GCC build and the
# fuzzing fill what the waiting tests leave.
jobs=$(nproc)
gcc_targets=(MorvaneAgent agent_run_build morvane_updater_program updater_run_build benches
  ui_qt_tests model_tests crypto_tests feed_tests ui_tests socket_tests update_socket_tests engine_tests)
gcc_test_names='^(ui_qt_tests|(model|crypto|feed|ui|socket|update_socket|engine)_tests\.[0-9]+)$'
mkdir -p build
gcc_start=$SECONDS
rm -f build/ci-gcc.status
# It runs in a process group of its own (set -m), so that it can be
# stopped as a whole, but in this script's session: where the kernel groups
# each session's processes for the scheduler (autogroup, on in Debian's
# kernels), a build in a session of its own got as much of the processor as
# all the tests together, idle class or not: half of 2 cores all through the
# tests, which then took 1,090 s instead of 663 s. Arguments: build jobs,
# the linker option (or ""), the targets.
set -m
CXX=g++ CC=gcc chrt --idle 0 nice -n 19 bash -c '
  jobs=$1 link=$2
  shift 2
  { cmake -S . -B build/ci-gcc -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
      -DMORVANE_TEST_COMPILE_OPTIONS=-O1 \
      -DMORVANE_DEV_BUILD=ON -DMORVANE_WERROR=ON -DMORVANE_UNITY=ON -DMORVANE_BENCH=ON ${link:+"$link"} &&
    cmake --build build/ci-gcc -j "$jobs" --target "$@" -- -k 0; } >build/ci-gcc.log 2>&1
  echo $? >build/ci-gcc.status' gcc-build "$jobs" "${link[0]:-}" "${gcc_targets[@]}" &
gcc_pid=$!
set +m
fuzz_pid=""
# A failing step ends this script; the builds and the fuzzing beside it end
# with it.
trap 'for pid in "$gcc_pid" "$fuzz_pid"; do if [ -n "$pid" ]; then kill -- -"$pid" 2>/dev/null || true; fi; done' EXIT
# Line tables only (-g1): the sanitizers' reports still name file and line,
# and the build takes less time than with full debugging information. The
# common standard, gtest and Qt headers are precompiled once per target, and
# each target's sources are compiled in batches (MORVANE_UNITY).
step configure cmake -S . -B build/ci -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
  -DMORVANE_SANITIZE=ON \
  -DMORVANE_WERROR=ON \
  -DMORVANE_BENCH=OFF \
  -DMORVANE_DEV_BUILD=ON -DMORVANE_PCH=ON -DMORVANE_UNITY=ON "${compiler[@]}" "${link[@]}"
step build cmake --build build/ci -j "$jobs"
# Tests that need the session bus and the Secret Service start a private
# bus and keyring of their own. Every test sets its own limit (TIMEOUT, four
# or five times what it took on a 2-core run beside a busy machine); the
# 600 s here holds only a test added without one.
step ctest ctest --test-dir build/ci --output-on-failure -j "$jobs" --timeout 600
wait_start=$SECONDS
wait "$gcc_pid" || true
gcc_pid=""
if [ "$(cat build/ci-gcc.status 2>/dev/null)" != 0 ]; then
  grep -E -B2 -A12 'warning:|error:|FAILED:' build/ci-gcc.log | head -n 400 >&2 || tail -n 100 build/ci-gcc.log >&2
  echo "test.sh: the GCC build of the agent, the updater, the benchmarks and the tests printed warnings or failed" \
    "(above; all of it in build/ci-gcc.log)" >&2
  exit 1
fi
timings+=("gcc-build $((SECONDS - gcc_start)) s, $((SECONDS - wait_start)) s waited after the clang tests")
# Parsers of outside input are fuzzed briefly when clang is present, for a
# fixed time, beside the GCC tests (which mostly wait on the X server) and
# below them in priority; what it prints follows theirs. It starts only
# once the GCC build is done, which it would otherwise hold up.
fuzz_start=$SECONDS
if [ -f scripts/fuzz.sh ]; then
  rm -f build/fuzz.status
  set -m
  nice -n 10 bash -c 'bash scripts/fuzz.sh >build/fuzz.log 2>&1; echo $? >build/fuzz.status' &
  fuzz_pid=$!
  set +m
fi
# The tests built with GCC, each with its own limit as in the clang run. A
# pattern that matches no test fails instead of passing on nothing.
step gcc-ctest ctest --test-dir build/ci-gcc -R "$gcc_test_names" --no-tests=error --output-on-failure -j "$jobs" \
  --timeout 600
if [ -n "$fuzz_pid" ]; then
  wait "$fuzz_pid" || true
  fuzz_pid=""
  cat build/fuzz.log
  if [ "$(cat build/fuzz.status 2>/dev/null)" != 0 ]; then
    echo "test.sh: fuzzing found a fault or a target did not build (above; all of it in build/fuzz.log)" >&2
    exit 1
  fi
  timings+=("fuzz $((SECONDS - fuzz_start)) s, beside the GCC tests")
fi
echo "test.sh: ${timings[*]/%/;} total $SECONDS s"
