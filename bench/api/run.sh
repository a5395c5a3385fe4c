#!/usr/bin/env bash
# bench/api/run.sh [--smoke] [BUILD_DIR]: load on POST /api/v1/convert. Generates an XLSX of about
# 5 MB (one sheet of an accounting register), starts gridwell-api with the default conversion slots
# (app.max_parallel_jobs 2, 3 s queue wait) and the rate limiter off, and lets 50 clients post the
# file for 60 s: conversions/s, p50/p99 latency, share of 429, gateway RSS over time. Then checks that
# no work directory is left, and compares the time of one conversion through the gateway with gwconv
# on the same file. --smoke: a small file, 4 clients for 3 s.
set -euo pipefail
cd "$(dirname "$0")/../.."
smoke=0
if [ "${1:-}" = "--smoke" ]; then smoke=1; shift; fi
build=${1:-build}
api="$build/gateway/gridwell-api"
load="$build/bench/api/gw_convert_load"
gen="$build/bench/e2e_xlsx/e2e_xlsx_gen"
gwconv="$build/core/gwconv"
for b in "$api" "$load" "$gen" "$gwconv"; do [ -x "$b" ] || { echo "build $b first" >&2; exit 1; }; done

. bench/lib.sh
bench_workdir

if [ $smoke = 1 ]; then rows=2000; clients=4; secs=3; seq=2; else rows=${ROWS:-60000}; clients=${CLIENTS:-50}; secs=${SECONDS_RUN:-60}; seq=10; fi
"$gen" multi 1 "$rows" 10 "$work/bench.xlsx" >/dev/null
size=$(stat -c %s "$work/bench.xlsx")
options='{"write":{"format":"json"}}'

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/srv"
(cd "$work/srv" && SERVER_HOST=127.0.0.1 SERVER_PORT=$port SECURITY_RATE_LIMITER_ENABLED=false \
  APP_MAX_FILE_SIZE_MB=8 exec "$OLDPWD/$api" >"$work/api.log" 2>&1) &
pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/ready" >/dev/null && break; sleep 0.1; done

echo "file: $rows rows x 10 columns, $size bytes; $(nproc) CPUs"
"$load" --port "$port" --file "$work/bench.xlsx" --name bench.xlsx --options "$options" --sequential "$seq"
"$load" --port "$port" --file "$work/bench.xlsx" --name bench.xlsx --options "$options" \
  --clients "$clients" --seconds "$secs" --pid "$pid"

# Every work directory goes about app.cleanup_delay_ms (1 s) after its download.
sleep 2
left=$(find "$work/srv/temp" -mindepth 1 -maxdepth 1 | wc -l)
echo "work directories left after the run: $left"
[ "$left" -eq 0 ] || { ls -la "$work/srv/temp" >&2; exit 1; }

# The same conversion with gwconv (the core alone, no HTTP, no archive).
cfg='{"read":{"format":"xlsx"},"write":{"format":"json"}}'
times=()
for i in $(seq "$seq"); do
  rm -rf "$work/out" && mkdir -p "$work/out"
  t0=$(date +%s%N)
  "$gwconv" "$cfg" "$work/bench.xlsx" "$work/out" >/dev/null
  t1=$(date +%s%N)
  times+=($(( (t1 - t0) / 1000000 )))
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
echo "gwconv per conversion: median $(echo "$sorted" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}') ms, min $(echo "$sorted" | head -1) ms"

# The same file posted alone against gwconv in pairs (bench/api/one_file.sh runs it on a large
# workbook); the smoke run checks that the script works on the small one.
if [ $smoke = 1 ]; then bash bench/api/one_file.sh "$work/bench.xlsx" "$build" 1; fi
