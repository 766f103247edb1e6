#!/usr/bin/env bash
# Installs the Debian packages that building and testing Quillmarch need, and only those missing.
# With --bench, also what the benchmarks compare against. Idempotent: a machine that already has everything makes no apt call at all.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config make git
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3 python3-icalendar
  # core: Unicode, regular expressions, time zones, formatting, JSON
  libicu-dev libpcre2-dev libhowardhinnant-date-dev tzdata libfmt-dev nlohmann-json3-dev
  # store (the sqlite3 shell: tests compare the schema it shows)
  libsqlite3-dev sqlite3
  # runtime, network, TLS, URLs
  libboost1.81-dev libboost-url1.81-dev libssl-dev libidn2-dev ca-certificates
  # the HTTP client (sign-in, pictures, model providers): libcurl with OpenSSL
  libcurl4-openssl-dev
  # message parsing and the reading view
  libgmime-3.0-dev libgumbo-dev libpsl-dev
  # message parsing tests: a public MIME test corpus (the enmime package's test messages) and
  # the mail libraries that generate more (Python's email package, GMime through
  # introspection, Perl's MIME-tools)
  golang-github-jhillyerd-enmime-dev python3-gi gir1.2-gmime-3.0 libmime-tools-perl
  # the reading view's page safety test loads rendered pages in a real engine
  chromium
  # peer tests: a real IMAP server, and openssl to make its test certificates
  dovecot-core dovecot-imapd openssl
  # the sign-in on a computer without IPv6: a network namespace with loopback only (unshare is
  # util-linux's, below; ip brings the namespace's loopback up)
  iproute2
  # the password store: libsecret, and for its tests a real Secret Service (GNOME Keyring) in a
  # private D-Bus session (dbus-run-session, and dbus-send to see the keyring come up)
  libsecret-1-dev gnome-keyring dbus-daemon dbus-bin
  # the interface's screen scenarios drive Debian's Chromium (chromium, above); flock guards npm ci
  util-linux
  # SMTP peer tests: a real submission server delivering into Dovecot over LMTP, and a
  # scriptable Python SMTP server for protocol variants
  postfix dovecot-lmtpd python3-aiosmtpd
  # the desktop shell: GTK 3 and WebKitGTK 4.1, brotli for the packed interface; its window
  # test runs the real window under Xvfb driven by WebKitWebDriver in a private D-Bus session
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev webkit2gtk-driver xvfb xauth
  # the shell's desktop services: minisign checks of update packages (libsodium); their tests
  # talk to a notification server and a tray watcher in a private D-Bus session (python3-dbusmock,
  # python3-dbus), check the sign-in start file and the mailto default (desktop-file-utils,
  # xdg-utils) and find the program's process (procps)
  libsodium-dev python3-dbusmock python3-dbus desktop-file-utils xdg-utils procps
  # the window's frame test moves, resizes, maximises, minimises and closes the window with the
  # mouse under a real window manager (openbox) on Xvfb, pressing through xdotool and reading the
  # window manager's state with xprop (x11-utils); it compares the window's picture before and
  # after its web process is replaced, taken with xwd (x11-apps)
  openbox xdotool x11-utils x11-apps
)

# make bench (not make test) also wants the peers it measures ours against: mbsync's full sync of
# the Dovecot peer into a Maildir (isync), notmuch indexing and searching that Maildir, and GNU
# time and hyperfine for whole-command figures.
if [ "${1:-}" = "--bench" ]; then
  packages+=(isync notmuch hyperfine time)
fi

# The interface is built with Node and npm (its packages come from its lock file through npm ci).
# A machine that already has a node of its own (20.19 or later, which Vite 7 needs) keeps it;
# otherwise Debian's packages are installed.
node_major() { node -e 'const [a, b] = process.versions.node.split(".").map(Number); console.log(a * 100 + b)' 2>/dev/null || echo 0; }
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
elif [ "$(node_major)" -lt 2019 ]; then
  echo "node $(node --version) is older than 20.19: the interface's build tools need a newer one" >&2
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "These packages are missing and neither root nor sudo is available: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# Postfix is only run by the tests, each time with a configuration of its own: the package
# gets "No configuration" (no questions, no /etc/postfix/main.cf, no system mail service).
if printf '%s\n' "${missing[@]}" | grep -qx postfix; then
  echo "postfix postfix/main_mailer_type select No configuration" | "${as_root[@]}" debconf-set-selections
fi
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
# Should installing it have started a system Postfix all the same (a machine whose service
# manager starts new services), stop that one: nothing here needs port 25. A Postfix that was
# installed before is left alone.
if printf '%s\n' "${missing[@]}" | grep -qx postfix && [ -f /var/spool/postfix/pid/master.pid ]; then
  "${as_root[@]}" postfix stop >/dev/null 2>&1 || true
fi
