#!/usr/bin/env bash
# Times the detector and the secretlint scanner (its recommended preset) on
# the same four inputs and prints our time / its time for each. A ratio of
# 1.0 or less means the detector is at least as fast.
#
# Usage: [WARMUP=N] bench/compare-secretlint.sh [build dir] [repeat]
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
for round in 1 "$warmup"; do
    echo "after $round warm-up call(s), median of $repeat:"
    printf '%-20s %12s %16s %8s\n' "input" "ours ms" "secretlint ms" "ratio"
    for file in prose-64k.txt env-1000.env tokens-65536.txt source-48k.py; do
        ours="$("$bench" "$rules" --time "$inputs/$file" --repeat "$repeat" --warmup "$round")"
        read -r theirs _ < <(node "$here/secretlint-time.mjs" "$cache/node_modules" "$inputs/$file" "$repeat" "$round")
        ratio="$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }')"
        printf '%-20s %12s %16s %8s\n' "$file" "$ours" "$theirs" "$ratio"
    done
done
