#!/usr/bin/env bash
# bench/e2e_xlsx/run.sh [--smoke] [BUILD_DIR]: the workbook road end to end. Generates two workbooks
#   single:   1,000,000 rows x 20 columns on one sheet, numbers, texts from the shared-string table and
#             dates (the XLSX benchmark's workbook, no header row);
#   register: 30 sheets, each a header row and 50,000 rows x 20 columns of an accounting register
#             (dates, amounts, quantities, inline texts) written by libxlsxwriter in constant-memory mode;
# (--smoke: 10,000 rows; 4 sheets of 2,000 rows) and converts every sheet of each, each run a fresh
# process timed by /usr/bin/time: gwconv to 1C value tables (default configuration; the fastest of
# GW_E2E_REPEAT runs, 3 by default), xlsx2csv to CSV and openpyxl in read-only mode to CSV. Prints wall and CPU seconds, cells/s and MB/s of sheet XML (the
# uncompressed worksheet parts) on wall time, peak RSS and RSS against the XML; then how many times faster
# gwconv is, and, when the XLSX benchmark is built, the sheet scan alone on the single-sheet workbook.
# "cells" counts the positions of the sheets' grids (header rows included), the same figure for every tool.
# Fails when a conversion fails or its output lacks a sheet or a row.
# GW_E2E_DIR keeps the generated workbooks (and outputs) in that directory instead of a temporary one.
set -euo pipefail
cd "$(dirname "$0")/../.."

. bench/lib.sh
bench_args "$@"
cols=20
if [ "$smoke" = 1 ]; then
  single_rows=10000 sheets=4 sheet_rows=2000 repeat=1
else
  single_rows=1000000 sheets=30 sheet_rows=50000 repeat=${GW_E2E_REPEAT:-3}
fi

gwconv="$build/core/gwconv"
gen="$build/bench/e2e_xlsx/e2e_xlsx_gen"
scan="$build/bench/xlsx/xlsx_scan_bench"
here=bench/e2e_xlsx
for f in "$gwconv" "$gen"; do
  [ -x "$f" ] || { echo "e2e_xlsx: $f is not built (cmake --build $build)" >&2; exit 1; }
done
# Debian's interpreter: python3-openpyxl is installed for it, whatever python3 comes first on PATH.
py=/usr/bin/python3
[ -x "$py" ] || py=python3
[ -x /usr/bin/time ] || { echo "e2e_xlsx: /usr/bin/time is missing (Debian package time)" >&2; exit 1; }
command -v xlsx2csv > /dev/null || { echo "e2e_xlsx: xlsx2csv is missing (scripts/install-deps.sh)" >&2; exit 1; }
"$py" -c 'import openpyxl' 2> /dev/null ||
  { echo "e2e_xlsx: openpyxl is missing (python3-openpyxl, scripts/install-deps.sh)" >&2; exit 1; }

if [ -n "${GW_E2E_DIR:-}" ]; then
  work=$GW_E2E_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
# The single-sheet workbook carries the XLSX benchmark's file name, so that its scan-only run below
# reads this very file instead of writing its own.
single="$work/gw_xlsx_bench_sst_${single_rows}x${cols}.xlsx"
register="$work/register_${sheets}x${sheet_rows}x${cols}.xlsx"
[ -s "$single" ] || "$gen" single "$single_rows" "$cols" "$single"
[ -s "$register" ] || "$gen" multi "$sheets" "$sheet_rows" "$cols" "$register"
results="$work/results.jsonl"
: > "$results"

# bench BOOK_LABEL PATH SHEETS DATA_ROWS CSV_LINES CELLS: the three conversions of one workbook.
bench() {
  local label=$1 book=$2 nsheets=$3 data_rows=$4 lines=$5 cells=$6
  local xml out
  xml=$("$py" "$here/measure.py" xml-bytes "$book")
  echo
  awk -v l="$label" -v b="$(basename "$book")" -v s="$nsheets" -v c="$cells" -v f="$(stat -c %s "$book")" -v x="$xml" \
    'BEGIN { printf "%s: %s, %d sheet(s), %d cells, file %.1f MB, sheet XML %.1f MB\n", l, b, s, c, f / 1e6, x / 1e6 }'
  printf '%-22s %8s %8s %9s %9s %8s %7s\n' run "wall s" "CPU s" "M cells/s" "XML MB/s" "RSS MB" RSS/XML

  # gwconv runs $repeat times (it takes seconds where the others take minutes); the fastest run counts.
  local best="" run
  out="$work/gwconv_$label"
  for run in $(seq "$repeat"); do
    rm -rf "$out"
    if ! /usr/bin/time -f '%e %U %S %M' -o "$work/time_gw_${label}_$run" "$gwconv" '{}' "$book" "$out/data" \
        > "$work/report_${label}_$run.json"; then
      echo "e2e_xlsx: gwconv failed on $book:" >&2
      head -c 4000 "$work/report_${label}_$run.json" >&2
      exit 1
    fi
    "$py" "$here/measure.py" check-gwconv "$work/report_${label}_$run.json" "$out/data" "$nsheets" "$data_rows" \
      > "$work/stages_${label}_$run.json"
    if [ -z "$best" ] || awk -v a="$(cut -d' ' -f1 "$work/time_gw_${label}_$run")" \
        -v b="$(cut -d' ' -f1 "$work/time_gw_${label}_$best")" 'BEGIN { exit !(a < b) }'; then
      best=$run
    fi
  done
  rm -rf "$out"
  "$py" "$here/measure.py" row "$results" "$label" "gwconv -> 1C VT" "$work/time_gw_${label}_$best" "$cells" "$xml"

  out="$work/xlsx2csv_$label"
  rm -rf "$out"
  mkdir -p "$out"
  /usr/bin/time -f '%e %U %S %M' -o "$work/time_x2c_$label" xlsx2csv -a "$book" "$out" > /dev/null ||
    { echo "e2e_xlsx: xlsx2csv failed on $book" >&2; exit 1; }
  "$py" "$here/measure.py" check-csv "$out" "$nsheets" "$lines"
  "$py" "$here/measure.py" row "$results" "$label" "xlsx2csv -> CSV" "$work/time_x2c_$label" "$cells" "$xml"
  rm -rf "$out"

  out="$work/openpyxl_$label"
  rm -rf "$out"
  /usr/bin/time -f '%e %U %S %M' -o "$work/time_opx_$label" "$py" -W ignore "$here/openpyxl_to_csv.py" "$book" "$out" \
    > /dev/null || { echo "e2e_xlsx: openpyxl failed on $book" >&2; exit 1; }
  "$py" "$here/measure.py" check-csv "$out" "$nsheets" "$lines"
  "$py" "$here/measure.py" row "$results" "$label" "openpyxl r/o -> CSV" "$work/time_opx_$label" "$cells" "$xml"
  rm -rf "$out"

  "$py" - "$work/stages_${label}_$best.json" "$cells" <<'EOF'
import json, sys
s = json.load(open(sys.argv[1]))
cells = int(sys.argv[2])
print("  gwconv stages: workbook load %.0f ms (%.2f M cells/s), writing %.0f ms summed over sheets"
      % (s["load_ms"], cells / max(s["load_ms"], 1e-3) / 1e3, s["write_ms"]))
EOF
}

# The single sheet has no header row: every row is data. The register's sheets have one.
bench single "$single" 1 "$single_rows" "$single_rows" $((single_rows * cols))
bench register "$register" "$sheets" "$sheet_rows" $((sheet_rows + 1)) $((sheets * (sheet_rows + 1) * cols))

echo
echo "ratios (wall time):"
"$py" "$here/measure.py" ratios "$results"

if [ -x "$scan" ]; then
  echo
  echo "sheet scan alone, single-sheet workbook (bench/xlsx):"
  "$scan" --only sst --rows "$single_rows" --cols "$cols" --repeat "$([ "$smoke" = 1 ] && echo 1 || echo 2)" \
    --dir "$work" | grep -E 'scan|file'
fi
[ "$smoke" = 1 ] && echo "smoke checks passed"
exit 0
