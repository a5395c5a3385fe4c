#!/usr/bin/env bash
# bench/datafile/jsondoc_peers.sh BUILD [REFERENCE_BUILD]: a JSON document (one array of records) -> JSON
# array with gwconv (all cores) against DuckDB (read_json + COPY, the peer of bench/csv_peers, installed
# into GW_PEERS_DIR, default bench/csv_peers). Input: jsonl_gen.py's records as one array, GW_JSONDOC_ROWS
# rows (1,350,000 by default, ~300 MB), kept in GW_E2E_DIR when set. GW_ROUNDS rounds (5) run every tool
# once, the order turning; medians of wall time and peak RSS, and the peak against the input's size. With
# REFERENCE_BUILD its gwconv runs in the same rounds and the two builds' outputs must be byte-identical.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "$1")
ref=${2:+$(realpath "$2")}
rounds=${GW_ROUNDS:-5}
rows=${GW_JSONDOC_ROWS:-1350000}
work=${GW_E2E_DIR:-$(mktemp -d)}
mkdir -p "$work"
input="$work/records_${rows}.json"
[ -s "$input" ] || python3 bench/datafile/jsonl_gen.py "$rows" "$input" array
peers=${GW_PEERS_DIR:-$PWD/bench/csv_peers}
[ -d "$peers/node_modules/@duckdb/node-api" ] ||
  (cd "$peers" && npm install --no-save --no-audit --no-fund --loglevel=error > /dev/null)
cat > "$work/jd_duckdb.mjs" <<'JS'
import { DuckDBInstance } from '@duckdb/node-api';
const [input, output] = process.argv.slice(2);
const instance = await DuckDBInstance.create(':memory:');
const con = await instance.connect();
const quote = (s) => `'${s.replaceAll("'", "''")}'`;
const r = await con.runAndReadAll(`COPY (SELECT * FROM read_json(${quote(input)})) TO ${quote(output)} (FORMAT json, ARRAY true)`);
console.log(`${r.getRows()[0][0]} rows`);
JS
# The peer's script sits beside its packages so that node finds them.
cp "$work/jd_duckdb.mjs" "$peers/.jd_duckdb.mjs"
tools=(new duckdb)
[ -n "$ref" ] && tools=(ref new duckdb)
for t in "${tools[@]}"; do : > "$work/jd_runs_$t"; done
one() {
  local t=$1 out="$work/jd_out_$1" cmd
  rm -rf "$out"
  mkdir -p "$out"
  case "$t" in
    new) cmd=("$build/core/gwconv" '{"write":{"format":"json"}}' "$input" "$out/data") ;;
    ref) cmd=("$ref/core/gwconv" '{"write":{"format":"json"}}' "$input" "$out/data") ;;
    duckdb) cmd=(node "$peers/.jd_duckdb.mjs" "$input" "$out/out.json") ;;
  esac
  /usr/bin/time -f '%e %M' -o "$work/jd_time" "${cmd[@]}" > "$work/jd_log_$t" 2>&1 ||
    { echo "jsondoc_peers: $t failed" >&2; head -c 2000 "$work/jd_log_$t" >&2; exit 1; }
  case "$t" in new | ref) sha256sum < "$out/data/sheet_0.json" | cut -c1-16 > "$work/jd_digest_$t" ;; esac
  cat "$work/jd_time" >> "$work/jd_runs_$t"
  rm -rf "$out"
}
size=$(stat -c %s "$input")
echo "input: $size bytes, $rows rows; $rounds rounds; load $(cut -d' ' -f1-3 /proc/loadavg)"
for r in $(seq "$rounds"); do
  n=${#tools[@]}
  for k in $(seq 0 $((n - 1))); do one "${tools[$(((k + r) % n))]}"; done
done
rm -f "$peers/.jd_duckdb.mjs"
if [ -n "$ref" ] && [ "$(cat "$work/jd_digest_ref")" != "$(cat "$work/jd_digest_new")" ]; then
  echo "jsondoc_peers: the two builds wrote different JSON" >&2
  exit 1
fi
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
base=$(cut -d' ' -f1 "$work/jd_runs_new" | median)
for t in "${tools[@]}"; do
  w=$(cut -d' ' -f1 "$work/jd_runs_$t" | median)
  m=$(cut -d' ' -f2 "$work/jd_runs_$t" | median)
  awk -v t="$t" -v w="$w" -v m="$m" -v b="$base" -v s="$size" \
    'BEGIN { printf "%-8s %7.2f s  %6.0f MiB  %4.2fx input  new/this %.2f\n", t, w, m / 1024, m * 1024 / s, b / w }'
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
