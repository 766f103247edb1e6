#!/usr/bin/env bash
# Runs the end-to-end check of the real program (app_check.py <quillmarch> <WebKitWebDriver>
# <Xvfb>) once the SDK's npm packages are installed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-deps.sh
exec /usr/bin/python3 app_check.py "$@"
