#!/bin/sh
# Renders every picture twice, in two separate processes, and fails when
# any PNG differs in a single byte.
set -eu
program=$1
out=$2
rm -rf "$out"
mkdir -p "$out/a" "$out/b"
MORVANE_PICTURES_DIR="$out/a" "$program" --gtest_brief=1 >/dev/null
MORVANE_PICTURES_DIR="$out/b" "$program" --gtest_brief=1 >/dev/null
count=0
for a in "$out"/a/*.png; do
  b="$out/b/$(basename "$a")"
  if ! cmp -s "$a" "$b"; then
    echo "differs between runs: $(basename "$a")" >&2
    exit 1
  fi
  count=$((count + 1))
done
if [ "$count" -eq 0 ]; then
  echo "no pictures were rendered" >&2
  exit 1
fi
echo "$count pictures identical in two runs"
