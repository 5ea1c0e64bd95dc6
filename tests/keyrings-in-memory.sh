# Sourced by the scripts that start a keyring daemon in a test home, once
# $XDG_DATA_HOME exists: the daemon's folder goes in memory where the
# machine has a memory file system. The daemon writes its whole file and
# waits for the disk at every change, and a call that comes meanwhile waits
# behind it: beside a build writing to the same disk its writes took up to
# a second here (none over 0.2 s in memory), and a wait past a call's limit
# (3 s) fails the test whose call comes next. MORVANE_TEST_KEYRING_ON_DISK=1
# keeps it on disk, as a person's is (the start benchmark times a first
# start on a large keyring file). Sets $keyrings to the folder (or to
# nothing where the keyring stays on disk); the caller removes it with the
# home.
keyrings=""
if [ "${MORVANE_TEST_KEYRING_ON_DISK:-}" != 1 ] && [ -d /dev/shm ] && [ -w /dev/shm ] &&
  [ ! -e "$XDG_DATA_HOME/keyrings" ]; then
  keyrings=$(mktemp -d /dev/shm/morvane-keyrings.XXXXXX 2>/dev/null) || keyrings=""
fi
if [ -n "$keyrings" ]; then ln -s "$keyrings" "$XDG_DATA_HOME/keyrings"; fi
