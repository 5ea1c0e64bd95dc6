#!/bin/sh
# Runs a program inside a private session bus whose only service folder
# holds a stand-in for the Secret Service: nothing owns the service's name,
# and were the bus ever asked to start it, the stand-in would only write
# that it was started (to the file MORVANE_STAND_IN_STARTED names) and end.
set -eu
if [ "$#" -lt 1 ]; then
  echo "usage: with-stand-in-secrets.sh program [args...]" >&2
  exit 2
fi
. "$(dirname "$0")/private-home.sh"
trap 'rm -rf "$home"' EXIT
export MORVANE_STAND_IN_STARTED="$home/started"
mkdir -p "$home/services"
cat >"$home/services/org.freedesktop.secrets.service" <<SERVICE
[D-BUS Service]
Name=org.freedesktop.secrets
Exec=/bin/sh -c "echo started >>$MORVANE_STAND_IN_STARTED"
SERVICE
cat >"$home/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$home</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$home/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-run-session --config-file="$home/bus.conf" -- "$@" </dev/null
