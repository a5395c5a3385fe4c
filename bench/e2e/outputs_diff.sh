#!/usr/bin/env bash
# bench/e2e/outputs_diff.sh BUILD REFERENCE_BUILD: the outputs of this build's gwconv against another
# build's (e.g. of main), byte for byte, for every output format and a few transformer and plugin jobs,
# over the workbook fixtures of the tests and generated inputs where text repeats: an XLSX of openpyxl
# (shared strings, several sheets, empty texts, gaps, mixed columns), a Parquet file of DuckDB (text in
# dictionary pages, several row groups, nulls) and a Parquet copy of the XLSX written by this build.
# An XLSX output is compared by its parts but docProps/core.xml (which carries a time stamp).
# Prints one line per input and a summary; fails on the first difference in output or run status.
# Needs python3-openpyxl, unzip, and the test peers (tests/peers/node_modules, or GW_PEERS=<dir>).
set -euo pipefail
cd "$(dirname "$0")/../.."
[ $# = 2 ] || { echo "usage: outputs_diff.sh BUILD REFERENCE_BUILD" >&2; exit 2; }
new=$1/core/gwconv
ref=$2/core/gwconv
for f in "$new" "$ref"; do [ -x "$f" ] || { echo "outputs_diff: $f is not built" >&2; exit 1; }; done
peers=$(realpath "${GW_PEERS:-tests/peers/node_modules}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work/repeated.xlsx" <<'EOF'
import sys, datetime
from openpyxl import Workbook
wb = Workbook()
items = ["Болт", "Гайка", "", "Шайба \"М8\"", "=cmd", "a;b\nc", "007", "Винт длинный " * 20]
for s, title in enumerate(["Продажи", "Склад", "Пусто"]):
    ws = wb.active if s == 0 else wb.create_sheet()
    ws.title = title
    if title == "Пусто":
        continue
    ws.append(["item", "city", "qty", "note", "when"])
    for r in range(3000 + s * 500):
        ws.append([None if r % 17 == 3 else items[(r * (s + 3)) % len(items)],
                   ["Москва", "Казань", "Тверь"][r % 3],
                   r % 97 + 0.5 * s,
                   ("note %d" % (r % 11)) if r % 5 else r,
                   datetime.datetime(2024, 1, 1) + datetime.timedelta(hours=r)])
wb.save(sys.argv[1])
EOF
NODE_PATH=$peers node - "$work/duckdb.parquet" <<'EOF'
const { DuckDBInstance } = require('@duckdb/node-api');
(async () => {
  const db = await DuckDBInstance.create(':memory:');
  const c = await db.connect();
  await c.run(`COPY (SELECT i AS id,
      CASE WHEN i % 13 = 0 THEN NULL ELSE ['Москва', 'Казань', '', 'Тверь ' || repeat('x', 300)][i % 4 + 1] END AS city,
      'код ' || (i % 250) AS code, i % 7 AS n
    FROM range(200000) t(i)) TO '${process.argv[2]}' (FORMAT parquet, ROW_GROUP_SIZE 30000)`);
})().catch((e) => { console.error(e); process.exit(1); });
EOF
"$new" '{"write":{"format":"parquet"}}' "$work/repeated.xlsx" "$work/pq" > /dev/null
mv "$(find "$work/pq" -name '*.parquet' | head -1)" "$work/ours.parquet"

inputs=(core/tests/fixtures/xls/book.xlsx core/tests/fixtures/xls/book.xls core/tests/fixtures/ods/parity.xlsx
        core/tests/fixtures/ods/parity_libreoffice.ods "$work/repeated.xlsx" "$work/duckdb.parquet" "$work/ours.parquet")
formats=(csv json json1c xml xml1c 1c_VT parquet xlsx)
# The transformer and plugin jobs name only `city`, which the generated inputs all have (on the
# fixtures they end in the same error on both sides, which is compared too).
mapfile -t jobs <<'EOF'
{"read":{"sheet_ids":[0,1,2]}}
{"read":{"sheet_ids":[0,1]},"transform":{"filter":"\"Город\" <> 'Казань'","map_column_name_by_name":{"city":"Город"},"max_string_length":4}}
{"read":{"sheet_ids":[0,1]},"plugins":[{"name":"transform","steps":[{"filter":{"where":"city != \"Тверь\""}},{"transform":{"assign":[{"as":"label","expr":"concat(city, city)"}]}},{"sort":{"by":["city"],"desc":true}}]}]}
{"read":{"sheet_ids":[0,1]},"plugins":[{"name":"transform","steps":[{"aggregate":{"by":["city"],"agg":["count(*) as k"]}},{"sort":{"by":["city"]}}]}]}
EOF

# digest SIDE FORMAT: one digest of every output file (an XLSX by its parts but the time stamp).
digest() {
  (cd "$work/out_$1" && find . -type f | LC_ALL=C sort | while read -r f; do
    if [ "$2" = xlsx ] && [ "${f##*.}" = xlsx ]; then
      echo "$f $(unzip -p "$f" -x docProps/core.xml | sha256sum | cut -c1-16)"
    else
      echo "$f $(sha256sum < "$f" | cut -c1-16)"
    fi
  done | sha256sum | cut -c1-16)
}

runs=0
for input in "${inputs[@]}"; do
  same=0 ok=0
  for job in "${jobs[@]}"; do
    for format in "${formats[@]}"; do
      config=$(/usr/bin/python3 -c 'import json,sys; c=json.loads(sys.argv[1]); c.setdefault("write",{})["format"]=sys.argv[2]; print(json.dumps(c, ensure_ascii=False))' "$job" "$format")
      for side in ref new; do
        bin=$([ "$side" = new ] && echo "$new" || echo "$ref")
        rm -rf "$work/out_$side"
        "$bin" "$config" "$input" "$work/out_$side" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin).get("status"))' > "$work/status_$side" || true
        mkdir -p "$work/out_$side"
        echo "$(cat "$work/status_$side") $(digest "$side" "$format")" > "$work/digest_$side"
      done
      if ! cmp -s "$work/digest_ref" "$work/digest_new"; then
        echo "outputs_diff: $(basename "$input") $format $job: $(cat "$work/digest_ref") vs $(cat "$work/digest_new")" >&2
        exit 1
      fi
      same=$((same + 1))
      grep -q '^success ' "$work/digest_new" && ok=$((ok + 1))
      runs=$((runs + 1))
    done
  done
  echo "$(basename "$input"): $same conversions identical ($ok succeeded on both sides)"
done
echo "all $runs conversions byte-identical; load $(cut -d' ' -f1-3 /proc/loadavg)"
