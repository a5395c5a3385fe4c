#!/usr/bin/env bash
# bench/e2e/paired.sh [--smoke] [--dictionary] BUILD REFERENCE_BUILD: this build's gwconv against another build's (e.g. of
# main) on the benchmark files, in pairs run back to back (the order alternating), so both see the same
# machine load. Inputs: the mixed CSV of csv_to_vt.sh (1,000,000 rows), the single-sheet workbook
# (1,000,000 x 20) and the register (30 sheets x 50,000 x 20) of e2e_xlsx/run.sh; --smoke uses small ones.
# Cases: CSV -> 1C VT, JSON, CSV and 1C JSON, CSV with the transformer configured (transform.json) -> 1C VT,
# workbook -> 1C VT, register -> 1C VT with all cores and pinned to one
# core (taskset -c 0). Prints the median wall time of each side over GW_PAIRS pairs (5 by default), the
# ratio, and the median peak RSS. Fails unless both builds write byte-identical outputs (sha256 of every
# output file), so a fast path that changes a byte is caught on the benchmark files themselves.
# GW_E2E_DIR keeps the generated files in that directory instead of a temporary one.
# --dictionary runs the cases of text held as dictionaries instead: the single-sheet workbook (five text
# columns over 5,000 shared strings) and a Parquet copy of it written by DuckDB (test peer, from
# tests/peers/node_modules or GW_PEERS; its text columns in dictionary pages), each -> JSON and -> 1C VT.
set -euo pipefail
cd "$(dirname "$0")/../.."

smoke=0
dictionary=0
dirs=()
for a in "$@"; do
  case "$a" in
    --smoke) smoke=1 ;;
    --dictionary) dictionary=1 ;;
    *) dirs+=("$a") ;;
  esac
done
[ "${#dirs[@]}" = 2 ] || { echo "usage: paired.sh [--smoke] [--dictionary] BUILD REFERENCE_BUILD" >&2; exit 2; }
new=${dirs[0]}/core/gwconv
ref=${dirs[1]}/core/gwconv
csv_gen=${dirs[0]}/bench/e2e/e2e_csv_gen
xlsx_gen=${dirs[0]}/bench/e2e_xlsx/e2e_xlsx_gen
for f in "$new" "$ref" "$csv_gen" "$xlsx_gen"; do
  [ -x "$f" ] || { echo "paired: $f is not built" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "paired: /usr/bin/time is missing (Debian package time)" >&2; exit 1; }
command -v taskset > /dev/null || { echo "paired: taskset is missing (util-linux)" >&2; exit 1; }

if [ "$smoke" = 1 ]; then
  csv_rows=20000 single_rows=10000 sheets=4 sheet_rows=2000 pairs=1
else
  csv_rows=1000000 single_rows=1000000 sheets=30 sheet_rows=50000 pairs=${GW_PAIRS:-5}
fi
if [ -n "${GW_E2E_DIR:-}" ]; then
  work=$GW_E2E_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
csv="$work/e2e_${csv_rows}.csv"
single="$work/gw_xlsx_bench_sst_${single_rows}x20.xlsx"
register="$work/register_${sheets}x${sheet_rows}x20.xlsx"
[ -s "$csv" ] || "$csv_gen" "$csv_rows" "$csv" > /dev/null
[ -s "$single" ] || "$xlsx_gen" single "$single_rows" 20 "$single" > /dev/null
[ -s "$register" ] || "$xlsx_gen" multi "$sheets" "$sheet_rows" 20 "$register" > /dev/null

digest() { (cd "$work/out_$1/data" && find . -type f | LC_ALL=C sort | xargs sha256sum | sha256sum | cut -c1-16); }

# run SIDE LABEL PIN CONFIG INPUT: one conversion; prints "wall_s rss_kb"; leaves the output in $work/out_SIDE.
run() {
  local side=$1 label=$2 pin=$3 config=$4 input=$5 bin
  bin=$([ "$side" = new ] && echo "$new" || echo "$ref")
  rm -rf "$work/out_$side"
  local cmd=("$bin" "$config" "$input" "$work/out_$side/data")
  [ "$pin" = 1 ] && cmd=(taskset -c 0 "${cmd[@]}")
  if ! /usr/bin/time -f '%e %M' -o "$work/time_$side" "${cmd[@]}" > "$work/report_$side.json"; then
    echo "paired: $label failed on the $side build:" >&2
    head -c 2000 "$work/report_$side.json" >&2
    exit 1
  fi
  # Only the digest is kept: two outputs of the large cases side by side would need gigabytes.
  digest "$side" > "$work/digest_$side"
  rm -rf "$work/out_$side"
  cat "$work/time_$side"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# pair LABEL PIN CONFIG INPUT
pair() {
  local label=$1 pin=$2 config=$3 input=$4 i
  : > "$work/walls_ref"; : > "$work/walls_new"; : > "$work/rss_ref"; : > "$work/rss_new"
  local same=""
  for i in $(seq "$pairs"); do
    local order="ref new"
    [ $((i % 2)) = 0 ] && order="new ref"
    for side in $order; do
      read -r wall rss < <(run "$side" "$label" "$pin" "$config" "$input")
      echo "$wall" >> "$work/walls_$side"
      echo "$rss" >> "$work/rss_$side"
    done
    if [ -z "$same" ]; then
      local a b
      a=$(cat "$work/digest_ref")
      b=$(cat "$work/digest_new")
      if [ "$a" != "$b" ]; then
        echo "paired: $label: the outputs differ ($a vs $b)" >&2
        exit 1
      fi
      same=$a
    fi
  done
  local wr wn rr rn
  wr=$(median < "$work/walls_ref")
  wn=$(median < "$work/walls_new")
  rr=$(median < "$work/rss_ref")
  rn=$(median < "$work/rss_new")
  awk -v l="$label" -v wr="$wr" -v wn="$wn" -v rr="$rr" -v rn="$rn" -v s="$same" \
    'BEGIN { printf "%-28s %9.2f %9.2f %7.2f %6.0f MiB %6.0f MiB  same %s\n", l, wr, wn, wr / (wn > 0 ? wn : 0.001), rr / 1024, rn / 1024, s }'
}

if [ "$dictionary" = 1 ]; then
  parquet="$work/gw_xlsx_bench_sst_${single_rows}x20_duckdb.parquet"
  if [ ! -s "$parquet" ]; then
    rm -rf "$work/out_parquet"
    "$new" '{"write":{"format":"parquet"}}' "$single" "$work/out_parquet" > /dev/null
    NODE_PATH=$(realpath "${GW_PEERS:-tests/peers/node_modules}") node -e "
      const { DuckDBInstance } = require('@duckdb/node-api');
      (async () => {
        const c = await (await DuckDBInstance.create(':memory:')).connect();
        await c.run(\"COPY (SELECT * FROM '\" + process.argv[1] + \"') TO '\" + process.argv[2] + \"' (FORMAT parquet)\");
      })().catch((e) => { console.error(e); process.exit(1); });" "$(find "$work/out_parquet" -name '*.parquet' | head -1)" "$parquet"
    rm -rf "$work/out_parquet"
  fi
  echo "inputs: workbook $(stat -c %s "$single") bytes, Parquet $(stat -c %s "$parquet") bytes; $pairs pair(s); load $(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%-28s %9s %9s %7s %9s %9s  %s\n' case "ref s" "new s" "ref/new" "ref RSS" "new RSS" "outputs (sha256)"
  pair "workbook -> JSON" 0 '{"write":{"format":"json"}}' "$single"
  pair "workbook -> VT" 0 '{}' "$single"
  pair "parquet -> JSON" 0 '{"write":{"format":"json"}}' "$parquet"
  pair "parquet -> VT" 0 '{}' "$parquet"
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
  [ "$smoke" = 1 ] && echo "smoke checks passed"
  exit 0
fi
echo "inputs: CSV $(stat -c %s "$csv") bytes, workbook $(stat -c %s "$single") bytes, register $(stat -c %s "$register") bytes; $pairs pair(s); load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-28s %9s %9s %7s %9s %9s  %s\n' case "ref s" "new s" "ref/new" "ref RSS" "new RSS" "outputs (sha256)"
pair "csv -> 1C VT" 0 '{}' "$csv"
pair "csv -> JSON" 0 '{"write":{"format":"json"}}' "$csv"
pair "csv -> CSV" 0 '{"write":{"format":"csv"}}' "$csv"
pair "csv -> 1C JSON" 0 '{"write":{"format":"json1c"}}' "$csv"
pair "csv + transform -> 1C VT" 0 "@bench/e2e/transform.json" "$csv"
pair "workbook, 1 sheet -> VT" 0 '{}' "$single"
pair "register -> VT" 0 '{}' "$register"
pair "register, one core" 1 '{}' "$register"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
[ "$smoke" = 1 ] && echo "smoke checks passed"
exit 0
