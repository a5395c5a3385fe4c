#!/usr/bin/env bash
# bench/api/bounded_work.sh [API_BIN]: what hostile-but-small requests cost the gateway (default
# build-asan/gateway/gridwell-api, or the binary given):
#  1. analysis of CSVs of one header row of N columns and one data row (10k, 20k, 40k columns, and
#     200k columns gzipped) through POST /api/v1/demo/analyze: wall time, peak RSS, status;
#  2. two 20k-column analyses plus 70 small ones at once against the default two analysis slots,
#     then GET / and POST /api/v1/validate: their latency and the small calls' statuses;
#  3. three conversions of a CSV whose header cell is 4 MB: converter.db size, the longest stored
#     logs.message and the longest log line.
set -euo pipefail
cd "$(dirname "$0")/../.."
api=$(realpath "${1:-build-asan/gateway/gridwell-api}")
[ -x "$api" ] || { echo "build $api first" >&2; exit 1; }
. bench/lib.sh
bench_workdir
python3 - "$work" <<'PY'
import gzip, sys
w = sys.argv[1]
for n in (10000, 20000, 40000, 200000):
    text = ",".join("c%d" % i for i in range(n)) + "\n" + ",".join("1" for _ in range(n)) + "\n"
    if n == 200000:
        open(f"{w}/wide{n}.csv.gz", "wb").write(gzip.compress(text.encode(), 9))
    else:
        open(f"{w}/wide{n}.csv", "w").write(text)
open(f"{w}/small.csv", "w").write("a,b\n1,2\n")
open(f"{w}/bighead.csv", "w").write("h" * (4 << 20) + ",amount\nAlpha,1\nBeta,2\n")
PY

start_api() {  # start_api DIR
  mkdir -p "$1"
  printf 'app:\n  analyze_rate_limit_per_min: 100000\n' > "$1/config.yaml"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  (cd "$1" && ASAN_OPTIONS=detect_leaks=0 SERVER_HOST=127.0.0.1 SERVER_PORT=$port SECURITY_RATE_LIMITER_ENABLED=false \
    exec "$api" >"$1/api.log" 2>&1) &
  pid=$!
  for _ in $(seq 150); do curl -s -o /dev/null "http://127.0.0.1:$port/ready" && return; sleep 0.2; done
  echo "gridwell-api did not start" >&2; exit 1
}
stop_api() { kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""; }

echo "== 1. wide analyses"
for f in wide10000.csv wide20000.csv wide40000.csv wide200000.csv.gz; do
  start_api "$work/a-$f"
  r=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -H "X-File-Name: $f" --data-binary "@$work/$f" \
      --max-time 900 "http://127.0.0.1:$port/api/v1/demo/analyze")
  echo "$f: status/seconds $r, $(grep VmHWM /proc/$pid/status | tr -s ' \t' ' ')"
  stop_api
done

echo "== 2. other routes while analyses wait"
start_api "$work/stall"
: > "$work/res"
for _ in 1 2; do curl -s -o /dev/null -w 'wide %{http_code} %{time_total}\n' -H "X-File-Name: w.csv" \
  --data-binary "@$work/wide20000.csv" --max-time 600 "http://127.0.0.1:$port/api/v1/analyze" >> "$work/res" & done
sleep 1
for _ in $(seq 70); do curl -s -o /dev/null -w 'small %{http_code} %{time_total}\n' -H "X-File-Name: s.csv" \
  --data-binary "@$work/small.csv" --max-time 600 "http://127.0.0.1:$port/api/v1/analyze" >> "$work/res" & done
sleep 1
curl -s -o /dev/null -w 'GET / %{http_code} in %{time_total}s\n' --max-time 600 "http://127.0.0.1:$port/"
curl -s -o /dev/null -w 'POST /api/v1/validate %{http_code} in %{time_total}s\n' -X POST \
  -H 'x-job-options: {"write":{"format":"json"}}' --max-time 600 "http://127.0.0.1:$port/api/v1/validate"
while [ "$(wc -l < "$work/res")" -lt 72 ]; do sleep 0.5; done
echo "wide: $(grep wide "$work/res" | awk '{print $2 " in " $3 "s"}' | tr '\n' ' ')"
echo "small: $(grep small "$work/res" | awk '{print $2}' | sort | uniq -c | tr -s ' \n' ' ')," \
     "slowest $(grep small "$work/res" | awk '{print $3}' | sort -n | tail -1)s"
stop_api

echo "== 3. stored report size"
start_api "$work/db"
for _ in 1 2 3; do
  curl -s -o /dev/null -H "X-File-Name: big.csv" -H 'x-job-options: {"write":{"format":"csv"}}' \
    --data-binary "@$work/bighead.csv" "http://127.0.0.1:$port/api/v1/convert"
done
sleep 1
echo "converter.db: $(du -cb "$work"/db/converter.db* | tail -1 | cut -f1) bytes," \
     "longest logs.message $(sqlite3 "$work/db/converter.db" 'select max(length(cast(message as blob))) from logs') bytes," \
     "longest log line $(awk '{ if (length($0) > m) m = length($0) } END { print m }' "$work/db/api.log")"
stop_api
