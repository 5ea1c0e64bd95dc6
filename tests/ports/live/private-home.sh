# Sourced by the scripts that run a program on a private bus: a home of its
# own in $home (the caller removes it), with the folders the keyring daemon
# and the program keep their files under.
home=$(mktemp -d "${TMPDIR:-/tmp}/morvane-keyring.XXXXXX")
export HOME="$home"
export XDG_DATA_HOME="$home/data"
export XDG_RUNTIME_DIR="$home/run"
export XDG_CONFIG_HOME="$home/config"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL
