#!/usr/bin/env bash
# allocation_failure.sh BUILD_DIR: running out of memory fails one conversion, not the process. Needs a
# tree built without sanitizers (the programs then run on mimalloc with our throwing operator new).
# gwconv and gridwell-api run under an address-space limit far below what a 500-byte ODS asks for (a
# cell of a million spaces repeated over 4,000 columns), with a work budget above that limit, so the
# allocation fails before the budget is spent, deep inside the workbook reader. Both must answer with
# an error report; the service must answer /health afterwards and convert a small file.
set -euo pipefail
build=$(cd "${1:?usage: allocation_failure.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
api_pid=
cleanup() {
  [ -n "$api_pid" ] && kill "$api_pid" 2>/dev/null && wait "$api_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "allocation_failure: $*" >&2; exit 1; }

python3 - "$work/spaces.ods" <<'PY'
import sys, zipfile
content = ('<?xml version="1.0" encoding="UTF-8"?><office:document-content '
           'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
           'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
           'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2">'
           '<office:body><office:spreadsheet><table:table table:name="S"><table:table-row>'
           '<table:table-cell table:number-columns-repeated="4000" office:value-type="string">'
           '<text:p>a<text:s text:c="1000000"/></text:p></table:table-cell></table:table-row></table:table>'
           '</office:spreadsheet></office:body></office:document-content>')
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr(zipfile.ZipInfo('mimetype'), 'application/vnd.oasis.opendocument.spreadsheet')
    z.writestr('content.xml', content)
PY
printf 'name,amount\nAlpha,1\nBeta,2\n' >"$work/small.csv"
# The budget is larger than the address space: memory runs out first.
printf '[limits]\nwork_budget_min_mb = 8192\nwork_budget_max_mb = 8192\n' >"$work/core.toml"

# 1. gwconv: an error report naming the allocation failure, exit status 1 (not a signal).
set +e
(cd "$work" && ulimit -v 1200000 && exec "$build/core/gwconv" '{"write":{"format":"csv"}}' spaces.ods out) \
  >"$work/gwconv.json" 2>"$work/gwconv.err"
rc=$?
set -e
[ "$rc" -eq 1 ] || { cat "$work/gwconv.err" >&2; fail "gwconv ended with status $rc, not an error report"; }
grep -q '"status":"error"' "$work/gwconv.json" || fail "gwconv's answer is not an error report"
grep -q 'bad_alloc' "$work/gwconv.json" || fail "gwconv's report does not name the allocation failure"
echo "allocation_failure: gwconv answered an error report under the limit"

# 2. gridwell-api under the same kind of limit: the failed conversion answers an error, the process
#    stays up, serves /health and converts the next file.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$work" && ulimit -v 2500000 && SERVER_HOST=127.0.0.1 SERVER_PORT=$port SECURITY_RATE_LIMITER_ENABLED=false \
   exec "$build/gateway/gridwell-api") >"$work/api.log" 2>&1 &
api_pid=$!
for _ in $(seq 1 150); do
  curl -sf "http://127.0.0.1:$port/ready" >/dev/null 2>&1 && break
  kill -0 "$api_pid" 2>/dev/null || { tail -n 20 "$work/api.log" >&2; fail "gridwell-api did not start"; }
  sleep 0.2
done
code=$(curl -s -o "$work/answer" -w '%{http_code}' -H 'X-File-Name: spaces.ods' -H 'x-job-options: {"write":{"format":"csv"}}' --data-binary @"$work/spaces.ods" \
  "http://127.0.0.1:$port/api/v1/convert")
kill -0 "$api_pid" 2>/dev/null || { tail -n 20 "$work/api.log" >&2; fail "gridwell-api ended during the conversion"; }
[ "$code" != 200 ] || fail "the conversion that ran out of memory answered 200"
grep -q 'bad_alloc' "$work/answer" || { head -c 500 "$work/answer" >&2; fail "the answer does not name the allocation failure"; }
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/health")" = 200 ] || fail "/health after the failure"
code=$(curl -s -o "$work/result.zip" -w '%{http_code}' -H 'X-File-Name: small.csv' --data-binary @"$work/small.csv" \
  -H 'x-job-options: {"write":{"format":"json"}}' "http://127.0.0.1:$port/api/v1/convert")
[ "$code" = 200 ] || fail "the next conversion answered $code"
echo "allocation_failure: gridwell-api failed the one run ($code for the next) and kept serving"
