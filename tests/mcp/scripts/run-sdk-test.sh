#!/usr/bin/env bash
# Runs the SDK test with node's own test runner once its npm packages are installed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-deps.sh
exec node --test sdk.test.mjs
