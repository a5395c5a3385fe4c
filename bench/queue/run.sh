#!/usr/bin/env bash
# bench/queue/run.sh [--smoke] [BUILD_DIR]: conversions through the job queue. A private Redis
# (scripts/start-services.sh), gridwell-api handing its conversions to gridwell-core workers on the
# same machine (one task each): jobs per second for 1, 2 and 4 workers on a batch of asynchronous
# jobs (a CSV of 20,000 rows to JSON, submitted at once, followed to completion over
# /api/v1/status), then the time of one small synchronous conversion through the queue against the
# same gateway converting in process. --smoke: 4 jobs, 1 and 2 workers, 3 rounds.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib.sh
bench_args "$@"
api="$build/gateway/gridwell-api"
core="$build/worker/gridwell-core"
for b in "$api" "$core"; do [ -x "$b" ] || { echo "build $b first" >&2; exit 1; }; done
root=$(pwd)

work=$(mktemp -d)
pids=()
stop_all() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  stop_all
  bash scripts/start-services.sh stop redis --dir "$work/redis" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

if [ $smoke = 1 ]; then jobs=4; counts="1 2"; rounds=3; else jobs=${JOBS:-40}; counts="1 2 4"; rounds=${ROUNDS:-20}; fi
python3 -c "
import sys
with open('$work/batch.csv', 'w') as f:
    f.write('id,name,amount,date\n')
    for i in range(20000): f.write(f'{i},name{i},{i*1.5},2024-01-{i%28+1:02d}\n')
with open('$work/small.csv', 'w') as f:
    f.write('code,name,amount\n007,Alpha,10.5\n042,Beta,20\n')
"
redis_port=$(free_port)
url=$(bash scripts/start-services.sh start redis --dir "$work/redis" --port "$redis_port" | sed -n 's/^REDIS_URL=//p')
mkdir -p "$work/srv/temp"

start_api() {  # start_api PORT [ENV...]
  local port=$1; shift
  (cd "$work/srv" && exec env SERVER_HOST=127.0.0.1 SERVER_PORT="$port" SECURITY_RATE_LIMITER_ENABLED=false \
     APP_TEMP_DIR="$work/srv/temp" APP_WORKER_WATCH_INTERVAL_SEC=1 "$@" "$root/$api" >>"$work/api.log" 2>&1) &
  pids+=($!)
  for _ in $(seq 150); do curl -sf "http://127.0.0.1:$port/ready" >/dev/null && return 0; sleep 0.1; done
  echo "gridwell-api did not start" >&2; tail -20 "$work/api.log" >&2; exit 1
}

health_ports=()
start_worker() {  # start_worker N
  local d="$work/w$1" hp
  hp=$(free_port)
  health_ports+=("$hp")
  mkdir -p "$d"
  cat >"$d/service.toml" <<TOML
[transport]
type = "redis"
[transport.redis]
host = "127.0.0.1"
port = $redis_port
[health]
host = "127.0.0.1"
port = $hp
[performance]
max_concurrent_files = 1
heartbeat_interval_secs = 1
[queues]
blpop_timeout = 1
[storage]
allowed_dirs = ["$work/srv/temp"]
TOML
  (cd "$d" && exec "$root/$core" --config service.toml >"$d/log" 2>&1) &
  pids+=($!)
}

wait_worker() {  # wait_worker PORT: every worker started is connected and the gateway sees one
  for hp in "${health_ports[@]}"; do
    for _ in $(seq 150); do curl -sf "http://127.0.0.1:$hp/health" >/dev/null && break; sleep 0.1; done
  done
  for _ in $(seq 150); do
    curl -sf "http://127.0.0.1:$1/health" | grep -q '"state":"ok"' && return 0
    sleep 0.2
  done
  echo "the gateway did not see a worker" >&2; exit 1
}

echo "$(nproc) CPUs; build $build; batch: $jobs jobs of a 20,000-row CSV to JSON"
for n in $counts; do
  port=$(free_port)
  # The whole batch is accepted at once: no refusal for an estimated backlog.
  start_api "$port" REDIS_URL="$url" REDIS_OVERLOAD_CHECK_ENABLED=false APP_MAX_PARALLEL_JOBS=8
  for i in $(seq "$n"); do start_worker "$i"; done
  wait_worker "$port"
  printf '%s worker(s): ' "$n"
  python3 bench/queue/drive.py throughput "$port" "$work/batch.csv" "$jobs"
  stop_all
  health_ports=()
  redis-cli -p "$redis_port" FLUSHALL >/dev/null
done

port=$(free_port)
start_api "$port" REDIS_URL="$url"
start_worker 1
wait_worker "$port"
printf 'small file, sync through the queue (1 worker): '
python3 bench/queue/drive.py latency "$port" "$work/small.csv" "$rounds"
stop_all
port=$(free_port)
start_api "$port"
printf 'small file, in process: '
python3 bench/queue/drive.py latency "$port" "$work/small.csv" "$rounds"
