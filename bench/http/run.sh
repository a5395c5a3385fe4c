#!/usr/bin/env bash
# bench/http/run.sh [BUILD_DIR] [SECONDS]: wrk against gridwell-api's GET /health (detailed: the
# database ping, the core ping and the free-space query) and GET /api/v1/stats on loopback, and
# against gw_http_hello (a bare Beast server) as the ceiling. Prints requests/s and p99 latency.
# The per-address rate limiter is switched off for the run; everything else is the default set-up.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
secs=${2:-10}
threads=${WRK_THREADS:-4}
conns=${WRK_CONNECTIONS:-64}
api="$build/gateway/gridwell-api"
hello="$build/bench/http/gw_http_hello"
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps.sh)" >&2; exit 1; }
[ -x "$api" ] && [ -x "$hello" ] || { echo "build $api and $hello first" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_up() { for _ in $(seq 100); do curl -sf "http://127.0.0.1:$1$2" >/dev/null && return 0; sleep 0.1; done; return 1; }

api_port=$(free_port)
(cd "$work" && SERVER_HOST=127.0.0.1 SERVER_PORT=$api_port SECURITY_RATE_LIMITER_ENABLED=false \
  exec "$OLDPWD/$api" >"$work/api.log" 2>&1) &
pids+=($!)
hello_port=$(free_port)
"$hello" "$hello_port" 4 &
pids+=($!)
wait_up "$api_port" /ready || { cat "$work/api.log"; exit 1; }
wait_up "$hello_port" / || exit 1

measure() {  # measure NAME URL
  local out rps p99
  out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "$2")
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
  local errs; errs=$(echo "$out" | grep -E "Non-2xx|Socket errors" || true)
  printf '%-28s %12s req/s   p99 %8s   %s\n' "$1" "$rps" "$p99" "$errs"
}

echo "wrk -t$threads -c$conns -d${secs}s on $(nproc) CPUs"
measure "gridwell-api GET /health" "http://127.0.0.1:$api_port/health"
measure "gridwell-api GET /api/v1/stats" "http://127.0.0.1:$api_port/api/v1/stats"
measure "gridwell-api GET /ready" "http://127.0.0.1:$api_port/ready"
measure "beast hello (ceiling)" "http://127.0.0.1:$hello_port/"
