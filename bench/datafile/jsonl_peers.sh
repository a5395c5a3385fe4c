#!/usr/bin/env bash
# bench/datafile/jsonl_peers.sh BUILD [REFERENCE_BUILD]: JSON Lines -> JSON array with gwconv (all cores)
# against DuckDB (read_ndjson + COPY) and polars (lazy JSON Lines scan), the peers of bench/csv_peers
# (pinned there, installed into GW_PEERS_DIR, default bench/csv_peers). Input: jsonl_gen.py's records,
# GW_JSONL_ROWS rows (1,000,000 by default, ~225 MB), kept in GW_E2E_DIR when set. GW_ROUNDS rounds (5)
# run every tool once, the order turning; medians of wall time and peak RSS. With REFERENCE_BUILD its
# gwconv runs in the same rounds and the two builds' outputs must be byte-identical.
# --document first: the same records as one JSON document (one array; GW_JSONDOC_ROWS rows, 1,350,000 by
# default, ~300 MB) against DuckDB's read_json, and the peak RSS is also given against the input's size.
set -euo pipefail
cd "$(dirname "$0")/../.."
document=0
if [ "${1:-}" = --document ]; then document=1; shift; fi
build=$(realpath "$1")
ref=${2:+$(realpath "$2")}
rounds=${GW_ROUNDS:-5}
work=${GW_E2E_DIR:-$(mktemp -d)}
mkdir -p "$work"
if [ "$document" = 1 ]; then
  rows=${GW_JSONDOC_ROWS:-1350000}
  input="$work/records_${rows}.json"
  [ -s "$input" ] || python3 bench/datafile/jsonl_gen.py "$rows" "$input" array
else
  rows=${GW_JSONL_ROWS:-1000000}
  input="$work/records_${rows}.jsonl"
  [ -s "$input" ] || python3 bench/datafile/jsonl_gen.py "$rows" "$input"
fi
peers=${GW_PEERS_DIR:-$PWD/bench/csv_peers}
if [ "$peers" != "$PWD/bench/csv_peers" ]; then
  cp bench/csv_peers/package.json bench/csv_peers/package-lock.json bench/csv_peers/csv_to_json.mjs "$peers/"
fi
[ -d "$peers/node_modules/@duckdb/node-api" ] ||
  (cd "$peers" && npm install --no-save --no-audit --no-fund --loglevel=error > /dev/null)
# polars' JSON reader in this binding takes no document of records: DuckDB alone there.
if [ "$document" = 1 ]; then tools=(new duckdb); else tools=(new duckdb polars); fi
[ -n "$ref" ] && tools=(ref "${tools[@]}")
for t in "${tools[@]}"; do : > "$work/jl_runs_$t"; done
one() {
  local t=$1 out="$work/jl_out_$1" cmd
  rm -rf "$out"
  mkdir -p "$out"
  case "$t" in
    new) cmd=("$build/core/gwconv" '{"write":{"format":"json"}}' "$input" "$out/data") ;;
    ref) cmd=("$ref/core/gwconv" '{"write":{"format":"json"}}' "$input" "$out/data") ;;
    *) cmd=(node "$peers/csv_to_json.mjs" "$t" "$input" "$out/out.json") ;;
  esac
  /usr/bin/time -f '%e %M' -o "$work/jl_time" "${cmd[@]}" > "$work/jl_log_$t" 2>&1 ||
    { echo "jsonl_peers: $t failed" >&2; head -c 2000 "$work/jl_log_$t" >&2; exit 1; }
  case "$t" in new | ref) sha256sum < "$out/data/sheet_0.json" | cut -c1-16 > "$work/jl_digest_$t" ;; esac
  cat "$work/jl_time" >> "$work/jl_runs_$t"
  rm -rf "$out"
}
size=$(stat -c %s "$input")
echo "input: $size bytes, $rows rows; $rounds rounds; load $(cut -d' ' -f1-3 /proc/loadavg)"
for r in $(seq "$rounds"); do
  n=${#tools[@]}
  for k in $(seq 0 $((n - 1))); do one "${tools[$(((k + r) % n))]}"; done
done
if [ -n "$ref" ] && [ "$(cat "$work/jl_digest_ref")" != "$(cat "$work/jl_digest_new")" ]; then
  echo "jsonl_peers: the two builds wrote different JSON" >&2
  exit 1
fi
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
base=$(cut -d' ' -f1 "$work/jl_runs_new" | median)
for t in "${tools[@]}"; do
  w=$(cut -d' ' -f1 "$work/jl_runs_$t" | median)
  m=$(cut -d' ' -f2 "$work/jl_runs_$t" | median)
  awk -v t="$t" -v w="$w" -v m="$m" -v b="$base" -v s="$size" \
    'BEGIN { printf "%-8s %7.2f s  %6.0f MiB  %4.2fx input  new/this %.2f\n", t, w, m / 1024, m * 1024 / s, b / w }'
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
