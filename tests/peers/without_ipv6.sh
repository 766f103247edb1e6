#!/usr/bin/env bash
# Runs a command on "a computer without IPv6": in a network namespace of its own whose only
# interface is loopback, with IPv6 switched off, so ::1 can't be bound or reached.
#
#   without_ipv6.sh COMMAND [ARGS...]
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: without_ipv6.sh COMMAND [ARGS...]" >&2; exit 2; }
if [ "$(id -u)" -eq 0 ]; then flags=(--net); else flags=(--net --map-root-user); fi
# shellcheck disable=SC2016
exec unshare "${flags[@]}" -- /bin/sh -c '
  ip link set lo up
  if [ -d /proc/sys/net/ipv6 ]; then
    echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6
    echo 1 > /proc/sys/net/ipv6/conf/lo/disable_ipv6
  fi
  exec "$@"' without_ipv6 "$@"
