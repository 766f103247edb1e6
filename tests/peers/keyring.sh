#!/usr/bin/env bash
# Runs a command beside a real Secret Service of its own, for the password store's tests:
#
#   keyring.sh COMMAND [ARGUMENT...]
#
# A private D-Bus session (dbus-run-session) with GNOME Keyring serving the secrets interface on
# it. The keyring's files live in a fresh folder under the system's temporary folder, removed
# afterwards; the login keyring is made there and unlocked with a test password. Nothing of the
# user's own session, keyrings or settings is read or touched, and the keyring's unlock prompt
# never reaches a screen (no display is passed on), so a locked keyring stays locked. Works as
# root and without a display. The command's exit status is the script's.
set -euo pipefail

if [ "${QM_KEYRING_HOME:-}" = "" ]; then
  [ $# -gt 0 ] || { echo "usage: keyring.sh COMMAND [ARGUMENT...]" >&2; exit 2; }
  for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/install-deps.sh)" >&2; exit 1; }
  done
  home=$(mktemp -d "${TMPDIR:-/tmp}/qm-keyring.XXXXXX")
  trap 'rm -rf "$home"' EXIT
  status=0
  # dbus-run-session ends the bus, and with it the keyring daemon, when the command ends.
  QM_KEYRING_HOME="$home" dbus-run-session -- "$0" "$@" || status=$?
  exit "$status"
fi

# Inside the private session.
home=$QM_KEYRING_HOME
unset QM_KEYRING_HOME DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
# QM_PRIVATE_KEYRING tells a program that the keyring it sees is this throw-away one.
export QM_PRIVATE_KEYRING=1 HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
       XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

printf '%s' "quillmarch-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null

# The daemon claims the secrets name on the bus as it starts; wait until it holds it, so the
# command never starts a second daemon through D-Bus activation.
owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}
for _ in $(seq 200); do owned && break; sleep 0.05; done
owned || { echo "gnome-keyring-daemon did not come up on the session bus" >&2; exit 1; }

"$@"
