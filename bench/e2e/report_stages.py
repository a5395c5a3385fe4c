#!/usr/bin/env python3
"""Reads gwconv's run report (stdout of one conversion) for bench/e2e/csv_to_vt.sh.

    report_stages.py REPORT.json [--expect-rows N] [--min-rows N --max-rows N]

Prints one line of JSON: status, rows written, and the stage timings in milliseconds (read, transform
and write totals, and every "Transform:..." stage). Exits 1 when the conversion did not succeed or the
row count is outside what the caller expects.
"""
import argparse
import json
import sys


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("report")
    ap.add_argument("--expect-rows", type=int)
    ap.add_argument("--min-rows", type=int)
    ap.add_argument("--max-rows", type=int)
    a = ap.parse_args()
    with open(a.report, encoding="utf-8") as f:
        report = json.load(f)
    out = {"status": report.get("status"), "rows": None, "stages": {}}
    for section in report.get("sheets", {}).values():
        for stage in section.get("stages", []):
            out["stages"][stage["name"]] = round(stage["duration_ms"], 1)
        if section.get("name") == "data_reader":
            out["rows"] = section.get("rows")
    st = out["stages"]
    out["read_ms"] = st.get("Read:Open workbook")
    out["transform_ms"] = st.get("Transform:Total")
    out["write_ms"] = st.get("Write:Total")
    print(json.dumps(out, ensure_ascii=False))
    ok = out["status"] == "success"
    rows = out["rows"] if out["rows"] is not None else -1
    if a.expect_rows is not None and rows != a.expect_rows:
        print(f"expected {a.expect_rows} rows, the report says {rows}", file=sys.stderr)
        ok = False
    if a.min_rows is not None and rows < a.min_rows:
        print(f"expected at least {a.min_rows} rows, the report says {rows}", file=sys.stderr)
        ok = False
    if a.max_rows is not None and rows > a.max_rows:
        print(f"expected at most {a.max_rows} rows, the report says {rows}", file=sys.stderr)
        ok = False
    for key in ("read_ms", "write_ms"):
        if out[key] is None:
            print(f"the report has no {key} stage", file=sys.stderr)
            ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
