#!/bin/sh
# Renders every picture again, in a process of its own, and fails when any
# PNG differs in a single byte from the one the picture test rendered
# (ui_picture_tests, which ctest runs first).
set -eu
program=$1
out=$2
reference=$3
rm -rf "$out"
mkdir -p "$out"
MORVANE_PICTURES_DIR="$out" "$program" --gtest_brief=1 >/dev/null
count=0
for b in "$out"/*.png; do
  [ -e "$b" ] || break
  a="$reference/$(basename "$b")"
  if ! cmp -s "$a" "$b"; then
    echo "differs between runs: $(basename "$b")" >&2
    exit 1
  fi
  count=$((count + 1))
done
if [ "$count" -eq 0 ]; then
  echo "no pictures were rendered" >&2
  exit 1
fi
echo "$count pictures identical in two runs"
