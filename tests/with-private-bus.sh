#!/bin/sh
# Runs a program on a private session bus that starts only the services
# put in its own folder: none of the machine's (/usr/share/dbus-1/services),
# so a desktop portal, a keyring or a shortcut service installed on this
# machine is never started by a test. Exports MORVANE_TEST_BUS_SERVICES,
# the folder a test may put a .service file in (the bus sees it at once).
#
# usage: with-private-bus.sh program [args...]
set -eu
if [ "$#" -lt 1 ]; then
  echo "usage: with-private-bus.sh program [args...]" >&2
  exit 2
fi
bus=$(mktemp -d "${TMPDIR:-/tmp}/morvane-bus.XXXXXX")
trap 'rm -rf "$bus"' EXIT INT TERM
mkdir "$bus/services"
cat >"$bus/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=$bus</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$bus/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
export MORVANE_TEST_BUS_SERVICES="$bus/services"
status=0
dbus-run-session --config-file="$bus/session.conf" -- "$@" || status=$?
exit "$status"
