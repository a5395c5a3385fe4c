#!/usr/bin/env bash
# bench/datafile/run.sh [--smoke] [BUILD_DIR] [MB]: our JSON, JSON Lines and value-table readers on one
# core, then DuckDB (npm @duckdb/node-api, pinned in package.json here) reading the same JSON files with
# one thread and with all cores, side by side in one run. --smoke runs ours only, on a small input.
set -euo pipefail
cd "$(dirname "$0")"
smoke=0
if [ "${1:-}" = "--smoke" ]; then smoke=1; shift; fi
build=$(cd "../.." && realpath "${1:-build}")
mb=${2:-200}
bench="$build/bench/datafile/datafile_read_bench"
[ -x "$bench" ] || { echo "datafile bench: $bench was not built" >&2; exit 1; }
if [ $smoke = 1 ]; then
  exec "$bench" --smoke
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
echo "== ours (one core)"
taskset -c 2 "$bench" --mb "$mb" --runs 3 --out "$tmp"
[ -d node_modules/@duckdb/node-api ] || npm ci --no-audit --no-fund >/dev/null
echo "== duckdb"
taskset -c 2 node duckdb_read.mjs "$tmp" 1 3
node duckdb_read.mjs "$tmp" "$(nproc)" 3
