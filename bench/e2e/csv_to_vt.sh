#!/usr/bin/env bash
# bench/e2e/csv_to_vt.sh [--smoke] [BUILD_DIR]: the single-table road end to end. Generates a mixed
# accounting CSV (1,000,000 rows x 10 columns, ~144 MB; 20,000 rows with --smoke) and converts it, each
# run a fresh process timed by /usr/bin/time:
#   gwconv to 1C value table (default configuration), gwconv to JSON, gwconv to 1C value table with the
#   transformer configured (bench/e2e/transform.json: number cleaning, dates, renames, a type mapping,
#   a filter, truncation), and pandas read_csv + to_json on the same file.
# Prints wall time, MB/s of input and of output, peak RSS, and gwconv's stage timings from its run
# report (read, transform, write). Fails when a conversion fails or its output is missing or wrong.
# GW_E2E_DIR keeps the generated file (and outputs) in that directory instead of a temporary one.
set -euo pipefail
cd "$(dirname "$0")/../.."

. bench/lib.sh
bench_args "$@"
rows=1000000
[ "$smoke" = 1 ] && rows=20000

gwconv="$build/core/gwconv"
gen="$build/bench/e2e/e2e_csv_gen"
here=bench/e2e
for f in "$gwconv" "$gen"; do
  [ -x "$f" ] || { echo "csv_to_vt: $f is not built (cmake --build $build)" >&2; exit 1; }
done
# Debian's interpreter: python3-pandas is installed for it, whatever python3 comes first on PATH.
py=/usr/bin/python3
[ -x "$py" ] || py=python3
[ -x /usr/bin/time ] || { echo "csv_to_vt: /usr/bin/time is missing (Debian package time)" >&2; exit 1; }

if [ -n "${GW_E2E_DIR:-}" ]; then
  work=$GW_E2E_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
input="$work/e2e_${rows}.csv"
if [ ! -s "$input" ]; then
  "$gen" "$rows" "$input"
fi
in_bytes=$(stat -c %s "$input")
echo "input: $rows rows x 10 columns, $((in_bytes / 1000000)) MB ($input)"
printf '%-30s %8s %9s %9s %9s\n' "run" "wall s" "in MB/s" "out MB/s" "RSS MB"

# row LABEL OUTPUT_FILE TIME_FILE: one line of the table from /usr/bin/time's "%e %M".
row() {
  local wall rss out_bytes
  read -r wall rss < "$3"
  out_bytes=$(stat -c %s "$2")
  "$py" -c 'import sys
w=max(float(sys.argv[2]),1e-3); i=int(sys.argv[3]); o=int(sys.argv[4]); r=int(sys.argv[5])
print("%-30s %8.2f %9.0f %9.0f %9.0f" % (sys.argv[1], w, i/1e6/w, o/1e6/w, r/1024))' \
    "$1" "$wall" "$in_bytes" "$out_bytes" "$rss"
}

# convert LABEL CONFIG OUTPUT_NAME [report_stages args]: one gwconv run.
convert() {
  local label=$1 config=$2 name=$3
  shift 3
  local out="$work/out_$label"
  rm -rf "$out"
  if ! /usr/bin/time -f '%e %M' -o "$work/time_$label" "$gwconv" "$config" "$input" "$out/data" \
      > "$work/report_$label.json"; then
    echo "csv_to_vt: gwconv ($label) failed:" >&2
    head -c 4000 "$work/report_$label.json" >&2
    exit 1
  fi
  [ -s "$out/data/$name" ] || { echo "csv_to_vt: gwconv ($label) wrote no $name" >&2; exit 1; }
  row "gwconv $label" "$out/data/$name" "$work/time_$label"
  "$py" "$here/report_stages.py" "$work/report_$label.json" "$@" > "$work/stages_$label.json"
}

convert vt '{}' sheet_0.1c_VT --expect-rows "$rows"
convert json '{"write":{"format":"json"}}' sheet_0.json --expect-rows "$rows"
convert vt+transform "@$here/transform.json" sheet_0.1c_VT

if ! "$py" -c 'import pandas' 2>/dev/null; then
  echo "csv_to_vt: pandas is missing (python3-pandas, scripts/install-deps.sh)" >&2
  exit 1
fi
/usr/bin/time -f '%e %M' -o "$work/time_pandas" "$py" "$here/pandas_csv_to_json.py" "$input" \
  "$work/pandas.json" > "$work/pandas_times.json"
row "pandas read_csv + to_json" "$work/pandas.json" "$work/time_pandas"

echo
echo "gwconv stages (ms, from the run report):"
for label in vt json vt+transform; do
  "$py" - "$label" "$work/stages_$label.json" <<'EOF'
import json, sys
s = json.load(open(sys.argv[2], encoding="utf-8"))
tf = s["transform_ms"] or 0.0
line = "  %-14s read %7.0f  transform %6.0f  write %7.0f" % (sys.argv[1], s["read_ms"], tf, s["write_ms"])
if s["read_ms"]:
    line += "   transform/read %3.0f%%" % (100.0 * tf / s["read_ms"])
print(line)
if sys.argv[1] == "vt+transform":
    parts = {k[len("Transform:"):]: v for k, v in s["stages"].items()
             if k.startswith("Transform:") and k != "Transform:Total" and v >= 0.5}
    print("    " + ", ".join("%s %.0f" % kv for kv in parts.items()))
EOF
done
"$py" - "$work/pandas_times.json" <<'EOF'
import json, sys
p = json.load(open(sys.argv[1]))
print("  %-14s read %7.0f  transform %6s  write %7.0f" % ("pandas", p["read_s"] * 1000, "-", p["write_s"] * 1000))
EOF

if [ "$smoke" = 1 ]; then
  # The outputs must hold every row: the JSON arrays parse and have one record per CSV row.
  "$py" - "$rows" "$work/out_json/data/sheet_0.json" "$work/pandas.json" <<'EOF'
import json, sys
rows = int(sys.argv[1])
for path in sys.argv[2:]:
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    if not isinstance(data, list) or len(data) != rows:
        sys.exit("%s: expected %d records, found %s" % (path, rows, len(data) if isinstance(data, list) else "no array"))
EOF
  head -c 5 "$work/out_vt/data/sheet_0.1c_VT" | grep -q '^{"#",' || { echo "csv_to_vt: the value table does not start with {\"#\"," >&2; exit 1; }
  echo "smoke checks passed"
fi
