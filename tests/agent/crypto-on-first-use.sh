#!/usr/bin/env bash
# The agent program starts without the crypto library: every crypto
# function it calls has its jump (MorvaneAgent/crypto-functions.txt), so
# nothing links the library at the start. Names what the list lacks.
set -euo pipefail
for program in "$@"; do
  if readelf -d "$program" | grep -q 'NEEDED.*libcrypto'; then
    echo "$program loads the crypto library at its start; add to MorvaneAgent/crypto-functions.txt:" >&2
    nm -D --undefined-only "$program" | awk '/@OPENSSL/ { name = $NF; sub(/@.*/, "", name); print "  " name }' >&2
    exit 1
  fi
done
echo "crypto-on-first-use: $# program(s) start without the crypto library"
