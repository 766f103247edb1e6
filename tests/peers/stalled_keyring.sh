#!/usr/bin/env bash
# Runs a command in a private D-Bus session whose Secret Service never comes up:
#
#   stalled_keyring.sh COMMAND [ARGUMENT...]
#
# Asking the bus for org.freedesktop.secrets starts a program that stays connected but never
# takes the name, as a keyring daemon that can't run in the session does; the bus would wait ten
# minutes for it. Nothing of the user's own session is read or touched. The command's exit
# status is the script's.
set -euo pipefail

command -v dbus-run-session >/dev/null || { echo "dbus-run-session is not installed (scripts/install-deps.sh)" >&2; exit 1; }
here=$(mktemp -d "${TMPDIR:-/tmp}/qm-stalled-keyring.XXXXXX")
trap 'rm -rf "$here"' EXIT
mkdir -p "$here/services"
# The started program watches the bus until it ends, so it leaves with the session.
cat >"$here/stall.sh" <<'STALL'
#!/bin/sh
exec dbus-monitor --address "$DBUS_STARTER_ADDRESS" >/dev/null 2>&1
STALL
chmod 755 "$here/stall.sh"
printf '[D-BUS Service]\nName=org.freedesktop.secrets\nExec=%s\n' "$here/stall.sh" >"$here/services/org.freedesktop.secrets.service"
cat >"$here/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=$here</listen>
  <servicedir>$here/services</servicedir>
  <limit name="service_start_timeout">600000</limit>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL
status=0
QM_STALLED_KEYRING=1 dbus-run-session --config-file="$here/bus.conf" -- "$@" || status=$?
exit "$status"
