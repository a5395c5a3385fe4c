#!/usr/bin/env bash
# run.sh [--script FILE] API_BINARY [ARGS...]: the node tests of the service. Installs the test-only
# npm peers (tests/peers) when they are missing or older than their lock, then runs the browser test
# (headless Debian /usr/bin/chromium against a fresh gridwell-api process; arguments API_BINARY
# SHOT_DIR), or the given script of tests/e2e with the remaining arguments.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
peers="$here/../../peers"
[ -x /usr/bin/chromium ] || { echo "browser test: /usr/bin/chromium is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
# The same rule as scripts/test.sh, so that ctest alone also works.
if [ ! -f "$peers/node_modules/.package-lock.json" ] || [ "$peers/package-lock.json" -nt "$peers/node_modules/.package-lock.json" ]; then
  (cd "$peers" && npm ci --no-audit --no-fund --loglevel=error)
fi
script="$here/web_browser_test.mjs"
if [ "${1:-}" = "--script" ]; then
  script="$here/../$2"
  shift 2
fi
exec node "$script" "$@"
