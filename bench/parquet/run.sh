#!/usr/bin/env bash
# bench/parquet/run.sh [--smoke] [BUILD_DIR]: our Parquet writer and reader (snappy and zstd) on one
# generated frame, then DuckDB (npm, tests/peers) reading the same files into a table and writing it
# back with the same codec, side by side. Needs a release build of parquet_bench, node and `npm ci` in
# tests/peers.
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
bench_args "$@"
bin="$build/bench/parquet/parquet_bench"
[ -x "$bin" ] || { echo "parquet: $bin is not built (cmake --build $build --target parquet_bench)" >&2; exit 1; }
[ -d tests/peers/node_modules/@duckdb ] || { echo "parquet: run npm ci in tests/peers" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if [ "$smoke" = 1 ]; then rows=50000 repeat=1; else rows=${GW_PARQUET_ROWS:-4000000} repeat=${GW_PARQUET_REPEAT:-5}; fi
out=$("$bin" --rows "$rows" --repeat "$repeat" --dir "$tmp")
echo "$out" | grep -v '^data_mb'
mb=$(echo "$out" | awk '/^data_mb/ {print $2}')
node bench/parquet/duckdb_side.mjs "$tmp" "$mb" "$repeat"
