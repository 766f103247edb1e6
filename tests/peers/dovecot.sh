#!/usr/bin/env bash
# Starts or stops one Dovecot IMAP server on free loopback ports, for the peer tests.
#
#   dovecot.sh start VARIANT STATE_DIR     variant: default | no-move | no-uidplus | no-idle | gmail | oauth2
#                                                   | inbox-namespace | courier
#   dovecot.sh stop  VARIANT STATE_DIR
#
# The oauth2 variant signs in with access tokens only (XOAUTH2 and OAUTHBEARER): Dovecot's oauth2
# passdb asks a local sign-in authority (fake_authority.py, started here on a loopback port of its
# own) whose token it is, through the authority's introspection endpoint. Its user is an address,
# as a Microsoft account's is; peer.env gives the authority's address and client id.
#
# The no-uidplus variant really lacks UIDPLUS: Dovecot still answers APPEND with APPENDUID and
# COPY or MOVE with COPYUID when its capability list leaves the name out, so clients reach it
# through imap_relay.py, which takes UIDPLUS out of the capability lists and those codes out of
# the answers, and refuses UID EXPUNGE. A variant that sets `relay` gets the relay in front of
# it, with those arguments; peer.env then gives the relay's ports (the server's own are
# QM_PEER_SERVER_PORT_IMAP and QM_PEER_SERVER_PORT_IMAPS).
#
# The inbox-namespace variant keeps every folder under the inbox, as many hosted servers do: its
# personal namespace is "INBOX." with "." between levels, a CREATE at the root is refused, and
# it has only a Drafts folder (no Sent, Archive, Trash or Junk until a client makes them).
#
# The courier variant is shaped as Courier's server is: the folders of inbox-namespace, no
# UIDPLUS (through the relay, as no-uidplus), and a session that sees a message it appended to
# its selected folder only after its next NOOP or SELECT (the relay's --late-appends).
#
# Everything lives in a fresh folder under the system's temporary folder (STATE_DIR/peer.env
# points at it): the configuration, a certificate authority and server certificate made now
# with openssl, a passwd-file user, the mail and the logs. No system configuration is read or
# touched. Run as root, mail processes run as the "mail" user (Dovecot refuses uid 0); run as
# another user, everything runs as that user.
set -euo pipefail

action=${1:?start or stop}
variant=${2:?variant}
state=${3:?state folder}

stop() {
  [ -f "$state/peer.env" ] || return 0
  # shellcheck disable=SC1091
  . "$state/peer.env"
  if [ -n "${QM_PEER_DIR:-}" ] && [ -f "$QM_PEER_DIR/dovecot.conf" ]; then
    for helper in authority relay; do
      if [ -f "$QM_PEER_DIR/$helper.pid" ]; then
        kill "$(cat "$QM_PEER_DIR/$helper.pid")" 2>/dev/null || true
      fi
    done
    if [ -f "$QM_PEER_DIR/run/master.pid" ]; then
      pid=$(cat "$QM_PEER_DIR/run/master.pid")
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    fi
    rm -rf "$QM_PEER_DIR"
  fi
  rm -f "$state/peer.env"
}

if [ "$action" = stop ]; then
  stop
  exit 0
fi
[ "$action" = start ] || { echo "unknown action $action" >&2; exit 2; }

command -v dovecot >/dev/null || { echo "dovecot is not installed (scripts/install-deps.sh)" >&2; exit 1; }
stop
mkdir -p "$state"
dir=$(mktemp -d /tmp/qm-dovecot-"$variant"-XXXXXX)
chmod 755 "$dir"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}
port_imap=$(free_port)
port_imaps=$(free_port)
while [ "$port_imaps" = "$port_imap" ]; do port_imaps=$(free_port); done

# Certificates: a test CA, and a server certificate for 127.0.0.1 and localhost signed by it.
(
  cd "$dir"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Quillmarch Peer CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost" >/dev/null 2>&1
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > ext.cnf
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
    -extfile ext.cnf >/dev/null 2>&1
  chmod 644 server.pem ca.pem
  chmod 600 server.key ca.key
)

user=alice
password='correct horse "battery" \ staple'
[ "$variant" = oauth2 ] && user=alice@quillmarch.test
if [ "$(id -u)" -eq 0 ]; then
  mail_uid=$(id -u mail); mail_gid=$(id -g mail)
  internal_user=dovecot; login_user=dovenull
else
  mail_uid=$(id -u); mail_gid=$(id -g)
  internal_user=$(id -un); login_user=$(id -un)
fi
mkdir -p "$dir/home/$user" "$dir/run" "$dir/state"
chown -R "$mail_uid:$mail_gid" "$dir/home"
# passwd-file: user:{scheme}password:uid:gid::home
printf '%s:{PLAIN}%s:%s:%s::%s\n' "$user" "$password" "$mail_uid" "$mail_gid" "$dir/home/$user" > "$dir/users"
chmod 644 "$dir/users"

base_caps="IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT SORT=DISPLAY THREAD=REFERENCES THREAD=REFS THREAD=ORDEREDSUBJECT MULTIAPPEND URL-PARTIAL CATENATE UNSELECT CHILDREN NAMESPACE UIDPLUS LIST-EXTENDED I18NLEVEL=1 CONDSTORE QRESYNC ESEARCH ESORT SEARCHRES WITHIN CONTEXT=SEARCH LIST-STATUS BINARY MOVE SNIPPET=FUZZY PREVIEW=FUZZY PREVIEW STATUS=SIZE SAVEDATE LITERAL+ NOTIFY SPECIAL-USE"
without() { local out=""; for c in $base_caps; do [ "$c" = "$1" ] || out="$out $c"; done; echo "${out# }"; }
mailbox_block() {  # name, special-use attribute (may be empty)
  printf '  mailbox "%s" {\n' "$1"
  [ -n "$2" ] && printf '    special_use = %s\n' "$2"
  printf '    auto = subscribe\n  }\n'
}
folders=$(mailbox_block Drafts '\Drafts'; mailbox_block Sent '\Sent'; mailbox_block Trash '\Trash'
          mailbox_block Junk '\Junk'; mailbox_block Archive '\Archive')
ns_prefix=""
ns_separator="/"
relay=()
case "$variant" in
  default) caps=$base_caps ;;
  inbox-namespace)
    caps=$base_caps
    ns_prefix="INBOX."
    ns_separator="."
    folders=$(mailbox_block Drafts '\Drafts')
    ;;
  no-move) caps=$(without MOVE) ;;
  no-uidplus)
    caps=$(without UIDPLUS)
    relay=(--drop-capability UIDPLUS --drop-code APPENDUID --drop-code COPYUID --refuse "UID EXPUNGE")
    ;;
  courier)
    caps=$(without UIDPLUS)
    ns_prefix="INBOX."
    ns_separator="."
    folders=$(mailbox_block Drafts '\Drafts')
    relay=(--drop-capability UIDPLUS --drop-code APPENDUID --drop-code COPYUID --refuse "UID EXPUNGE" --late-appends)
    ;;
  no-idle) caps=$(without IDLE) ;;
  gmail)
    caps="IMAP4rev1 UNSELECT IDLE NAMESPACE ID CHILDREN X-GM-EXT-1 UIDPLUS ENABLE MOVE CONDSTORE ESEARCH LIST-EXTENDED LIST-STATUS SPECIAL-USE"
    folders=$(mailbox_block '[Gmail]' ''; mailbox_block '[Gmail]/Drafts' '\Drafts'
              mailbox_block '[Gmail]/Sent Mail' '\Sent'; mailbox_block '[Gmail]/Trash' '\Trash'
              mailbox_block '[Gmail]/Spam' '\Junk'; mailbox_block '[Gmail]/All Mail' '\All')
    ;;
  oauth2) caps=$base_caps ;;
  *) echo "unknown variant $variant" >&2; exit 2 ;;
esac

# How users sign in: a password from the passwd-file, or (oauth2) a token the authority vouches for.
auth_mechanisms="plain login"
passdb="passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $dir/users
}"
peer_env_extra=""
if [ "$variant" = oauth2 ]; then
  client_id=quillmarch-peer
  here=$(cd "$(dirname "$0")" && pwd)
  # The authority outlives this script: detached from ctest's output, stopped by "stop".
  setsid python3 "$here/fake_authority.py" --bind 127.0.0.1 --client-id "$client_id" --email "$user" \
    --port-file "$dir/authority.port" </dev/null >"$dir/authority.log" 2>&1 &
  echo $! > "$dir/authority.pid"
  for _ in $(seq 100); do [ -s "$dir/authority.port" ] && break; sleep 0.05; done
  [ -s "$dir/authority.port" ] || { echo "the sign-in authority did not start" >&2; cat "$dir/authority.log" >&2; exit 1; }
  authority="http://127.0.0.1:$(cat "$dir/authority.port")"
  # Introspection by POST (token=...); the answer's "active" must be true and its "username"
  # must be the user who signs in.
  cat > "$dir/dovecot-oauth2.conf.ext" <<OAUTH
introspection_mode = post
introspection_url = $authority/introspect
force_introspection = yes
username_attribute = username
active_attribute = active
active_value = true
OAUTH
  chmod 644 "$dir/dovecot-oauth2.conf.ext"
  auth_mechanisms="xoauth2 oauthbearer"
  passdb="passdb {
  driver = oauth2
  mechanisms = xoauth2 oauthbearer
  args = $dir/dovecot-oauth2.conf.ext
}"
  peer_env_extra="QM_PEER_AUTHORITY=$authority
QM_PEER_CLIENT_ID=$client_id"
fi

cat > "$dir/dovecot.conf" <<CONF
base_dir = $dir/run
state_dir = $dir/state
log_path = $dir/dovecot.log
info_log_path = $dir/dovecot.log
protocols = imap
listen = 127.0.0.1
default_internal_user = $internal_user
default_login_user = $login_user
default_internal_group = $(id -gn "$internal_user")
first_valid_uid = 1
ssl = yes
ssl_cert = <$dir/server.pem
ssl_key = <$dir/server.key
ssl_min_protocol = TLSv1.2
auth_mechanisms = $auth_mechanisms
$passdb
userdb {
  driver = passwd-file
  args = username_format=%u $dir/users
}
mail_location = maildir:~/Maildir
namespace inbox {
  inbox = yes
  separator = $ns_separator
  prefix = $ns_prefix
$folders
}
protocol imap {
  imap_capability = $caps
  # Every test process signs in as the same user from 127.0.0.1, and at the start of a parallel
  # run a dozen of them do so at once: Dovecot's default of 10 sessions per user and address
  # turned some of their sign-ins away.
  mail_max_userip_connections = 500
}
service imap-login {
  inet_listener imap {
    address = 127.0.0.1
    port = $port_imap
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = $port_imaps
    ssl = yes
  }
}
service anvil {
  chroot =
}
service imap-login {
  chroot =
}
CONF

# The daemon must not keep the caller's output open (ctest waits for it to close).
dovecot -c "$dir/dovecot.conf" </dev/null >/dev/null 2>&1
# Wait until both ports answer.
for _ in $(seq 100); do
  if python3 -c "import socket,sys; [socket.create_connection(('127.0.0.1', p), 0.2).close() for p in ($port_imap, $port_imaps)]" 2>/dev/null; then
    break
  fi
  sleep 0.1
done

# The relay in front of the server, on ports of its own that clients are given instead.
server_port_imap=$port_imap
server_port_imaps=$port_imaps
if [ ${#relay[@]} -gt 0 ]; then
  port_imap=$(free_port)
  port_imaps=$(free_port)
  while [ "$port_imaps" = "$port_imap" ]; do port_imaps=$(free_port); done
  here=$(cd "$(dirname "$0")" && pwd)
  setsid python3 "$here/imap_relay.py" --upstream-port "$server_port_imap" --plain-port "$port_imap" \
    --tls-port "$port_imaps" --cert "$dir/server.pem" --key "$dir/server.key" "${relay[@]}" \
    </dev/null >"$dir/relay.log" 2>&1 &
  echo $! > "$dir/relay.pid"
  for _ in $(seq 100); do
    if python3 -c "import socket,sys; [socket.create_connection(('127.0.0.1', p), 0.2).close() for p in ($port_imap, $port_imaps)]" 2>/dev/null; then
      break
    fi
    sleep 0.1
  done
fi

# Two messages in the inbox, put there by doveadm as another client would.
for n in 1 2; do
  printf 'From: Bob <bob@example.com>\r\nTo: alice@example.com\r\nSubject: Peer message %s\r\nMessage-ID: <peer-%s@example.com>\r\nDate: Mon, 4 Mar 2024 10:0%s:00 +0000\r\n\r\nHello %s.\r\n' \
    "$n" "$n" "$n" "$n" | doveadm -c "$dir/dovecot.conf" save -u "$user" -m INBOX
done

cat > "$state/peer.env" <<ENV
QM_PEER_DIR=$dir
QM_PEER_PORT_IMAP=$port_imap
QM_PEER_PORT_IMAPS=$port_imaps
QM_PEER_SERVER_PORT_IMAP=$server_port_imap
QM_PEER_SERVER_PORT_IMAPS=$server_port_imaps
QM_PEER_CA=$dir/ca.pem
QM_PEER_USER=$user
QM_PEER_PASSWORD='$password'
$peer_env_extra
ENV
echo "dovecot $variant on 127.0.0.1:$port_imap (STARTTLS) and :$port_imaps (TLS) in $dir"
