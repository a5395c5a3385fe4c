#!/usr/bin/env bash
# The test command's check of the run command: runs scripts/run.sh as a user would (in a scratch
# working directory and on a free port, so nothing of the repository or of another service is
# touched), waits for /ready, sends the README's first curl example and reads its result.zip,
# then stops the service with SIGTERM and expects a clean exit.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d "${TMPDIR:-/tmp}/gw-run-check-XXXXXX")
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
pid=""
finish() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap finish EXIT
fail() {
  echo "run-check: $*" >&2
  echo "run-check: service output:" >&2
  tail -n 40 "$work/service.log" >&2 || true
  exit 1
}

# run.sh ends by exec'ing the service, so this process id becomes the service's own.
GW_RUN_DIR="$work" SERVER_PORT="$port" bash scripts/run.sh >"$work/service.log" 2>&1 &
pid=$!
ready=""
for _ in $(seq 1 600); do
  kill -0 "$pid" 2>/dev/null || fail "the run command ended before the service was ready"
  if curl -fsS -o /dev/null "http://127.0.0.1:$port/ready" 2>/dev/null; then ready=1; break; fi
  sleep 0.5
done
[ -n "$ready" ] || fail "no answer from /ready within 300 s"

printf 'sku,name,price\nA-1,Чай,12.50\nA-2,Кофе,7\n' >"$work/goods.csv"
(cd "$work" && curl -fsS -F file=@goods.csv -F 'x-job-options={"write":{"format":"json"}}' \
  -o result.zip "http://127.0.0.1:$port/api/v1/convert") || fail "the README's curl example failed"
python3 - "$work/result.zip" <<'PY' || fail "result.zip is not what the README describes"
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
names = z.namelist()
assert names[0] == "metadata.json", names
assert json.loads(z.read("metadata.json"))["status"] == "success", z.read("metadata.json")[:300]
rows = json.loads(z.read("data/sheet_0.json"))
assert "Кофе" in json.dumps(rows, ensure_ascii=False), rows
PY

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "the service exited with status $status after SIGTERM"
[ -f "$work/converter.db" ] && [ -d "$work/temp" ] || fail "the defaults' database or work folder is missing"
echo "run-check: the run command served the README example on port $port and stopped cleanly"
