#!/bin/sh
# A running process's resident memory by what holds it, from
# /proc/<pid>/smaps: the program's own file, the libraries in groups
# (OpenSSL, ICU, Qt, GIO and the libraries it brings, the rest), fonts,
# the heap, malloc's thread arenas, thread stacks, the detector's 64 MiB
# reserve and other anonymous memory. Each line: the group's resident KiB
# and MiB and its name, largest first; the last line is the total, which is the process's VmRSS.
#
#   bench/memory-by-mapping.sh <pid> [--files]
#
# --files also lists every file mapping with its resident KiB, largest
# first. Thread stacks are told by the guard page below them; an arena is a
# 64 MiB-aligned region that malloc reserved whole (its unused part left
# inaccessible).
set -eu
if [ "$#" -lt 1 ]; then
  echo "usage: memory-by-mapping.sh <pid> [--files]" >&2
  exit 2
fi
pid=$1
files=${2:-}
exe=$(readlink "/proc/$pid/exe")
awk -v exe="$exe" -v files="$files" '
function hex(s,   i, c, v) {
  v = 0
  for (i = 1; i <= length(s); i++) {
    c = index("0123456789abcdef", substr(s, i, 1)) - 1
    v = v * 16 + c
  }
  return v
}
function group(path, perms, size, start,   base) {
  if (path == exe) return "program (its own file)"
  if (path == "[heap]") return "heap (main arena)"
  if (path == "[stack]") return "main thread stack"
  if (path ~ /^\[/) return "kernel ([vdso] and the like)"
  if (path == "") {
    if (prevPerms == "---p" && prevSize == 4096 && prevEnd == start) return "thread stacks"
    if (size == 64 * 1048576 && perms == "rw-p") return "detector reserve"
    if (start % (64 * 1048576) == 0 && perms == "rw-p") return "malloc thread arenas"
    return "other anonymous"
  }
  if (path ~ /\.(ttf|otf|ttc|pfb|pcf|pcf\.gz)$/ || path ~ /fontconfig/) return "fonts"
  base = path
  sub(/.*\//, "", base)
  if (base ~ /^lib(crypto|ssl)\.so/) return "OpenSSL"
  if (base ~ /^libicu/) return "ICU"
  if (base ~ /^libQt6(Gui|Widgets)\.so/) return "Qt Gui/Widgets"
  if (base ~ /^libQt6/ || path ~ /qt6\/plugins/) return "Qt other"
  if (base ~ /^lib(gio|gmodule|gobject|mount|blkid|selinux|pcre2-8|ffi)-?[0-9.]*\.so/ || path ~ /gio\/modules/) return "GIO and its libraries"
  if (base ~ /^libglib/) return "GLib"
  if (base ~ /^lib(X|xcb|xkb|ICE|SM)/) return "X11 and xcb"
  if (base ~ /^(libc|libm|libstdc\+\+|libgcc_s|ld-linux)[-.]/) return "C and C++ runtime"
  if (path ~ /\.so/) return "other libraries"
  return "other files"
}
/^[0-9a-f]+-[0-9a-f]+ / {
  split($1, range, "-")
  start = hex(range[1]); end = hex(range[2])
  path = ""
  for (i = 6; i <= NF; i++) path = path (i > 6 ? " " : "") $i
  current = group(path, $2, end - start, start)
  currentPath = path
  prevPerms = $2; prevSize = end - start; prevEnd = end
  next
}
/^Rss:/ {
  kib[current] += $2
  total += $2
  if (currentPath != "" && currentPath !~ /^\[/) fileKib[currentPath] += $2
}
END {
  for (g in kib) if (kib[g] > 0) printf "%8d KiB %7.2f MiB  %s\n", kib[g], kib[g] / 1024, g | "sort -n -r"
  close("sort -n -r")
  printf "%8d KiB %7.2f MiB  %s\n", total, total / 1024, "total"
  if (files == "--files") {
    print ""
    for (f in fileKib) if (fileKib[f] > 0) printf "%8d KiB  %s\n", fileKib[f], f | "sort -n -r"
    close("sort -n -r")
  }
}' "/proc/$pid/smaps"
