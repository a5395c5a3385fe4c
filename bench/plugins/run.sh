#!/usr/bin/env bash
# bench/plugins/run.sh [--smoke] BUILD_DIR [ROWS]: the plugin steps benchmark (one core) and, side by
# side in the same run, DuckDB (@duckdb/node-api from tests/peers) on the same generated table, with one
# thread and with all cores. --smoke runs only our program on a small table.
set -euo pipefail
cd "$(dirname "$0")/../.."
smoke=0
if [ "${1:-}" = "--smoke" ]; then smoke=1; shift; fi
build=${1:-build}
rows=${2:-10000000}
prog="$build/bench/plugins/plugins_bench"
[ -x "$prog" ] || { echo "plugins bench: $prog was not built" >&2; exit 1; }
if [ $smoke -eq 1 ]; then
  exec "$prog" --smoke
fi
echo "== gridwell plugin steps (1 core), $rows rows"
taskset -c 0 "$prog" "$rows"
[ -d tests/peers/node_modules/@duckdb/node-api ] || (cd tests/peers && npm ci --no-audit --no-fund >/dev/null)
echo "== DuckDB, 1 thread"
(cd tests/peers && node ../../bench/plugins/duckdb_peer.mjs "$rows" 1)
echo "== DuckDB, $(nproc) threads"
(cd tests/peers && node ../../bench/plugins/duckdb_peer.mjs "$rows" "$(nproc)")
