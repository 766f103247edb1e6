#!/usr/bin/env bash
# Installs the SDK test's npm packages with `npm ci`, only when node_modules is missing or the
# lock file changed since the last install (its hash is kept in node_modules). Safe to run from
# several builds at once: the install holds a lock.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "node and npm are needed to run the assistant bridge's SDK test (scripts/install-deps.sh installs them)" >&2
  exit 1
fi

want="$(sha256sum package-lock.json | cut -d' ' -f1)"
mark=node_modules/.qm-lock-sha256
[ -f "$mark" ] && [ "$(cat "$mark")" = "$want" ] && exit 0

exec 9>.npm-install.lock
flock 9
[ -f "$mark" ] && [ "$(cat "$mark")" = "$want" ] && exit 0
npm ci --no-audit --no-fund --loglevel=error
echo "$want" > "$mark"
