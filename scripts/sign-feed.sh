#!/bin/sh
# Release tooling for the update feed.
#
#   scripts/sign-feed.sh key <private key, PEM>
#       prints the key's record for the build settings: its 16-character id
#       and the base64 of its DER SubjectPublicKeyInfo, one per line
#       (MORVANE_FEED_RELEASE_KEY_ID / _SPKI, or the BACKUP pair).
#   scripts/sign-feed.sh sign <private key, PEM> <manifest> [name]
#       writes the detached signature file "<manifest>.sig" beside the
#       manifest. The name is the manifest's file name in the feed
#       ("stable.json" or "beta.json"; by default the manifest's own file
#       name); it is part of what is signed, so a signature made for one
#       channel never verifies for the other.
#
# The key is a P-256 private key supplied by whoever signs releases; it is
# never kept in the repository. The signature is ECDSA P-256 over SHA-256 of
#   "morvane-feed-v3\n" <name> "\n" <the manifest bytes, unchanged>
# and the file is the base64 of its DER form followed by one line feed.
set -eu

usage() {
    echo "usage: $0 key <private key (PEM)>" >&2
    echo "       $0 sign <private key (PEM)> <manifest> [name]" >&2
    exit 2
}

[ $# -ge 2 ] || usage
command=$1
key=$2
[ -r "$key" ] || { echo "$0: can't read the key $key" >&2; exit 1; }
if ! openssl pkey -in "$key" -noout -text 2>/dev/null | grep -q -e 'prime256v1' -e 'P-256'; then
    echo "$0: $key is not a P-256 private key" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
openssl pkey -in "$key" -pubout -outform DER -out "$work/public.der" 2>/dev/null
openssl pkey -in "$key" -pubout -out "$work/public.pem" 2>/dev/null

case $command in
key)
    [ $# -eq 2 ] || usage
    openssl dgst -sha256 -r "$work/public.der" | cut -c 1-16
    base64 -w 0 < "$work/public.der"
    echo
    ;;
sign)
    [ $# -ge 3 ] && [ $# -le 4 ] || usage
    manifest=$3
    [ -f "$manifest" ] || { echo "$0: $manifest is not a file" >&2; exit 1; }
    name=${4:-$(basename "$manifest")}
    case $name in
        stable.json | beta.json) ;;
        *) echo "$0: the name must be stable.json or beta.json" >&2; exit 2 ;;
    esac
    size=$(wc -c < "$manifest")
    if [ "$size" -lt 1 ] || [ "$size" -gt 16384 ]; then
        echo "$0: a manifest holds 1 to 16384 bytes" >&2
        exit 1
    fi
    printf 'morvane-feed-v3\n%s\n' "$name" > "$work/message"
    cat "$manifest" >> "$work/message"
    openssl dgst -sha256 -sign "$key" -out "$work/signature" "$work/message"
    # Checked against the key's own public half before anything is written.
    openssl dgst -sha256 -verify "$work/public.pem" -signature "$work/signature" "$work/message" > /dev/null
    { base64 -w 0 < "$work/signature"; echo; } > "$work/manifest.sig"
    chmod 644 "$work/manifest.sig"
    mv -f "$work/manifest.sig" "$manifest.sig"
    echo "signed $manifest as $name"
    ;;
*)
    usage
    ;;
esac
