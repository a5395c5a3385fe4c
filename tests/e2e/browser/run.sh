#!/usr/bin/env bash
# run.sh API_BINARY SHOT_DIR: the browser test of the web front. Installs the test-only npm peers
# (tests/peers) when they are missing or older than their lock, then drives headless Chromium
# (Debian's /usr/bin/chromium) against a fresh gridwell-api process.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
peers="$here/../../peers"
[ -x /usr/bin/chromium ] || { echo "browser test: /usr/bin/chromium is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
# The same rule as scripts/test.sh, so that ctest alone also works.
if [ ! -f "$peers/node_modules/.package-lock.json" ] || [ "$peers/package-lock.json" -nt "$peers/node_modules/.package-lock.json" ]; then
  (cd "$peers" && npm ci --no-audit --no-fund --loglevel=error)
fi
exec node "$here/web_browser_test.mjs" "$@"
