#!/usr/bin/env python3
"""Helpers of bench/e2e_xlsx/run.sh: sizes, output checks and the results table.

    measure.py xml-bytes BOOK.xlsx
        uncompressed bytes of the worksheet parts (xl/worksheets/*.xml)
    measure.py check-gwconv REPORT.json OUT_DIR SHEETS ROWS
        gwconv's run report says success, SHEETS sheets of ROWS data rows each were read, and every
        sheet_N.1c_VT is a value table; prints the load and write stage times as JSON
    measure.py check-csv PATH SHEETS LINES
        PATH (a CSV file, or a folder of CSV files) holds SHEETS files of LINES lines each
    measure.py row RESULTS.jsonl BOOK LABEL TIME_FILE CELLS XML_BYTES
        one line of the table from /usr/bin/time's "%e %U %S %M", appended to RESULTS.jsonl too
    measure.py ratios RESULTS.jsonl
        per book: how many times faster gwconv converts than the other readers, and its peak RSS
        against the sheet XML
Exits 1 with a message on stderr when a check fails.
"""
import glob
import json
import os
import re
import sys
import zipfile


def fail(msg: str) -> int:
    print("e2e_xlsx: " + msg, file=sys.stderr)
    return 1


def xml_bytes(book: str) -> int:
    with zipfile.ZipFile(book) as z:
        print(sum(i.file_size for i in z.infolist()
                  if i.filename.startswith("xl/worksheets/") and i.filename.endswith(".xml")))
    return 0


def check_gwconv(report_path: str, out_dir: str, sheets: int, rows: int) -> int:
    with open(report_path, encoding="utf-8") as f:
        report = json.load(f)
    if report.get("status") != "success":
        return fail("gwconv status is %r" % report.get("status"))
    sections = report.get("sheets", {})
    stages = {}
    for section in sections.values():
        for stage in section.get("stages", []):
            stages.setdefault(stage["name"], []).append(stage["duration_ms"])
    for n in range(sheets):
        read = sections.get("sheet_%d_read" % n)
        if read is None:
            return fail("the report has no section sheet_%d_read" % n)
        if read.get("rows") != rows:
            return fail("sheet %d: %s rows read, expected %d" % (n, read.get("rows"), rows))
        path = os.path.join(out_dir, "sheet_%d.1c_VT" % n)
        if not os.path.isfile(path):
            return fail("gwconv wrote no %s" % path)
        with open(path, "rb") as f:
            head = f.read(64)
        if not head.startswith(b'{"#",'):
            return fail("%s does not start like a value table" % path)
    if os.path.exists(os.path.join(out_dir, "sheet_%d.1c_VT" % sheets)):
        return fail("gwconv wrote more sheets than the workbook has")
    load = sum(stages.get("Read:Open workbook", [0.0]))
    write = sum(stages.get("Write:Total", [0.0]))
    print(json.dumps({"load_ms": round(load, 1), "write_ms": round(write, 1)}))
    return 0


def count_lines(path: str) -> int:
    n = 0
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 24)
            if not block:
                return n
            n += block.count(b"\n")


def check_csv(path: str, sheets: int, lines: int) -> int:
    files = sorted(glob.glob(os.path.join(path, "*.csv"))) if os.path.isdir(path) else [path]
    if len(files) != sheets:
        return fail("%s: %d CSV files, expected %d" % (path, len(files), sheets))
    for f in files:
        n = count_lines(f)
        if n != lines:
            return fail("%s: %d lines, expected %d" % (f, n, lines))
    return 0


def row(results: str, book: str, label: str, time_file: str, cells: int, xml: int) -> int:
    with open(time_file) as f:
        m = re.search(r"([\d.]+) ([\d.]+) ([\d.]+) (\d+)\s*$", f.read())
    if not m:
        return fail("no timing in %s" % time_file)
    wall, user, sys_, rss_kb = float(m[1]), float(m[2]), float(m[3]), int(m[4])
    wall = max(wall, 1e-3)
    rec = {"book": book, "label": label, "wall": wall, "cpu": user + sys_, "rss_mb": rss_kb / 1024,
           "cells": cells, "xml": xml}
    with open(results, "a") as f:
        f.write(json.dumps(rec) + "\n")
    print("%-22s %8.2f %8.2f %9.2f %9.0f %8.0f %7.2f" % (
        label, wall, user + sys_, cells / wall / 1e6, xml / wall / 1e6, rss_kb / 1024,
        rss_kb * 1024 / max(xml, 1)))
    return 0


def ratios(results: str) -> int:
    recs = [json.loads(line) for line in open(results)]
    books = []
    for r in recs:
        if r["book"] not in books:
            books.append(r["book"])
    for b in books:
        mine = [r for r in recs if r["book"] == b]
        gw = next((r for r in mine if r["label"].startswith("gwconv")), None)
        if gw is None:
            continue
        parts = ["%s %.1fx" % (r["label"], r["wall"] / gw["wall"]) for r in mine if r is not gw]
        print("  %s: gwconv faster than %s; gwconv peak RSS %.2f of the sheet XML" % (
            b, ", ".join(parts) if parts else "-", gw["rss_mb"] * 1024 * 1024 / max(gw["xml"], 1)))
    return 0


def main(argv) -> int:
    cmd, args = argv[1], argv[2:]
    if cmd == "xml-bytes":
        return xml_bytes(args[0])
    if cmd == "check-gwconv":
        return check_gwconv(args[0], args[1], int(args[2]), int(args[3]))
    if cmd == "check-csv":
        return check_csv(args[0], int(args[1]), int(args[2]))
    if cmd == "row":
        return row(args[0], args[1], args[2], args[3], int(args[4]), int(args[5]))
    if cmd == "ratios":
        return ratios(args[0])
    return fail("unknown command " + cmd)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
