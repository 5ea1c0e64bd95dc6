#!/usr/bin/env bash
# Times the detector and the secretlint scanner (its recommended preset) on
# the same four inputs and prints our time / its time for each. A ratio of
# 1.0 or less means the detector is at least as fast. The two sides run in
# turn, PAIRS times (default 5) for each input (ours, its, ours, its, ...),
# each run printing its median of `repeat` calls; the table gives each
# side's median over the runs, the median of the pairs' ratios and their
# lowest and highest, so a busy machine shows as a wide spread.
#
# Both sides of a pair run on the same one processor, and the pairs take the
# processors the script may use in turn. On a virtual machine the processors
# need not be equally fast: beside other guests, one can run the detector
# 60 % slower than its neighbour for minutes at a time, so a pair whose sides
# ran on different processors compared the processors, not the scanners.
#
# Usage: [WARMUP=N] [PAIRS=N] bench/compare-secretlint.sh [build dir] [repeat]
# The build dir must hold a Release bench_detect (default: build/rel). The
# scanner is installed with npm into SECRETLINT_CACHE (default
# ~/.cache/morvane-bench/secretlint), outside the repository, on first use.
# This is a benchmark, not a test: nothing in CI runs it.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${1:-$root/build/rel}"
repeat="${2:-15}"
cache="${SECRETLINT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/morvane-bench/secretlint}"

bench="$build/bench/bench_detect"
rules="$build/MorvanePouch_PouchDetect.bundle/rules.json"
if [[ ! -x "$bench" || ! -f "$rules" ]]; then
    echo "compare-secretlint: build bench_detect in Release first:" >&2
    echo "  cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVANE_TESTS=OFF" >&2
    echo "  cmake --build build/rel --target bench_detect" >&2
    exit 1
fi
case "$cache" in
    "$root"|"$root"/*) echo "compare-secretlint: SECRETLINT_CACHE must be outside the repository" >&2; exit 1 ;;
esac

if [[ ! -d "$cache/node_modules/@secretlint/core" || ! -d "$cache/node_modules/@secretlint/secretlint-rule-preset-recommend" ]]; then
    mkdir -p "$cache"
    npm install --no-audit --no-fund --prefix "$cache" @secretlint/core @secretlint/secretlint-rule-preset-recommend >&2
fi

inputs="$(mktemp -d)"
trap 'rm -rf "$inputs"' EXIT
"$bench" "$rules" --write-inputs "$inputs"

# Two rounds: one warm-up call each (a scan of a freshly copied text), then
# WARMUP calls each (default 200), by when the other scanner's compiler has
# settled; the second round is the steadier comparison.
warmup="${WARMUP:-200}"
pairs="${PAIRS:-5}"
# The processors this script may use, from its own affinity.
cpus=()
IFS=, read -r -a ranges < <(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)
for r in "${ranges[@]}"; do
    for ((c = ${r%-*}; c <= ${r#*-}; ++c)); do cpus+=("$c"); done
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors; pairs on processors ${cpus[*]} in turn"
for round in 1 "$warmup"; do
    echo "after $round warm-up call(s), each run the median of $repeat calls; $pairs alternated pairs:"
    printf '%-18s %10s %14s %8s %15s\n' "input" "ours ms" "secretlint ms" "ratio" "ratio low-high"
    for file in prose-64k.txt env-1000.env tokens-65536.txt source-48k.py; do
        runs=""
        for pair in $(seq 0 $((pairs - 1))); do
            cpu="${cpus[pair % ${#cpus[@]}]}"
            ours="$(taskset -c "$cpu" "$bench" "$rules" --time "$inputs/$file" --repeat "$repeat" --warmup "$round")"
            read -r theirs _ < <(taskset -c "$cpu" node "$here/secretlint-time.mjs" "$cache/node_modules" "$inputs/$file" "$repeat" "$round")
            runs+="$ours $theirs"$'\n'
        done
        printf '%s' "$runs" | awk -v file="$file" '
            function median(a, n,   i, j, t) {
                for (i = 2; i <= n; ++i) for (j = i; j > 1 && a[j - 1] > a[j]; --j) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
                return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
            }
            NF == 2 { ++n; o[n] = $1; t[n] = $2; r[n] = ($2 > 0) ? $1 / $2 : 0 }
            END {
                lo = hi = r[1]
                for (i = 2; i <= n; ++i) { if (r[i] < lo) lo = r[i]; if (r[i] > hi) hi = r[i] }
                printf "%-18s %10.3f %14.3f %8.2f %7.2f-%-7.2f\n", file, median(o, n), median(t, n), median(r, n), lo, hi
            }'
    done
done
