#!/usr/bin/env bash
# Starts (or stops) throw-away test servers on loopback, on non-default ports, in a private
# directory, without systemd. Prints the connection settings as KEY=VALUE lines on success and
# exits non-zero with a message when a server cannot start (tests then fail, never skip).
#
#   start-services.sh start postgres --dir DIR --port P [--password PW]
#   start-services.sh start redis    --dir DIR --port P [--persist]   (--persist: append-only file,
#                                                                        kept across restarts)
#   start-services.sh start rabbitmq --dir DIR --port P [--dist-port D]
#   start-services.sh stop  postgres|redis|rabbitmq --dir DIR
set -euo pipefail

action=${1:-}; service=${2:-}; shift 2 || true
dir=""; port=""; password="gwtest"; dist_port=""; persist=no
while [ $# -gt 0 ]; do
  case "$1" in
    --dir) dir=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    --password) password=$2; shift 2 ;;
    --dist-port) dist_port=$2; shift 2 ;;
    --persist) persist=yes; shift ;;
    *) echo "start-services: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ -z "$action" ] || [ -z "$service" ] || [ -z "$dir" ]; then
  echo "usage: start-services.sh start|stop postgres|redis|rabbitmq --dir DIR [--port P]" >&2
  exit 2
fi
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

wait_port() {  # wait_port PORT SECONDS
  local p=$1 t=$2 i=0
  while [ $i -lt $((t * 10)) ]; do
    if (exec 3<>/dev/tcp/127.0.0.1/"$p") 2>/dev/null; then return 0; fi
    sleep 0.1; i=$((i + 1))
  done
  return 1
}

# A port another server already holds would make wait_port succeed for the wrong server: a start
# on a busy port fails at once (the caller may try another port).
refuse_busy_port() {  # refuse_busy_port PORT WHAT
  if (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null; then
    echo "start-services: $2: port $1 is already in use" >&2; exit 1
  fi
}

# PostgreSQL refuses to run as root: run its tools as the postgres user then.
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

pg_bin() {
  local b
  b=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
  [ -n "$b" ] || { echo "start-services: PostgreSQL binaries not found (install postgresql)" >&2; exit 1; }
  echo "$b"
}

start_postgres() {
  [ -n "$port" ] || { echo "start-services: --port is required" >&2; exit 2; }
  local bin; bin=$(pg_bin)
  local data="$dir/data" sock="$dir/sock" pwfile="$dir/pwfile"
  mkdir -p "$sock"
  printf '%s\n' "$password" > "$pwfile"
  if [ "$(id -u)" -eq 0 ]; then
    chown -R postgres: "$dir"
    if ! runuser -u postgres -- test -r "$pwfile"; then
      echo "start-services: the postgres user cannot reach $dir (a parent directory is not searchable)" >&2; exit 1
    fi
  fi
  chmod 700 "$dir"
  if [ ! -f "$data/PG_VERSION" ]; then
    if ! as_pg "$bin/initdb" -D "$data" -U postgres -E UTF8 --no-sync --auth-local=trust \
         --auth-host=scram-sha-256 --pwfile="$pwfile" >"$dir/initdb.log" 2>&1; then
      echo "start-services: initdb failed:" >&2; cat "$dir/initdb.log" >&2; exit 1
    fi
  fi
  if ! as_pg "$bin/pg_ctl" -D "$data" -l "$dir/server.log" -w -t 30 \
       -o "-p $port -k $sock -c listen_addresses=127.0.0.1 -c fsync=off" start >"$dir/pg_ctl.log" 2>&1; then
    echo "start-services: PostgreSQL did not start:" >&2; cat "$dir/pg_ctl.log" "$dir/server.log" >&2 2>/dev/null; exit 1
  fi
  echo "DATABASE_URL=postgres://postgres:$password@127.0.0.1:$port/postgres?sslmode=disable"
}

stop_postgres() {
  local bin; bin=$(pg_bin)
  [ -f "$dir/data/PG_VERSION" ] || exit 0
  as_pg "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
}

start_redis() {
  [ -n "$port" ] || { echo "start-services: --port is required" >&2; exit 2; }
  command -v redis-server >/dev/null || { echo "start-services: redis-server not installed" >&2; exit 1; }
  refuse_busy_port "$port" Redis
  redis-server --port "$port" --bind 127.0.0.1 --daemonize yes --save '' --appendonly "$persist" --appendfsync always \
    --dir "$dir" --pidfile "$dir/redis.pid" --logfile "$dir/redis.log"
  wait_port "$port" 15 || { echo "start-services: Redis did not start:" >&2; cat "$dir/redis.log" >&2; exit 1; }
  # The server answering must be this one (its working directory is ours), not one that took the
  # port in the meantime.
  local served; served=$(redis-cli -p "$port" CONFIG GET dir 2>/dev/null | tail -1)
  if [ "$served" != "$dir" ]; then
    echo "start-services: Redis did not start (port $port answered by another server):" >&2
    cat "$dir/redis.log" >&2; exit 1
  fi
  echo "REDIS_URL=redis://127.0.0.1:$port/0"
}

stop_redis() {
  [ -f "$dir/redis.pid" ] && kill "$(cat "$dir/redis.pid")" 2>/dev/null || true
}

start_rabbitmq() {
  [ -n "$port" ] || { echo "start-services: --port is required" >&2; exit 2; }
  [ -x /usr/lib/rabbitmq/bin/rabbitmq-server ] || { echo "start-services: rabbitmq-server not installed" >&2; exit 1; }
  local epmd=${dist_port:-$((port + 1))} node="gwtest$port@localhost"
  export HOME="$dir" RABBITMQ_NODENAME="$node" RABBITMQ_NODE_PORT="$port" RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
  export RABBITMQ_MNESIA_BASE="$dir/mnesia" RABBITMQ_LOG_BASE="$dir/log" ERL_EPMD_PORT="$epmd"
  export RABBITMQ_DIST_PORT=$((port + 20000 > 65000 ? port - 20000 : port + 20000))
  refuse_busy_port "$port" RabbitMQ
  mkdir -p "$dir/mnesia" "$dir/log"
  nohup /usr/lib/rabbitmq/bin/rabbitmq-server >"$dir/rabbitmq.out" 2>&1 &
  echo $! > "$dir/rabbitmq.pid"
  # The port may open for another node that took it in the meantime: only our node's own answer
  # counts.
  if ! wait_port "$port" 60 ||
     ! /usr/lib/rabbitmq/bin/rabbitmqctl -n "$node" await_startup --timeout 60 >/dev/null 2>&1; then
    echo "start-services: RabbitMQ did not start:" >&2; tail -50 "$dir/rabbitmq.out" >&2
    # A node that is still booting (or hung) must not outlive the failed start, nor its port mapper.
    local pid; pid=$(cat "$dir/rabbitmq.pid")
    for child in $(pgrep -P "$pid" 2>/dev/null); do kill "$child" 2>/dev/null || true; done
    kill "$pid" 2>/dev/null || true
    epmd -kill >/dev/null 2>&1 || true
    exit 1
  fi
  echo "$node" > "$dir/rabbitmq.node"; echo "$epmd" > "$dir/rabbitmq.epmd"
  echo "RABBITMQ_URL=amqp://guest:guest@127.0.0.1:$port/"
}

stop_rabbitmq() {
  [ -f "$dir/rabbitmq.node" ] || exit 0
  export HOME="$dir" ERL_EPMD_PORT="$(cat "$dir/rabbitmq.epmd")"
  /usr/lib/rabbitmq/bin/rabbitmqctl -n "$(cat "$dir/rabbitmq.node")" stop >/dev/null 2>&1 || true
  epmd -kill >/dev/null 2>&1 || true
}

case "$action/$service" in
  start/postgres) start_postgres ;;
  stop/postgres) stop_postgres ;;
  start/redis) start_redis ;;
  stop/redis) stop_redis ;;
  start/rabbitmq) start_rabbitmq ;;
  stop/rabbitmq) stop_rabbitmq ;;
  *) echo "start-services: unknown action or service: $action $service" >&2; exit 2 ;;
esac
