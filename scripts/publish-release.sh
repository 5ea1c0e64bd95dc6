#!/bin/sh
# Publishes a signed Morvane.app into a feed folder: the archive
# "Morvane-<version>-<arch>.zip", the channel's manifest ("stable.json" or
# "beta.json") and its signature file. Serve the folder as /pouch/ on the
# feed host.
#
#   scripts/publish-release.sh <build dir> <Morvane.app> <feed folder> <version> <sequence> <feed key PEM> [stable|beta]
#
# The sequence must rise with every manifest of the channel; updaters refuse
# a lower one. The feed key is supplied by whoever signs releases.
set -eu
[ $# -ge 6 ] && [ $# -le 7 ] || {
    echo "usage: $0 <build dir> <Morvane.app> <feed folder> <version> <sequence> <feed key (PEM)> [stable|beta]" >&2
    exit 2
}
tool="$1/MorvaneUpdater/morvane-release"
[ -x "$tool" ] || { echo "$0: $tool is missing; build morvane-release" >&2; exit 1; }
exec "$tool" publish "$2" "$3" "$4" "$5" "$6" "${7:-stable}"
