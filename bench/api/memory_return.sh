#!/usr/bin/env bash
# bench/api/memory_return.sh [BUILD_DIR] [RUNS]: does gridwell-api give memory back after a conversion?
# Converts one generated 5 MB CSV (50,000 rows x 12 columns) RUNS times (default 20) through POST
# /api/v1/convert, one request at a time, and prints the process's resident size (VmRSS) before the
# first run, after the first and after the last, with the peak (VmHWM). Twice: with the allocator
# options the programs set at start-up, and with them turned back off by environment
# (MIMALLOC_PAGE_RESET=0, MIMALLOC_RESET_DELAY=100; the programs leave options given in the
# environment alone).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
runs=${2:-20}
api=$(realpath "$build/gateway/gridwell-api")
[ -x "$api" ] || { echo "build $api first" >&2; exit 1; }
. bench/lib.sh
bench_workdir
python3 - "$work/in.csv" <<'PY'
import sys
with open(sys.argv[1], 'w') as f:
    f.write(','.join('c%d' % i for i in range(12)) + '\n')
    for r in range(50000):
        f.write(','.join(['%d' % (r * 7 + i) if i % 3 else 'текст %d' % r for i in range(12)]) + '\n')
PY
rss() { awk -v k="$2:" '$1 == k { print int($2 / 1024) }' "/proc/$1/status"; }

measure() {
  local label=$1
  shift
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  mkdir -p "$work/srv"
  (cd "$work/srv" && exec env "$@" SERVER_HOST=127.0.0.1 SERVER_PORT=$port SECURITY_RATE_LIMITER_ENABLED=false \
     APP_MAX_FILE_SIZE_MB=64 APP_MAX_UNCOMPRESSED_SIZE_MB=256 "$api" >"$work/api.log" 2>&1) &
  pid=$!
  for _ in $(seq 1 150); do curl -sf "http://127.0.0.1:$port/ready" >/dev/null 2>&1 && break; sleep 0.2; done
  local before first last
  before=$(rss "$pid" VmRSS)
  for i in $(seq 1 "$runs"); do
    curl -sf -o /dev/null -H 'X-File-Name: in.csv' -H 'x-job-options: {"write":{"format":"json"}}' \
      --data-binary @"$work/in.csv" "http://127.0.0.1:$port/api/v1/convert"
    sleep 0.3
    [ "$i" -eq 1 ] && first=$(rss "$pid" VmRSS)
  done
  last=$(rss "$pid" VmRSS)
  echo "$label: VmRSS before $before MB, after run 1 $first MB, after run $runs $last MB; peak $(rss "$pid" VmHWM) MB"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
}

measure "page reset on (default)" GW_BENCH=1
measure "page reset off" MIMALLOC_PAGE_RESET=0 MIMALLOC_RESET_DELAY=100
