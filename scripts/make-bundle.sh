#!/bin/sh
# Assembles and signs Morvane.app from a build, in the install layout:
#
#   Morvane.app/Contents/Info.plist, Contents/MacOS/Morvane (the window app,
#     when one is given)
#   Morvane.app/Contents/Library/LoginItems/MorvaneAgent.app   (the agent,
#     with morvane-tuck-in beside its program)
#   Morvane.app/Contents/Library/Helpers/Morvane Updater.app   (the updater)
#
#   scripts/make-bundle.sh <build dir> <output folder> <version> <team key PEM> [notary key PEM]
#
# The keys are P-256 private keys supplied by whoever signs; they are never
# kept in the repository. A window app program may be named in
# MORVANE_WINDOW_APP. Each nested bundle is signed before the app; the
# updater's and the window app's programs also get the detached signature the
# agent's socket asks of its peers.
set -eu

usage() {
    echo "usage: $0 <build dir> <output folder> <version> <team key (PEM)> [notary key (PEM)]" >&2
    exit 2
}
[ $# -ge 4 ] && [ $# -le 5 ] || usage
build=$1
out=$2
version=$3
team=$4
notary=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
tool="$build/MorvaneUpdater/morvane-release"

case $version in
    '' | *[!0-9A-Za-z.+-]*) echo "$0: $version is not a version" >&2; exit 2 ;;
esac
for f in "$build/MorvaneAgent/MorvaneAgent" "$build/MorvaneUpdater/Morvane Updater" "$tool"; do
    [ -x "$f" ] || { echo "$0: $f is missing; build MorvaneAgent, morvane_updater_program and morvane-release" >&2; exit 1; }
done
core=${version%%[-+]*}

plist() {
    # identifier, executable, file
    cat > "$3" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist>
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key>
  <string>$1</string>
  <key>CFBundleExecutable</key>
  <string>$2</string>
  <key>CFBundleShortVersionString</key>
  <string>$core</string>
  <key>MorvaneVersion</key>
  <string>$version</string>
</dict>
</plist>
PLIST
}

mkdir -p "$out"
app="$out/Morvane.app"
rm -rf "$app"
agent="$app/Contents/Library/LoginItems/MorvaneAgent.app"
updater="$app/Contents/Library/Helpers/Morvane Updater.app"
mkdir -p "$app/Contents/MacOS" "$agent/Contents/MacOS" "$updater/Contents/MacOS"

plist dev.morvane.app.agent MorvaneAgent "$agent/Contents/Info.plist"
cp "$build/MorvaneAgent/MorvaneAgent" "$agent/Contents/MacOS/MorvaneAgent"
# The command a desktop keyboard shortcut runs, beside the agent (the agent
# names it by its own folder).
if [ -x "$build/MorvaneAgent/morvane-tuck-in" ]; then
    cp "$build/MorvaneAgent/morvane-tuck-in" "$agent/Contents/MacOS/morvane-tuck-in"
fi
if [ -d "$build/MorvaneAgent/MorvanePouch_PouchDetect.bundle" ]; then
    cp -R "$build/MorvaneAgent/MorvanePouch_PouchDetect.bundle" "$agent/Contents/MacOS/"
fi

plist dev.morvane.app.updater "Morvane Updater" "$updater/Contents/Info.plist"
cp "$build/MorvaneUpdater/Morvane Updater" "$updater/Contents/MacOS/Morvane Updater"
"$here/sign-program.sh" "$team" "$updater/Contents/MacOS/Morvane Updater" dev.morvane.app.updater

plist dev.morvane.app Morvane "$app/Contents/Info.plist"
if [ -n "${MORVANE_WINDOW_APP:-}" ]; then
    cp "$MORVANE_WINDOW_APP" "$app/Contents/MacOS/Morvane"
    "$here/sign-program.sh" "$team" "$app/Contents/MacOS/Morvane" dev.morvane.app
fi
chmod -R go-w "$app"

"$tool" sign-bundle "$team" "$agent" dev.morvane.app.agent
"$tool" sign-bundle "$team" "$updater" dev.morvane.app.updater
if [ -n "$notary" ]; then
    "$tool" sign-bundle "$team" "$app" dev.morvane.app "$notary"
else
    "$tool" sign-bundle "$team" "$app" dev.morvane.app
fi
echo "assembled $app ($version)"
