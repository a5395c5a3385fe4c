#!/usr/bin/env bash
# bench/csv_peers/run.sh [--smoke] BUILD_DIR: gwconv against polars (npm nodejs-polars) and DuckDB (npm
# @duckdb/node-api) on the mixed CSV of bench/e2e (1,000,000 rows x 10 columns, ~144 MB; 20,000 rows with
# --smoke), every tool a fresh process timed by /usr/bin/time, all cores. Rounds of GW_ROUNDS (5 by
# default; 1 with --smoke) run the four conversions back to back, the order turning each round, so
# every tool sees the same machine load; the medians and the ratios peer / gwconv are printed.
# The peers are pinned in package.json + package-lock.json here and installed (lock-pinned) into
# GW_PEERS_DIR (default: this directory), never by the runtime install. GW_E2E_DIR keeps the CSV.
set -euo pipefail
cd "$(dirname "$0")/../.."

smoke=0
build=build
for a in "$@"; do
  case "$a" in
    --smoke) smoke=1 ;;
    *) build=$a ;;
  esac
done
rows=1000000 rounds=${GW_ROUNDS:-5}
[ "$smoke" = 1 ] && rows=20000 rounds=1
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
  cp "$here/package.json" "$here/package-lock.json" "$here/csv_to_json.mjs" "$peers/"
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
input="$work/e2e_${rows}.csv"
[ -s "$input" ] || "$gen" "$rows" "$input" > /dev/null
in_bytes=$(stat -c %s "$input")

# one TOOL: one conversion; appends "wall rss_kb" to $work/runs_TOOL.
one() {
  local tool=$1 out="$work/peer_out_$1"
  rm -rf "$out"
  mkdir -p "$out"
  local cmd
  case "$tool" in
    gwconv_vt) cmd=("$gwconv" '{}' "$input" "$out/data") ;;
    gwconv_json) cmd=("$gwconv" '{"write":{"format":"json"}}' "$input" "$out/data") ;;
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
    *) [ -s "$out/data/sheet_0.$([ "$tool" = gwconv_vt ] && echo 1c_VT || echo json)" ] ||
      { echo "csv_peers: $tool wrote nothing" >&2; exit 1; } ;;
  esac
  cat "$work/time_$tool" >> "$work/runs_$tool"
  rm -rf "$out"
}

tools=(gwconv_vt gwconv_json polars duckdb)
for t in "${tools[@]}"; do : > "$work/runs_$t"; done
echo "input: $rows rows, $in_bytes bytes ($(awk -v b="$in_bytes" 'BEGIN { printf "%.1f MB, %.1f MiB", b / 1e6, b / 1048576 }')); $rounds round(s); load $(cut -d' ' -f1-3 /proc/loadavg)"
for r in $(seq "$rounds"); do
  for k in 0 1 2 3; do one "${tools[$(((k + r) % 4))]}"; done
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
for ours in ("gwconv_vt", "gwconv_json"):
    print("%s: polars / ours %.2f, duckdb / ours %.2f (above 1: gwconv faster)"
          % (ours, med["polars"] / max(med[ours], 1e-3), med["duckdb"] / max(med[ours], 1e-3)))
PY
[ "$smoke" = 1 ] && echo "smoke checks passed"
exit 0
