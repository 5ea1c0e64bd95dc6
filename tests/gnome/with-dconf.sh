#!/bin/sh
# Runs a program with GSettings over a private dconf: a session bus of its
# own whose only service is dconf's, a home and runtime folder of its own,
# and the schemas in SCHEMA_DIR. A machine without dbus-daemon or
# dconf-service makes the run end with status 77 (skipped).
#
# usage: with-dconf.sh SCHEMA_DIR program [args...]
set -eu
if [ "$#" -lt 2 ]; then
  echo "usage: with-dconf.sh SCHEMA_DIR program [args...]" >&2
  exit 2
fi
schemas=$1
shift
service=/usr/libexec/dconf-service
command -v dbus-daemon >/dev/null 2>&1 || { echo "with-dconf.sh: skipped: dbus-daemon is not installed"; exit 77; }
[ -x "$service" ] || { echo "with-dconf.sh: skipped: $service is not installed"; exit 77; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/morvane-dconf.XXXXXX")
bus_pid=""
cleanup() {
  if [ -n "$bus_pid" ]; then kill "$bus_pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM
mkdir -p "$dir/services" "$dir/home" "$dir/run"
chmod 700 "$dir/run"
cat >"$dir/services/ca.desrt.dconf.service" <<SERVICE
[D-BUS Service]
Name=ca.desrt.dconf
Exec=$service
SERVICE
cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$dir/run</listen>
  <servicedir>$dir/services</servicedir>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
# dconf's service inherits the bus's environment: it writes in this home.
export HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" XDG_RUNTIME_DIR="$dir/run"
export GSETTINGS_SCHEMA_DIR="$schemas"
unset GSETTINGS_BACKEND XDG_DATA_DIRS
dbus-daemon --config-file="$dir/bus.conf" --nofork --print-address=3 3>"$dir/address" >"$dir/bus.log" 2>&1 &
bus_pid=$!
tries=0
until [ -s "$dir/address" ]; do
  tries=$((tries + 1))
  if [ "$tries" -ge 200 ] || ! kill -0 "$bus_pid" 2>/dev/null; then
    echo "with-dconf.sh: the bus did not start" >&2
    cat "$dir/bus.log" >&2 || true
    exit 1
  fi
  sleep 0.05
done
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$dir/address")
export DBUS_SESSION_BUS_ADDRESS
status=0
"$@" || status=$?
if [ "$status" -ne 0 ] && [ -s "$dir/bus.log" ]; then
  echo "with-dconf.sh: the bus's log:" >&2
  tail -n 20 "$dir/bus.log" >&2 || true
fi
exit "$status"
