#!/usr/bin/env bash
# Starts or stops a Postfix submission server that delivers into a Dovecot of its own, on free
# loopback ports, for the SMTP peer tests.
#
#   postfix.sh start STATE_DIR
#   postfix.sh stop  STATE_DIR
#
# Postfix listens for submission with STARTTLS (the "587" service) and with TLS from the first
# byte (the "465" service), both on free ports, signs users in through Dovecot's SASL socket and
# hands every message for @quillmarch.test to Dovecot over LMTP; Dovecot serves the same
# mailbox over IMAP (TLS). Everything lives in a fresh folder under /tmp (STATE_DIR/peer.env
# points at it): both configurations, a certificate authority and a server certificate made now
# with openssl, the queue, the mail and the logs. No system configuration is read or touched
# and no system service is started.
#
# Postfix's master refuses to run as anyone but root (it drops to its "postfix" user itself),
# so this fixture needs root, as CI has; without root it says so and fails.
set -euo pipefail

action=${1:?start or stop}
state=${2:?state folder}

stop() {
  [ -f "$state/peer.env" ] || return 0
  # shellcheck disable=SC1091
  . "$state/peer.env"
  if [ -n "${QM_PEER_DIR:-}" ] && [ -d "$QM_PEER_DIR" ]; then
    if [ -f "$QM_PEER_DIR/postfix/main.cf" ]; then
      postfix -c "$QM_PEER_DIR/postfix" stop >/dev/null 2>&1 || true
    fi
    if [ -f "$QM_PEER_DIR/dovecot/run/master.pid" ]; then
      pid=$(cat "$QM_PEER_DIR/dovecot/run/master.pid")
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    fi
    # Postfix's own master stops asynchronously; wait for its pid file's process to go.
    if [ -f "$QM_PEER_DIR/spool/pid/master.pid" ]; then
      pid=$(tr -d ' ' < "$QM_PEER_DIR/spool/pid/master.pid")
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

for tool in postfix dovecot openssl; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/install-deps.sh)" >&2; exit 1; }
done
[ -x /usr/lib/dovecot/lmtp ] || { echo "dovecot-lmtpd is not installed (scripts/install-deps.sh)" >&2; exit 1; }
if [ "$(id -u)" -ne 0 ]; then
  echo "the Postfix peer needs root: Postfix's master process refuses to start as another user" >&2
  exit 1
fi
stop
mkdir -p "$state"
dir=$(mktemp -d /tmp/qm-postfix-XXXXXX)
chmod 755 "$dir"
# Known to stop() from now on, so that a start that fails half-way is still cleaned up.
echo "QM_PEER_DIR=$dir" > "$state/peer.env"

free_ports() {  # N distinct free loopback ports
  python3 -c '
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
for s in socks: s.close()' "$1"
}
read -r port_submission port_smtps port_imaps <<< "$(free_ports 3)"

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

# ---- Dovecot: IMAP for reading back, LMTP for delivery, SASL for Postfix ----
user=alice
password='submission "secret" \ pass'
mail_uid=$(id -u mail); mail_gid=$(id -g mail)
dv="$dir/dovecot"
mkdir -p "$dv/home/$user" "$dv/run" "$dv/state"
chown -R "$mail_uid:$mail_gid" "$dv/home"
printf '%s:{PLAIN}%s:%s:%s::%s\n' "$user" "$password" "$mail_uid" "$mail_gid" "$dv/home/$user" > "$dv/users"
# A second mailbox: a recipient on the test domain besides alice, and a second login for
# sending through (an identity's own outgoing server under another user's name).
user2=bob
password2='relay-pass'
mkdir -p "$dv/home/$user2"
chown -R "$mail_uid:$mail_gid" "$dv/home"
printf '%s:{PLAIN}%s:%s:%s::%s\n' "$user2" "$password2" "$mail_uid" "$mail_gid" "$dv/home/$user2" >> "$dv/users"
chmod 644 "$dv/users"
cat > "$dv/dovecot.conf" <<CONF
base_dir = $dv/run
state_dir = $dv/state
log_path = $dv/dovecot.log
info_log_path = $dv/dovecot.log
protocols = imap lmtp
listen = 127.0.0.1
default_internal_user = dovecot
default_login_user = dovenull
default_internal_group = dovecot
first_valid_uid = 1
ssl = yes
ssl_cert = <$dir/server.pem
ssl_key = <$dir/server.key
ssl_min_protocol = TLSv1.2
auth_mechanisms = plain login
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%n $dv/users
}
userdb {
  driver = passwd-file
  args = username_format=%n $dv/users
}
mail_location = maildir:~/Maildir
namespace inbox {
  inbox = yes
  separator = /
  mailbox Sent {
    special_use = \\Sent
    auto = subscribe
  }
  mailbox Drafts {
    special_use = \\Drafts
    auto = subscribe
  }
}
# Recipients arrive as alice@quillmarch.test; the mailbox is alice's.
protocol lmtp {
  auth_username_format = %Ln
}
service lmtp {
  unix_listener lmtp {
    mode = 0666
  }
}
service auth {
  unix_listener auth-postfix {
    mode = 0666
  }
}
service imap-login {
  inet_listener imap {
    port = 0
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = $port_imaps
    ssl = yes
  }
  chroot =
}
service anvil {
  chroot =
}
CONF
dovecot -c "$dv/dovecot.conf" </dev/null >/dev/null 2>&1

# ---- Postfix: submission only, no local delivery, everything for the test domain to LMTP ----
pf="$dir/postfix"
mkdir -p "$pf" "$dir/spool" "$dir/data"
chown postfix "$dir/data"
cat > "$pf/main.cf" <<CONF
compatibility_level = 3.6
queue_directory = $dir/spool
data_directory = $dir/data
command_directory = /usr/sbin
daemon_directory = /usr/lib/postfix/sbin
shlib_directory = /usr/lib/postfix
mail_owner = postfix
setgid_group = postdrop
myhostname = mail.quillmarch.test
mydomain = quillmarch.test
myorigin = quillmarch.test
mydestination =
local_recipient_maps =
alias_maps =
alias_database =
relayhost =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
maillog_file = $dir/postfix.log
maillog_file_prefixes = $dir
smtputf8_enable = yes
message_size_limit = 52428800
virtual_mailbox_domains = quillmarch.test
virtual_transport = lmtp:unix:$dv/run/lmtp
smtpd_tls_cert_file = $dir/server.pem
smtpd_tls_key_file = $dir/server.key
smtpd_tls_security_level = may
smtpd_sasl_type = dovecot
smtpd_sasl_path = $dv/run/auth-postfix
smtpd_sasl_auth_enable = no
# Received lines name the login a message was sent under, so tests can tell which one sent.
smtpd_sasl_authenticated_header = yes
# Nothing leaves this computer: only the test domain is delivered, everything else is refused
# at RCPT (busy.test with a temporary refusal, for the client's tests).
smtpd_relay_restrictions = check_recipient_access inline:{ { busy.test = 452 4.2.2 Mailbox busy, try again later } },
  reject_unauth_destination
smtpd_recipient_restrictions = permit_sasl_authenticated, reject
default_transport = error:5.7.1 nothing leaves the test server
relay_transport = error:5.7.1 nothing leaves the test server
CONF
cat > "$pf/master.cf" <<CONF
127.0.0.1:$port_submission inet n - n - - smtpd
  -o syslog_name=postfix/submission
  -o smtpd_tls_security_level=encrypt
  -o smtpd_sasl_auth_enable=yes
  -o smtpd_tls_auth_only=yes
127.0.0.1:$port_smtps inet n - n - - smtpd
  -o syslog_name=postfix/submissions
  -o smtpd_tls_wrappermode=yes
  -o smtpd_sasl_auth_enable=yes
pickup    unix n - n 60 1 pickup
cleanup   unix n - n - 0 cleanup
qmgr      unix n - n 300 1 qmgr
tlsmgr    unix - - n 1000? 1 tlsmgr
rewrite   unix - - n - - trivial-rewrite
bounce    unix - - n - 0 bounce
defer     unix - - n - 0 bounce
trace     unix - - n - 0 bounce
verify    unix - - n - 1 verify
flush     unix n - n 1000? 0 flush
proxymap  unix - - n - - proxymap
smtp      unix - - n - - smtp
relay     unix - - n - - smtp
showq     unix n - n - - showq
error     unix - - n - - error
retry     unix - - n - - error
discard   unix - - n - - discard
lmtp      unix - - n - - lmtp
anvil     unix - - n - 1 anvil
scache    unix - - n - 1 scache
postlog   unix-dgram n - n - 1 postlogd
CONF
# Postfix reports only to a terminal or its log; a failure to start shows the log below.
postfix -c "$pf" start </dev/null >/dev/null 2>&1 || true

# Wait until every port answers.
for _ in $(seq 150); do
  if python3 -c "import socket,sys; [socket.create_connection(('127.0.0.1', p), 0.2).close() for p in ($port_submission, $port_smtps, $port_imaps)]" 2>/dev/null; then
    ready=1
    break
  fi
  sleep 0.1
done
if [ -z "${ready:-}" ]; then
  echo "the Postfix peer did not come up:" >&2
  tail -n 20 "$dir/postfix.log" "$dv/dovecot.log" >&2 2>/dev/null || true
  stop
  exit 1
fi

cat > "$state/peer.env" <<ENV
QM_PEER_DIR=$dir
QM_PEER_PORT_SUBMISSION=$port_submission
QM_PEER_PORT_SMTPS=$port_smtps
QM_PEER_PORT_IMAPS=$port_imaps
QM_PEER_CA=$dir/ca.pem
QM_PEER_USER=$user
QM_PEER_ADDRESS=$user@quillmarch.test
QM_PEER_PASSWORD='$password'
QM_PEER_USER2=$user2
QM_PEER_ADDRESS2=$user2@quillmarch.test
QM_PEER_PASSWORD2='$password2'
QM_PEER_DOVECOT_CONF=$dv/dovecot.conf
ENV
echo "postfix on 127.0.0.1:$port_submission (STARTTLS) and :$port_smtps (TLS), dovecot IMAP on :$port_imaps, in $dir"
