#!/bin/sh
# Signs a program so that the agent admits it on its socket: writes the
# detached signature file "<program>.sig" beside it.
#
#   scripts/sign-program.sh <private key, PEM> <program> <identifier> [team]
#
# The key is the team's P-256 private key, supplied by whoever signs; it is
# never kept in the repository. The identifier is the program's bundle
# identifier ("dev.morvane.app" for the window app, "dev.morvane.app.updater"
# for the updater); the team defaults to KX7WQ2PJ4N.
#
# The signature is ECDSA P-256 over SHA-256 of the message
#   "morvane-signature 1\nsha256 <hex SHA-256 of the program>\n"
#   "identifier <identifier>\nteam <team>\n"
# and the file holds the header, identifier, team and base64 DER signature.
set -eu

usage() {
    echo "usage: $0 <private key (PEM)> <program> <identifier> [team]" >&2
    exit 2
}

[ $# -ge 3 ] && [ $# -le 4 ] || usage
key=$1
program=$2
identifier=$3
team=${4:-KX7WQ2PJ4N}

case $identifier in
    '' | *[!A-Za-z0-9._-]*) echo "$0: the identifier may hold only letters, digits, '.', '-' and '_'" >&2; exit 2 ;;
esac
case $team in
    '' | *[!A-Z0-9]*) echo "$0: the team may hold only capital letters and digits" >&2; exit 2 ;;
esac
[ -f "$program" ] || { echo "$0: $program is not a file" >&2; exit 1; }
[ -r "$key" ] || { echo "$0: can't read the key $key" >&2; exit 1; }
if ! openssl pkey -in "$key" -noout -text 2>/dev/null | grep -q -e 'prime256v1' -e 'P-256'; then
    echo "$0: $key is not a P-256 private key" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

digest=$(openssl dgst -sha256 -r "$program" | cut -d ' ' -f 1)
printf 'morvane-signature 1\nsha256 %s\nidentifier %s\nteam %s\n' "$digest" "$identifier" "$team" > "$work/message"
openssl dgst -sha256 -sign "$key" -out "$work/signature" "$work/message"
# Checked against the key's own public half before anything is written.
openssl pkey -in "$key" -pubout -out "$work/public.pem"
openssl dgst -sha256 -verify "$work/public.pem" -signature "$work/signature" "$work/message" > /dev/null

signature=$(base64 -w 0 < "$work/signature")
printf 'morvane-signature 1\nidentifier %s\nteam %s\nsignature %s\n' "$identifier" "$team" "$signature" \
    > "$work/program.sig"
chmod 644 "$work/program.sig"
mv -f "$work/program.sig" "$program.sig"
echo "signed $program as $identifier (team $team)"
