#!/usr/bin/env bash
# bench/writers/run.sh [--smoke] [BUILD_DIR]: the writers benchmark (every text writer's output MB/s and
# the XLSX writer's cells/s on one generated frame, one thread), then openpyxl's write-only mode writing
# an XLSX workbook of the same shape and size, and Python's XlsxWriter (python3-xlsxwriter) in its two
# modes, side by side. Needs a release build of writers_bench and Debian's python3-openpyxl.
set -euo pipefail
cd "$(dirname "$0")/../.."

. bench/lib.sh
bench_args "$@"
bin="$build/bench/writers/writers_bench"
[ -x "$bin" ] || { echo "writers: $bin is not built (cmake --build $build --target writers_bench)" >&2; exit 1; }
py=/usr/bin/python3
[ -x "$py" ] || py=python3
"$py" -c 'import openpyxl' 2>/dev/null ||
  { echo "writers: openpyxl is missing (python3-openpyxl, scripts/install-deps.sh)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if [ "$smoke" = 1 ]; then
  rows=20000 xlsx_rows=5000 repeat=1
else
  rows=1000000 xlsx_rows=${GW_XLSX_ROWS:-300000} repeat=${GW_WRITERS_REPEAT:-3}
fi
"$bin" --rows "$rows" --xlsx-rows "$xlsx_rows" --repeat "$repeat" --dir "$tmp"
"$py" bench/writers/openpyxl_write.py "$xlsx_rows" "$tmp/openpyxl.xlsx"
# The XLSX writer alone (a frame of the XLSX rows only, so the peak RSS is that frame and the writer) on
# one CPU and on all, then Python's XlsxWriter in both its modes on the same data.
first_cpu=$(taskset -pc $$ | sed 's/.*: *//; s/[-,].*//')
taskset -c "$first_cpu" "$bin" --only xlsx --rows "$xlsx_rows" --xlsx-rows "$xlsx_rows" --repeat "$repeat" --dir "$tmp"
"$bin" --only xlsx --rows "$xlsx_rows" --xlsx-rows "$xlsx_rows" --repeat "$repeat" --dir "$tmp"
if "$py" -c 'import xlsxwriter' 2>/dev/null; then
  "$py" bench/writers/xlsxwriter_write.py "$xlsx_rows" "$tmp/xlsxwriter.xlsx" default
  "$py" bench/writers/xlsxwriter_write.py "$xlsx_rows" "$tmp/xlsxwriter_cm.xlsx" constant_memory
else
  echo "writers: python3-xlsxwriter is missing (scripts/install-deps.sh): XlsxWriter left out" >&2
fi
