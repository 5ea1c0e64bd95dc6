#!/usr/bin/env bash
# Runs a test program as an ordinary user, as people run the agent: as
# itself when it is not root; when it is root, as nobody (65534), with
#
#   - a folder whose files count as the system's (root's, mode 0755, in
#     /run or another folder only root may write to, on a mount programs
#     may run from) holding copies of the files given
#     with --system (libraries the build made that a test needs as system
#     libraries), named to the program in MORVANE_TEST_SYSTEM_DIR and
#     removed at the end: a clone in /tmp, which anyone may write to, holds
#     none, and nobody can't make one;
#   - where nobody can't enter a folder on the way to the program or to a
#     folder given with --reach (a clone under a home only its owner may
#     enter, as root's is), a private mount namespace in which each such
#     folder shows a root-owned 0755 folder with only the way on inside
#     (the rest of it hidden), so that every path stays what the build
#     wrote into the tests. The machine's own mounts never change.
#
# Usage: run-unprivileged.sh [--system FILE]... [--reach FOLDER]... [--] PROGRAM [ARG]...
set -euo pipefail

system=()
reach=()
while [ "$#" -gt 0 ]; do
  case "$1" in
    --system) system+=("$2"); shift 2 ;;
    --reach) reach+=("$2"); shift 2 ;;
    --shown-in) shown_in=$2; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
if [ "$#" -lt 1 ]; then
  echo "usage: run-unprivileged.sh [--system FILE]... [--reach FOLDER]... [--] PROGRAM [ARG]..." >&2
  exit 2
fi
if [ "$(id -u)" != 0 ]; then
  exec "$@"
fi
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)

# The first folder on the way to $1 (or $1 itself) that nobody can't enter;
# nothing when nobody can reach it.
blocker() {
  local path=$1 prefix="" part
  local -a parts
  IFS=/ read -r -a parts <<<"${path#/}"
  for part in "${parts[@]}"; do
    [ -n "$part" ] || continue
    prefix="$prefix/$part"
    if ! "${nobody[@]}" test -x "$prefix"; then
      printf '%s\n' "$prefix"
      return
    fi
  done
}

# Inside the private mount namespace: show the way to every target, then
# run the program as nobody.
if [ -n "${shown_in:-}" ]; then
  targets=("${reach[@]+"${reach[@]}"}")
  case "$1" in /*) targets+=("$1") ;; esac
  for round in $(seq 1 32); do
    blocked=""
    for target in "${targets[@]}"; do
      blocked=$(blocker "$target")
      [ -z "$blocked" ] || break
    done
    [ -n "$blocked" ] || break
    for target in "${targets[@]}"; do
      if [ "$target" = "$blocked" ]; then
        echo "run-unprivileged.sh: nobody (65534) may not enter $target itself; the test can't run as nobody" >&2
        exit 1
      fi
    done
    # What of the blocked folder is on the way: its children the targets
    # lie under, kept aside, then shown again on a fresh 0755 folder.
    children=()
    for target in "${targets[@]}"; do
      case "$target" in
        "$blocked"/*)
          rest=${target#"$blocked"/}
          child=${rest%%/*}
          seen=""
          for c in "${children[@]+"${children[@]}"}"; do [ "$c" != "$child" ] || seen=1; done
          [ -n "$seen" ] || children+=("$child")
          ;;
      esac
    done
    for i in "${!children[@]}"; do
      kept="$shown_in/$round-$i"
      if [ -d "$blocked/${children[$i]}" ]; then mkdir "$kept"; else : >"$kept"; fi
      mount --bind "$blocked/${children[$i]}" "$kept"
    done
    mount -t tmpfs -o mode=0755,uid=0,gid=0 morvane-shown "$blocked"
    for i in "${!children[@]}"; do
      kept="$shown_in/$round-$i"
      if [ -d "$kept" ]; then mkdir "$blocked/${children[$i]}"; else : >"$blocked/${children[$i]}"; fi
      mount --bind "$kept" "$blocked/${children[$i]}"
    done
  done
  if [ -n "$blocked" ]; then
    echo "run-unprivileged.sh: could not show nobody (65534) the way to ${targets[*]}" >&2
    exit 1
  fi
  exec "${nobody[@]}" "$@"
fi

if ! "${nobody[@]}" true; then
  echo "run-unprivileged.sh: setpriv can't run a program as nobody (65534) here" >&2
  exit 1
fi
place=""
kept=""
cleanup() {
  # Outside the private namespace: what was kept aside is an empty folder
  # here, never the clone.
  # Only empty folders and empty files are removed there.
  if [ -n "$kept" ]; then
    for entry in "$kept"/*; do
      if [ -d "$entry" ]; then rmdir "$entry" 2>/dev/null || true
      elif [ -f "$entry" ] && [ ! -s "$entry" ]; then rm -f "$entry"; fi
    done
    rmdir "$kept" 2>/dev/null || true
  fi
  if [ -n "$place" ]; then rm -rf "$place"; fi
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

# Whether $1 and every folder above it are root's and neither group nor
# others may write to them.
roots_all_the_way() {
  local path=$1 owner mode
  while :; do
    read -r owner mode < <(stat -c '%u %a' "$path" 2>/dev/null || echo "none 0")
    [ "$owner" = 0 ] && [ $((8#$mode & 8#022)) = 0 ] || return 1
    [ "$path" != / ] || return 0
    path=$(dirname "$path")
  done
}

# The system's folder (root's alone, on a mount programs may run from:
# /run is often noexec), and copies of the libraries in it.
for base in /run /var/cache /var/lib /opt; do
  roots_all_the_way "$base" || continue
  case ",$(findmnt -no OPTIONS --target "$base" 2>/dev/null)," in *,noexec,*) continue ;; esac
  place=$(mktemp -d "$base/morvane-test.XXXXXX") || continue
  break
done
if [ -n "$place" ]; then
  chmod 0755 "$place"
  for file in "${system[@]+"${system[@]}"}"; do
    cp "$file" "$place/"
    chmod go-w "$place/$(basename "$file")"
  done
  export MORVANE_TEST_SYSTEM_DIR="$place"
else
  echo "run-unprivileged.sh: none of /run, /var/cache, /var/lib and /opt is root's alone on a mount programs may run from: the tests that need a system library skip" >&2
fi

# Whether nobody reaches the program and the folders it needs.
needs_showing=""
for target in "$1" "${reach[@]+"${reach[@]}"}"; do
  case "$target" in /*) [ -z "$(blocker "$target")" ] || needs_showing=1 ;; esac
done
status=0
if [ -z "$needs_showing" ]; then
  "${nobody[@]}" "$@" || status=$?
else
  kept=$(mktemp -d /run/morvane-kept.XXXXXX)
  chmod 0700 "$kept"
  if ! unshare -m --propagation private true 2>/dev/null; then
    echo "run-unprivileged.sh: nobody (65534) can't reach $1 or ${reach[*]}, and no private mount namespace can be made here to show the way: put the clone where others may enter" >&2
    exit 1
  fi
  args=()
  for folder in "${reach[@]+"${reach[@]}"}"; do args+=(--reach "$folder"); done
  unshare -m --propagation private "$BASH" "$0" --shown-in "$kept" "${args[@]+"${args[@]}"}" -- "$@" || status=$?
fi
exit "$status"
