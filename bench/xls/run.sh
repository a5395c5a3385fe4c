#!/usr/bin/env bash
# XLS read speed against our XLSX path and the tools a user would otherwise pick, in one run:
#   bash bench/xls/run.sh [--smoke] BUILD_DIR
# Makes the workbook benchmark's sheet (50,000 rows x 20 columns = 1,000,000 cells; XLS holds at most
# 65,536 rows) as XLSX, converts it to XLS with gnumeric's ssconvert, then measures
#   - xls_load_bench on both files (cell store, whole engine load);
#   - whole conversions of the XLS, each a fresh process under /usr/bin/time: gwconv to 1C value
#     tables, ssconvert to CSV, xlrd to CSV, LibreOffice headless to CSV when installed; and gwconv on
#     the XLSX for the same-data comparison.
# Set GW_XLS_DIR to keep the generated files between runs.
set -euo pipefail
smoke=0
if [ "${1:-}" = "--smoke" ]; then smoke=1; shift; fi
build=${1:?build directory}
here="$(cd "$(dirname "$0")" && pwd)"
bench="$build/bench/xls/xls_load_bench"
gwconv="$build/core/gwconv"
[ -x "$bench" ] || { echo "xls bench: $bench was not built" >&2; exit 1; }
command -v ssconvert > /dev/null || { echo "xls bench: ssconvert is missing (gnumeric)" >&2; exit 1; }
rows=50000
repeat=3
[ $smoke -eq 1 ] && rows=2000 && repeat=1
work=${GW_XLS_DIR:-$(mktemp -d)}
mkdir -p "$work"
[ -z "${GW_XLS_DIR:-}" ] && trap 'rm -rf "$work"' EXIT
xlsx="$work/wb_${rows}x20.xlsx"
xls="$work/wb_${rows}x20.xls"
[ -s "$xlsx" ] || "$bench" --make-xlsx "$xlsx" --rows "$rows" --cols 20
[ -s "$xls" ] || ssconvert -T Gnumeric_Excel:excel_biff8 "$xlsx" "$xls" 2> /dev/null
cells=$((rows * 20))
echo "files: $(du -h "$xlsx" | cut -f1) xlsx, $(du -h "$xls" | cut -f1) xls, $cells cells"
"$bench" --repeat "$repeat" "$xls" "$xlsx"
[ $smoke -eq 1 ] && exit 0

py=/usr/bin/python3
[ -x "$py" ] || py=python3
# timed LABEL COMMAND...: wall, CPU and peak RSS of one run, and cells/s by wall time.
timed() {
  local label=$1
  shift
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" > /dev/null 2> "$work/err" ||
    { echo "$label: failed: $(tail -3 "$work/err")"; return 0; }
  read -r wall user sys rss < "$work/time"
  awk -v l="$label" -v w="$wall" -v u="$user" -v s="$sys" -v r="$rss" -v c="$cells" \
    'BEGIN { printf "| %s | %.2f | %.2f | %.2f | %.0f |\n", l, w, u + s, c / w / 1e6, r / 1024 }'
}
echo "| run | wall s | CPU s | M cells/s | peak RSS MB |"
echo "|---|---:|---:|---:|---:|"
for i in 1 2 3; do
  rm -rf "$work/out"
  timed "gwconv XLS -> 1C VT (run $i)" "$gwconv" '{}' "$xls" "$work/out"
done
for i in 1 2 3; do
  rm -rf "$work/out"
  timed "gwconv XLSX -> 1C VT (run $i)" "$gwconv" '{}' "$xlsx" "$work/out"
done
timed "ssconvert XLS -> CSV" ssconvert "$xls" "$work/ss.csv"
# pandas refuses Debian's xlrd 1.2 (it wants 2.0.1 or newer), so xlrd itself reads the file.
if "$py" -c 'import xlrd' 2> /dev/null; then
  timed "xlrd open_workbook -> CSV" "$py" "$here/xlrd_to_csv.py" "$xls" "$work/xlrd.csv"
else
  echo "xlrd: not installed (python3-xlrd)"
fi
if command -v soffice > /dev/null; then
  timed "LibreOffice headless XLS -> CSV" soffice --headless --convert-to csv --outdir "$work/lo" "$xls"
else
  echo "LibreOffice: not installed"
fi
