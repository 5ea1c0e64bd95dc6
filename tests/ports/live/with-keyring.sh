#!/bin/sh
# Runs a program inside a private session bus with a Secret Service whose
# keyring is unlocked, so tests never touch the user's own keyring. Works
# without a display, without a terminal on stdin, and as root.
set -eu
if [ "$#" -lt 1 ]; then
  echo "usage: with-keyring.sh program [args...]" >&2
  exit 2
fi
. "$(dirname "$0")/private-home.sh"
trap 'rm -rf "$home" ${keyrings:+"$keyrings"}' EXIT
. "$(dirname "$0")/../../keyrings-in-memory.sh"
# The bus starts only the services a test puts in its own folder.
"$(dirname "$0")/../../with-private-bus.sh" sh -c '
  "$1" || exit 1
  shift
  exec "$@"' with-keyring "$(dirname "$0")/../../unlock-keyring.sh" "$@" </dev/null
