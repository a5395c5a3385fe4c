#!/usr/bin/env bash
# bench/api/one_file.sh FILE [BUILD_DIR] [RUNS]: one large workbook through POST /api/v1/convert
# (raw body, {"write":{"format":"json"}}, curl on loopback, the archive saved) against gwconv on the
# same file, in pairs: each round runs the gateway request and then gwconv. Prints every pair, the
# medians and their ratio. The gateway's temporary root and gwconv's output lie on the file system
# of $TMPDIR (default /tmp), and are removed after each run.
set -euo pipefail
cd "$(dirname "$0")/../.."
file=$(realpath "$1")
build=${2:-build}
runs=${3:-5}
api=$(realpath "${API_BIN:-$build/gateway/gridwell-api}")  # API_BIN: another build of the gateway
gwconv="$build/core/gwconv"
for b in "$api" "$gwconv"; do [ -x "$b" ] || { echo "build $b first" >&2; exit 1; }; done
size=$(stat -c %s "$file")
mb=$(( size / 1048576 + 16 ))

. bench/lib.sh
bench_workdir

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/srv"
(cd "$work/srv" && SERVER_HOST=127.0.0.1 SERVER_PORT=$port SECURITY_RATE_LIMITER_ENABLED=false APP_MAX_UNCOMPRESSED_SIZE_MB=4096 \
  APP_MAX_FILE_SIZE_MB=$mb exec "$api" >"$work/api.log" 2>&1) &
pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/ready" >/dev/null && break; sleep 0.1; done

cfg='{"read":{"format":"xlsx"},"write":{"format":"json"}}'
echo "file: $size bytes; $(nproc) CPUs; load $(cut -d' ' -f1-3 /proc/loadavg)"
gw=(); core=()
for i in $(seq "$runs"); do
  read -r code secs < <(curl -s -o "$work/result.zip" -w '%{http_code} %{time_total}\n' \
    -H 'X-File-Name: bench.xlsx' -H 'x-job-options: {"write":{"format":"json"}}' \
    -H 'Content-Type: application/octet-stream' --data-binary "@$file" "http://127.0.0.1:$port/api/v1/convert")
  [ "$code" = 200 ] || { echo "gateway answered $code" >&2; tail -5 "$work/api.log" >&2; exit 1; }
  zip_bytes=$(stat -c %s "$work/result.zip")
  rm -f "$work/result.zip"
  g=$(awk -v s="$secs" 'BEGIN {printf "%d", s * 1000}')
  rm -rf "$work/out" && mkdir -p "$work/out"
  t0=$(date +%s%N)
  "$gwconv" "$cfg" "$file" "$work/out" >/dev/null
  t1=$(date +%s%N)
  c=$(( (t1 - t0) / 1000000 ))
  rm -rf "$work/out"
  gw+=("$g"); core+=("$c")
  echo "run $i: gateway $g ms (result.zip $zip_bytes bytes), gwconv $c ms, ratio $(awk -v a="$g" -v b="$c" 'BEGIN {printf "%.2f", a / b}')"
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
mg=$(median "${gw[@]}"); mc=$(median "${core[@]}")
echo "median: gateway $mg ms, gwconv $mc ms, ratio $(awk -v a="$mg" -v b="$mc" 'BEGIN {printf "%.2f", a / b}')"
