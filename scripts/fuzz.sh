#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) into build/fuzz and runs each one for a
# short time, several at once. Fails when a target does not build or finds
# a crash, a leak, a timeout or undefined behaviour. Without clang or
# libFuzzer it says that fuzzing was skipped and succeeds.
#
# Settings (environment):
#   FUZZ_SECONDS  longest run of one target, in seconds (default 20)
#   FUZZ_BUDGET   seconds shared by all targets (default 120), in shares: a
#                 target gets one share, or the number its source names on a
#                 line "// fuzz-share: N" (the parsers that any program of
#                 the user feeds straight to the agent take 2), and runs
#                 min(FUZZ_SECONDS, FUZZ_BUDGET * its shares / all shares)
#                 seconds, at least 1, so the whole run stays within the
#                 budget however many targets there are
#   FUZZ_JOBS     build jobs (default: number of cores)
#   FUZZ_PARALLEL targets fuzzed at once (default: number of cores)
#   FUZZ_CXX      the clang++ to use (default clang++)
#   FUZZ_BUILT    a main build configured with MORVANE_FUZZ=ON and built:
#                 its targets (in <build>/fuzz) are run and nothing is built
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

built=()
if [ -n "${FUZZ_BUILT:-}" ]; then
  build=$(cd "$FUZZ_BUILT" && pwd)/fuzz
  if [ ! -f "$build/fuzz-targets.txt" ]; then
    echo "fuzz: $FUZZ_BUILT has no fuzz targets (configured without MORVANE_FUZZ, or without libFuzzer); fuzzing skipped"
    exit 0
  fi
  mapfile -t targets < <(grep -v '^[[:space:]]*$' "$build/fuzz-targets.txt" || true)
  if [ "${#targets[@]}" -eq 0 ]; then
    echo "fuzz: no targets in fuzz/"
    exit 0
  fi
  failed=()
  for name in "${targets[@]}"; do
    if [ -x "$build/$name" ]; then built+=("$name"); else echo "fuzz: $name was not built"; failed+=("$name"); fi
  done
else
  cxx=${FUZZ_CXX:-clang++}
  if ! command -v "$cxx" >/dev/null 2>&1; then
    echo "fuzz: $cxx not found; fuzzing skipped"
    exit 0
  fi
  cc=${FUZZ_CC:-${cxx%++}}
  if ! command -v "$cc" >/dev/null 2>&1; then
    echo "fuzz: $cc not found; fuzzing skipped"
    exit 0
  fi

  # libFuzzer comes with the compiler's runtime libraries; check that it links.
  probe_dir=$(mktemp -d)
  trap 'rm -rf "$probe_dir"' EXIT
  printf '#include <cstddef>\n#include <cstdint>\nextern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n' \
    >"$probe_dir/probe.cpp"
  if ! "$cxx" -fsanitize=fuzzer,address,undefined "$probe_dir/probe.cpp" -o "$probe_dir/probe" >/dev/null 2>&1; then
    echo "fuzz: $cxx cannot link libFuzzer (Debian: libclang-common-14-dev); fuzzing skipped"
    exit 0
  fi

  build=$root/build/fuzz
  generator=()
  if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
  cmake -S fuzz -B "$build" "${generator[@]}" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" >/dev/null

  mapfile -t targets < <(grep -v '^[[:space:]]*$' "$build/fuzz-targets.txt" || true)
  if [ "${#targets[@]}" -eq 0 ]; then
    echo "fuzz: no targets in fuzz/"
    exit 0
  fi

  mkdir -p "$build/logs"
  failed=()
  # Each target builds on its own, so one that does not build stops no other.
  for name in "${targets[@]}"; do
    if ! cmake --build "$build" --target "$name" -j "${FUZZ_JOBS:-$(nproc)}" >"$build/logs/$name.build.log" 2>&1; then
      echo "fuzz: $name does not build (log: $build/logs/$name.build.log)"
      grep -E 'error|FAILED' "$build/logs/$name.build.log" | head -n 20 || true
      failed+=("$name")
      continue
    fi
    built+=("$name")
  done
fi

mkdir -p "$build/artifacts" "$build/logs"
# A target's shares of the budget, from its source.
shares_of() {
  local n
  n=$(sed -n 's|^// fuzz-share: *\([0-9][0-9]*\) *$|\1|p' "fuzz/$1.cpp" 2>/dev/null | head -n 1)
  echo "${n:-1}"
}
declare -A seconds=()
total=0
for name in "${targets[@]}"; do total=$((total + $(shares_of "$name"))); done
for name in "${targets[@]}"; do
  per=$(( ${FUZZ_BUDGET:-120} * $(shares_of "$name") / total ))
  if [ "$per" -gt "${FUZZ_SECONDS:-20}" ]; then per=${FUZZ_SECONDS:-20}; fi
  if [ "$per" -lt 1 ]; then per=1; fi
  seconds[$name]=$per
done
# The longest runs start first, so the last to end is a short one.
mapfile -t built < <(for name in "${built[@]}"; do echo "${seconds[$name]} $name"; done | sort -k1,1nr -k2 | cut -d' ' -f2)

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
# Runs one target; its outcome goes to logs/<name>.status.
fuzz_one() {
  local name=$1
  local corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  local args=(-max_total_time="${seconds[$name]}" -rss_limit_mb=2048 -timeout=10
              -artifact_prefix="$build/artifacts/$name-" -print_final_stats=0)
  if [ -f "fuzz/$name.dict" ]; then args+=(-dict="fuzz/$name.dict"); fi
  local dirs=("$corpus")
  # Checked-in seeds, when a target has them, are read but never written.
  if [ -d "fuzz/corpus/$name" ]; then dirs+=("fuzz/corpus/$name"); fi
  if "$build/$name" "${args[@]}" "${dirs[@]}" >"$build/logs/$name.log" 2>&1; then
    echo ok >"$build/logs/$name.status"
  else
    echo failed >"$build/logs/$name.status"
  fi
}

# Targets run side by side, one per core (FUZZ_PARALLEL), each for its
# share of the budget.
parallel=${FUZZ_PARALLEL:-$(nproc)}
echo "fuzz: ${#built[@]} target(s), $parallel at a time:$(for name in "${built[@]}"; do printf ' %s %ss,' "$name" "${seconds[$name]}"; done | sed 's/,$//')"
running=0
for name in "${built[@]}"; do
  rm -f "$build/logs/$name.status"
  fuzz_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

for name in "${built[@]}"; do
  log="$build/logs/$name.log"
  if [ "$(cat "$build/logs/$name.status" 2>/dev/null)" = ok ]; then
    grep -E '^Done [0-9]+ runs' "$log" | sed "s/^/fuzz: $name: /" || true
  else
    echo "fuzz: $name FAILED (log: $log; inputs: $build/artifacts/$name-*)"
    tail -n 40 "$log"
    failed+=("$name")
  fi
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz: failing targets: ${failed[*]}"
  exit 1
fi
echo "fuzz: ${#targets[@]} target(s) ran clean"
