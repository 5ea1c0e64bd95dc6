#!/bin/sh
# Runs the agent's snapshot mode as a person would, into a fresh folder:
# the names on standard output are the files written, standard error ends
# with the count, the status is 0. A second process draws every light shot
# (each family, both languages, both surfaces) again and must write the
# very same bytes. Then the exit statuses: a filter that matches nothing
# gives 1 and writes nothing; --snapshots without a folder gives 2.
#
# Everything is written in a folder of this run's own beside the named one;
# only a run that passed is then shown under the name (a link moved into
# place in one step), so another run of the same tests in the same build
# never reads a half-written or removed folder. Runs older than an hour
# that nothing names are cleared.
set -eu
agent=$1
shown=$2
parent=$(dirname "$shown")
base=$(basename "$shown")
mkdir -p "$parent"
run=$(mktemp -d "$parent/$base.run.XXXXXX")
first=$run/a
second=$run/b
env -u DISPLAY -u WAYLAND_DISPLAY "$agent" --snapshots "$first" >"$first.out" 2>"$first.err"
env -u DISPLAY -u WAYLAND_DISPLAY "$agent" --snapshots "$second" --only -light >"$second.out" 2>"$second.err"
count=$(wc -l <"$first.out")
files=$(find "$first" -name '*.png' | wc -l)
if [ "$count" -ne "$files" ]; then
  echo "printed $count names but wrote $files files" >&2
  exit 1
fi
while read -r name; do
  [ -f "$first/$name.png" ] || { echo "printed but not written: $name" >&2; exit 1; }
done <"$first.out"
if [ "$(tail -n 1 "$first.err")" != "MorvaneAgent: $count snapshots in $first" ]; then
  echo "unexpected summary: $(tail -n 1 "$first.err")" >&2
  exit 1
fi
grep -e '-light$' "$first.out" | cmp -s - "$second.out" || { echo "the two runs printed different names" >&2; exit 1; }
for b in "$second"/*.png; do
  if ! cmp -s "$first/$(basename "$b")" "$b"; then
    echo "differs between runs: $(basename "$b")" >&2
    exit 1
  fi
done
none=$run/none
status=0
"$agent" --snapshots "$none" --only Dark --preview-detector >/dev/null 2>"$none.err" || status=$?
if [ "$status" -ne 1 ] || [ -n "$(find "$none" -name '*.png' 2>/dev/null)" ]; then
  echo "a filter matching nothing: status $status" >&2
  exit 1
fi
grep -qx "MorvaneAgent: 0 snapshots in $none" "$none.err" || { echo "no summary for an empty run" >&2; exit 1; }
status=0
"$agent" --snapshots >/dev/null 2>&1 || status=$?
[ "$status" -eq 2 ] || { echo "--snapshots without a folder: status $status" >&2; exit 1; }
rm -rf "$second"
link=$(mktemp -u "$parent/$base.link.XXXXXX")
ln -s "$(basename "$run")/a" "$link"
[ -L "$shown" ] || rm -rf "$shown"
mv -T "$link" "$shown"
# Runs left over from an hour ago go; another run at the same time may be
# removing its own folder as this looks, which decides nothing.
find "$parent" -maxdepth 1 -name "$base.run.*" -mmin +60 ! -name "$(basename "$run")" -exec rm -rf {} + 2>/dev/null || true
echo "$count snapshots; $(wc -l <"$second.out") identical in a second run"
