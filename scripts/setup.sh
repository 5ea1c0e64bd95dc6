#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the agent need.
# Idempotent: only packages that are missing are installed.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl
  libcurl4-openssl-dev libarchive-dev curl
  libicu-dev
  libsecret-1-dev libglib2.0-dev libdbus-1-dev gnome-keyring dbus dbus-x11 libpam0g-dev
  libsqlite3-dev
  libpq-dev postgresql
  libargon2-dev libsodium-dev
  openssh-client
  # The peer check reads the mount table through libmount; its tests make
  # btrfs, ext4 image and FUSE mounts in a namespace of their own.
  libmount-dev btrfs-progs e2fsprogs fuse3 bindfs
  clang lld
  # clang's sanitizer and fuzzer runtimes, and the symbolizer that names the
  # lines in their reports: clang only recommends them, and recommendations
  # are not installed here.
  libclang-rt-dev llvm
  qt6-base-dev libx11-dev libxkbcommon-dev libxtst-dev libxcb-xfixes0-dev xvfb xauth x11-utils xclip
  # The toolkit's own words (the file dialogs' tips, menus and messages) in
  # Korean, loaded while a dialog shows in a Korean agent.
  qt6-translations-l10n
  libxkbcommon-x11-dev libxcb-xkb-dev xkb-data x11-xkb-utils
  fonts-dejavu-core
  fonts-noto-core fonts-noto-cjk fonts-noto-cjk-extra fonts-jetbrains-mono fonts-material-design-icons-iconfont
  fontconfig gsettings-desktop-schemas dconf-cli
  locales
  trayer xdotool openbox xfwm4 xcompmgr imagemagick
  qt6-wayland
  kwin-wayland plasma-wayland-protocols
  libwayland-dev libwayland-bin sway xwayland wl-clipboard wtype wayland-utils foot x11-xserver-utils
)

# When every package was there at the last check and neither this list nor
# the system's packages have changed since, there is nothing to check.
root=$(cd "$(dirname "$0")/.." && pwd)
checked="$root/build/.setup-checked"
if [ -f "$checked" ] && [ "$checked" -nt /var/lib/dpkg/status ] && [ "$checked" -nt "$0" ]; then
  exit 0
fi

# One dpkg-query for every package; a package it does not know is missing.
# When all are there, nothing is printed.
declare -A installed=()
while read -r name _ _ state; do
  if [ "$state" = "installed" ]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  if [ -z "${installed[$p]:-}" ]; then missing+=("$p"); fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
mkdir -p "$root/build"
touch "$checked"
