#!/usr/bin/env bash
# bench/csv_peers/run.sh [--smoke] BUILD_DIR: gwconv against polars (npm nodejs-polars) and DuckDB (npm
# @duckdb/node-api) on three shapes of CSV from bench/e2e's generator: mixed (1,000,000 rows x 10
# columns, ~144 MB), numeric (3,600,000 x 6, ~147 MB) and text-heavy (1,000,000 x 4 with quoted fields
# and line feeds inside quotes, ~160 MB); a fiftieth of the rows with --smoke. Every tool is a fresh
# process timed by /usr/bin/time, all cores. Per shape, rounds of GW_ROUNDS (5 by default; 1 with
# --smoke) run the four conversions back to back, the order turning each round, so every tool sees the
# same machine load; the medians and the ratios peer / gwconv are printed. GW_SHAPES picks shapes; the
# shape `parquet` (not run unless asked for) is a Parquet file written by DuckDB (make_parquet.mjs:
# 6,000,000 rows x 8 columns, four of them text, ~496 MB snappy, 1.26 GB as JSON).
# GW_BASELINE=OTHER_BUILD_DIR adds that build's gwconv (base_vt, base_json) to every round, for a
# before/after with the peers in the same run; the run then fails unless both builds wrote the same
# bytes on every shape.
# The peers are pinned in package.json + package-lock.json here and installed (lock-pinned) into
# GW_PEERS_DIR (default: this directory), never by the runtime install. GW_E2E_DIR keeps the CSV.
set -euo pipefail
cd "$(dirname "$0")/../.."

. bench/lib.sh
bench_args "$@"
rounds=${GW_ROUNDS:-5}
[ "$smoke" = 1 ] && rounds=1
gwconv="$build/core/gwconv"
gen="$build/bench/e2e/e2e_csv_gen"
for f in "$gwconv" "$gen"; do
  [ -x "$f" ] || { echo "csv_peers: $f is not built" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "csv_peers: /usr/bin/time is missing (Debian package time)" >&2; exit 1; }
command -v node > /dev/null || { echo "csv_peers: node is missing" >&2; exit 1; }

here=$PWD/bench/csv_peers
peers=${GW_PEERS_DIR:-$here}
mkdir -p "$peers"
if [ "$peers" != "$here" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$here/csv_to_json.mjs" "$here/make_parquet.mjs" "$peers/"
fi
if [ ! -d "$peers/node_modules/nodejs-polars-linux-x64-gnu" ] || [ ! -d "$peers/node_modules/@duckdb/node-api" ] ||
    [ "$peers/package-lock.json" -nt "$peers/node_modules" ]; then
  # `npm ci` refuses this lock: it misses polars' binaries for other platforms, which the registry
  # mirror does not serve. `npm install --no-save` installs exactly what the lock pins, integrity-checked.
  (cd "$peers" && npm install --no-save --no-audit --no-fund --loglevel=error > /dev/null)
fi

if [ -n "${GW_E2E_DIR:-}" ]; then
  work=$GW_E2E_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

# one TOOL: one conversion; appends "wall rss_kb" to $work/runs_TOOL.
one() {
  local tool=$1 out="$work/peer_out_$1"
  rm -rf "$out"
  mkdir -p "$out"
  local cmd
  case "$tool" in
    gwconv_vt) cmd=("$gwconv" '{}' "$input" "$out/data") ;;
    gwconv_json) cmd=("$gwconv" '{"write":{"format":"json"}}' "$input" "$out/data") ;;
    base_vt) cmd=("$GW_BASELINE/core/gwconv" '{}' "$input" "$out/data") ;;
    base_json) cmd=("$GW_BASELINE/core/gwconv" '{"write":{"format":"json"}}' "$input" "$out/data") ;;
    polars | duckdb) cmd=(node "$peers/csv_to_json.mjs" "$tool" "$input" "$out/out.json") ;;
  esac
  if ! /usr/bin/time -f '%e %M' -o "$work/time_$tool" "${cmd[@]}" > "$work/log_$tool" 2>&1; then
    echo "csv_peers: $tool failed:" >&2
    head -c 2000 "$work/log_$tool" >&2
    exit 1
  fi
  case "$tool" in
    polars | duckdb) grep -qx "$rows rows" "$work/log_$tool" ||
      { echo "csv_peers: $tool read $(cat "$work/log_$tool"), expected $rows rows" >&2; exit 1; } ;;
    *) local written
      written="$out/data/sheet_0.$(case "$tool" in *_vt) echo 1c_VT ;; *) echo json ;; esac)"
      [ -s "$written" ] || { echo "csv_peers: $tool wrote nothing" >&2; exit 1; }
      sha256sum < "$written" | cut -c1-16 > "$work/digest_$tool" ;;
  esac
  cat "$work/time_$tool" >> "$work/runs_$tool"
  rm -rf "$out"
}

tools=(gwconv_vt gwconv_json polars duckdb)
if [ -n "${GW_BASELINE:-}" ]; then
  [ -x "$GW_BASELINE/core/gwconv" ] || { echo "csv_peers: $GW_BASELINE/core/gwconv is not built" >&2; exit 1; }
  tools+=(base_vt base_json)
fi
for shape in ${GW_SHAPES:-mixed numeric text}; do
case "$shape" in
  mixed) rows=1000000 ;;
  numeric) rows=3600000 ;;
  text) rows=1000000 ;;
  parquet) rows=6000000 ;;
  *) echo "csv_peers: unknown shape $shape" >&2; exit 2 ;;
esac
[ "$smoke" = 1 ] && rows=$((rows / 50))
if [ "$shape" = parquet ]; then
  input="$work/${shape}_${rows}.parquet"
  [ -s "$input" ] || node "$peers/make_parquet.mjs" "$rows" "$input"
else
  input="$work/${shape}_${rows}.csv"
  [ -s "$input" ] || "$gen" "$rows" "$input" "$shape" > /dev/null
fi
in_bytes=$(stat -c %s "$input")
for t in "${tools[@]}"; do : > "$work/runs_$t"; done
echo "== $shape: $rows rows, $in_bytes bytes ($(awk -v b="$in_bytes" 'BEGIN { printf "%.1f MB, %.1f MiB", b / 1e6, b / 1048576 }')); $rounds round(s); load $(cut -d' ' -f1-3 /proc/loadavg)"
for r in $(seq "$rounds"); do
  for k in $(seq 0 $((${#tools[@]} - 1))); do one "${tools[$(((k + r) % ${#tools[@]}))]}"; done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$work" "$in_bytes" "${tools[@]}" <<'PY'
import statistics, sys
work, in_bytes, tools = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
med = {}
print("%-12s %8s %9s %10s %9s" % ("tool", "wall s", "in MB/s", "RSS MiB", "RSS/in"))
for t in tools:
    runs = [tuple(map(float, l.split())) for l in open("%s/runs_%s" % (work, t)) if l.strip()]
    wall = statistics.median(r[0] for r in runs)
    rss = statistics.median(r[1] for r in runs) * 1024
    med[t] = wall
    print("%-12s %8.2f %9.0f %10.0f %9.2f" % (t, wall, in_bytes / 1e6 / max(wall, 1e-3), rss / 1048576, rss / in_bytes))
for ours in [t for t in ("gwconv_vt", "gwconv_json", "base_vt", "base_json") if t in med]:
    print("%s: polars / ours %.2f, duckdb / ours %.2f (above 1: gwconv faster)"
          % (ours, med["polars"] / max(med[ours], 1e-3), med["duckdb"] / max(med[ours], 1e-3)))
PY
if [ -n "${GW_BASELINE:-}" ]; then
  for f in vt json; do
    cmp -s "$work/digest_gwconv_$f" "$work/digest_base_$f" ||
      { echo "csv_peers: $shape -> $f: this build and $GW_BASELINE wrote different bytes" >&2; exit 1; }
  done
  echo "$shape: both builds wrote the same bytes (1C VT and JSON)"
fi
# The generated input is large: keep it only when the caller asked to (GW_E2E_DIR).
[ -n "${GW_E2E_DIR:-}" ] || rm -f "$input"
done
[ "$smoke" = 1 ] && echo "smoke checks passed"
exit 0
