#!/usr/bin/env bash
# Starts or stops the SMTP protocol-variant servers (smtp_variants.py, on Debian's aiosmtpd) on
# free loopback ports, for the SMTP client's peer tests. Runs as any user.
#
#   smtp_variants.sh start STATE_DIR     STATE_DIR/peer.env tells the ports and the CA
#   smtp_variants.sh stop  STATE_DIR
set -euo pipefail

action=${1:?start or stop}
state=${2:?state folder}
here=$(cd "$(dirname "$0")" && pwd)

stop() {
  [ -f "$state/peer.env" ] || return 0
  # shellcheck disable=SC1091
  . "$state/peer.env"
  if [ -n "${QM_VARIANTS_PID:-}" ]; then
    kill "$QM_VARIANTS_PID" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$QM_VARIANTS_PID" 2>/dev/null || break; sleep 0.05; done
  fi
  [ -n "${QM_VARIANTS_DIR:-}" ] && rm -rf "$QM_VARIANTS_DIR"
  rm -f "$state/peer.env"
}

if [ "$action" = stop ]; then
  stop
  exit 0
fi
[ "$action" = start ] || { echo "unknown action $action" >&2; exit 2; }
/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null || { echo "python3-aiosmtpd is not installed (scripts/install-deps.sh)" >&2; exit 1; }
stop
mkdir -p "$state"
dir=$(mktemp -d /tmp/qm-smtp-variants-XXXXXX)
(
  cd "$dir"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Quillmarch Variants CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost" >/dev/null 2>&1
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > ext.cnf
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
    -extfile ext.cnf >/dev/null 2>&1
)
# Detached, so that ctest does not wait for its output to close.
setsid /usr/bin/python3 "$here/smtp_variants.py" "$dir" </dev/null >"$dir/server.log" 2>&1 &
pid=$!
for _ in $(seq 150); do [ -f "$dir/ports.env" ] && break; sleep 0.1; done
if [ ! -f "$dir/ports.env" ]; then
  echo "the variant servers did not start:" >&2
  cat "$dir/server.log" >&2
  kill "$pid" 2>/dev/null || true
  exit 1
fi
{
  echo "QM_VARIANTS_DIR=$dir"
  echo "QM_VARIANTS_PID=$pid"
  echo "QM_VARIANTS_CA=$dir/ca.pem"
  cat "$dir/ports.env"
} > "$state/peer.env"
echo "SMTP variant servers in $dir: $(tr '\n' ' ' < "$dir/ports.env")"
