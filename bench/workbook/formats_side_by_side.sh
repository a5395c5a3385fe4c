#!/usr/bin/env bash
# bench/workbook/formats_side_by_side.sh [BUILD_DIR]: one workbook in XLSX, XLSB and ODS (the workbook
# load benchmark's generated cells: numbers, shared texts, dates; GW_WB_ROWS rows x 20 columns, 50,000 by
# default = 1,000,000 cells), each read whole by every tool that reads the format, in a fresh process timed
# by /usr/bin/time (best wall time of GW_WB_REPEAT runs, 3 by default):
#   gwconv           the whole conversion to JSON (load, header, types, transform, write);
#   ssconvert        gnumeric's converter to CSV (XLSX, ODS; it has no XLSB reader);
#   LibreOffice      soffice --headless --convert-to csv (XLSX, XLSB, ODS);
#   pandas           read_excel with openpyxl (XLSX) or odfpy (ODS).
# The generated packages are repacked with Info-ZIP first (LibreOffice refuses the generator's ZIP64
# records), and every run's output is checked for all rows. Prints wall and CPU seconds, cells/s on wall
# time and peak RSS, then our reader alone on one core. Tools that are missing are passed over; a run
# longer than GW_WB_TIMEOUT seconds (900 by default) is stopped and shown as such; a tool that fails or
# loses rows stops the run.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
rows=${GW_WB_ROWS:-50000}
repeat=${GW_WB_REPEAT:-3}
limit=${GW_WB_TIMEOUT:-900}
cols=20
cells=$((rows * cols))
bench="$build/bench/workbook/workbook_load_bench"
gwconv="$build/core/gwconv"
for f in "$bench" "$gwconv"; do
  [ -x "$f" ] || { echo "formats_side_by_side: $f is not built (cmake --build $build)" >&2; exit 1; }
done
for t in /usr/bin/time zip unzip; do
  command -v "$t" > /dev/null || { echo "formats_side_by_side: $t is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
py=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
base="$work/gw_wb_bench_${rows}x${cols}"
"$bench" --rows "$rows" --cols "$cols" --dir "$work" --repeat 1 --format all > /dev/null
for fmt in xlsx xlsb ods; do
  rm -rf "$work/unpacked" && mkdir "$work/unpacked"
  (cd "$work/unpacked" && unzip -q "$base.$fmt" && rm "$base.$fmt" &&
    if [ "$fmt" = ods ]; then zip -q -X -0 "$base.$fmt" mimetype && zip -q -X -r "$base.$fmt" . -x mimetype;
    else zip -q -X -r "$base.$fmt" .; fi)
done
rm -rf "$work/unpacked"

check() {  # check FORMAT LABEL: the run's output holds every row
  local got
  case "$2" in
    gwconv*) got=$("$py" -c 'import json,sys; print(len(json.load(open(sys.argv[1]))))' "$work/out/sheet_0.json") ;;
    pandas*) got=$(tail -1 "$work/log") ;;
    *) got=$(cat "$work"/out/*.csv 2> /dev/null | wc -l) ;;
  esac
  [ "$got" = "$rows" ] || { echo "formats_side_by_side: $2 on $1 gave $got rows of $rows" >&2; tail -c 400 "$work/log" >&2; exit 1; }
}

run() {  # run LABEL FORMAT CMD...: best of $repeat runs
  local label=$1 fmt=$2
  shift 2
  local best="" line
  for _ in $(seq "$repeat"); do
    rm -rf "$work/out" && mkdir -p "$work/out"
    local rc=0
    /usr/bin/time -f '%e %U %S %M' -o "$work/time" timeout "$limit" "$@" > "$work/log" 2>&1 || rc=$?
    if [ "$rc" = 124 ]; then
      printf '| %-4s | %-22s | > %5s | stopped after %s s |\n' "$fmt" "$label" "$limit" "$limit"
      return 0
    fi
    if [ "$rc" != 0 ]; then
      echo "formats_side_by_side: $label failed on $fmt:" >&2
      tail -c 400 "$work/log" >&2
      exit 1
    fi
    check "$fmt" "$label"
    line=$(cat "$work/time")
    if [ -z "$best" ] || awk -v a="${line%% *}" -v b="${best%% *}" 'BEGIN { exit !(a < b) }'; then best=$line; fi
  done
  read -r wall user sys rss <<< "$best"
  awk -v l="$label" -v f="$fmt" -v w="$wall" -v u="$user" -v s="$sys" -v r="$rss" -v c="$cells" \
    'BEGIN { printf "| %-4s | %-22s | %7.2f | %7.2f | %9.2f | %11d |\n", f, l, w, u + s, c / w / 1e6, r / 1024 }'
}

have() { command -v "$1" > /dev/null; }
echo "workbook: $rows rows x $cols columns = $cells cells"
echo "| fmt  | tool                   | wall s  | CPU s   | M cells/s | peak RSS MB |"
echo "|------|------------------------|---------|---------|-----------|-------------|"
for fmt in xlsx xlsb ods; do
  book="$base.$fmt"
  run "gwconv -> JSON" "$fmt" "$gwconv" '{"write":{"format":"json"}}' "$book" "$work/out"
  if have ssconvert && [ "$fmt" != xlsb ]; then
    run "ssconvert -> CSV" "$fmt" ssconvert "$book" "$work/out/book.csv"
  fi
  if have soffice; then
    run "LibreOffice -> CSV" "$fmt" env HOME="$work/lo" soffice --headless --norestore --convert-to csv --outdir "$work/out" "$book"
  fi
  case "$fmt" in
    xlsx) engine=openpyxl; module=openpyxl ;;
    ods) engine=odf; module=odf ;;
    *) engine="" ;;
  esac
  if [ -n "$engine" ] && "$py" -c "import pandas, $module" 2> /dev/null; then
    run "pandas ($engine)" "$fmt" "$py" -c "import pandas, sys; print(len(pandas.read_excel(sys.argv[1], engine='$engine', header=None)))" "$book"
  fi
done
echo
echo "our reader alone (workbook_load_bench on the same files, one core: cells = open + cell store, load = the engine's whole load):"
"$bench" --rows "$rows" --cols "$cols" --dir "$work" --repeat 3 --format all | grep -E "^(workbook|cells|load)"
