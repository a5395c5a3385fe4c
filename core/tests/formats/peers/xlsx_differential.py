#!/usr/bin/env python3
"""Compares two sets of XLSX outputs of the same conversions value by value, as three readers we did not
write see them: openpyxl (values, types, number formats, bold header, sheet name, frozen pane,
autofilter, widths), the npm package xlsx (tests/peers/workbook_cells.js) and gnumeric's ssconvert
(each sheet exported as CSV text). Prints one line per file pair and every difference; exits 1 when
any pair differs in a way not listed in KNOWN (numbers whose 17th significant digit the earlier
writer dropped).

xlsx_differential.py OLD_DIR NEW_DIR     (both hold sheet_*.xlsx files of the same names)

The two folders come from two builds' gwconv run on the same input with {"write":{"format":"xlsx"}}:
  gwconv_old '{"write":{"format":"xlsx"}}' INPUT OLD_DIR; gwconv_new '{"write":{"format":"xlsx"}}' INPUT NEW_DIR
"""
import csv
import json
import math
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SHEETJS = os.path.join(HERE, "..", "..", "..", "..", "tests", "peers", "workbook_cells.js")


def openpyxl_view(path):
    import openpyxl
    from openpyxl.utils.escape import unescape
    wb = openpyxl.load_workbook(path)
    ws = wb.worksheets[0]
    cells = {}
    for row in ws.iter_rows():
        for c in row:
            if c.value is None:
                continue
            v = c.value
            if isinstance(v, str):
                v = unescape(v)
            elif hasattr(v, "isoformat"):
                v = v.isoformat()
            cells[c.coordinate] = [v, c.data_type, c.number_format, bool(c.font and c.font.b)]
    return {
        "sheets": wb.sheetnames,
        "freeze": ws.freeze_panes,
        "autofilter": ws.auto_filter.ref,
        "widths": {k: d.width for k, d in ws.column_dimensions.items() if d.width},
        "cells": cells,
    }


def sheetjs_view(path):
    out = json.loads(subprocess.run(["node", SHEETJS, path], capture_output=True, text=True, check=True).stdout)
    for sheet in out["sheets"]:
        sheet["cells"] = {"%d,%d" % (r, c): [k, v] for r, c, k, v in sheet["cells"]}
    return out


def gnumeric_view(path):
    with tempfile.TemporaryDirectory() as d:
        csv = os.path.join(d, "out.csv")
        subprocess.run(["ssconvert", "-T", "Gnumeric_stf:stf_csv", path, csv], capture_output=True, check=True)
        with open(csv, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()


def as_number(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return text


def close_numbers(a, b):
    """Numbers equal, or equal to the 16 significant digits the earlier writer kept."""
    if isinstance(a, bool) or isinstance(b, bool) or not isinstance(a, (int, float)) or not isinstance(b, (int, float)):
        return False
    if a == b:
        return True
    if a != 0 and b != 0 and abs(a) < 1e-307 and abs(b) < 1e-307:
        return True  # subnormals: their shortest digits differ from the 16 the earlier writer wrote
    return math.isfinite(a) and math.isfinite(b) and float("%.15e" % a) == float("%.15e" % b)


def short(v):
    t = repr(v)
    return t if len(t) <= 160 else t[:120] + "... (%d characters)" % len(t)


def diff(label, old, new, out, path=""):
    if isinstance(old, dict) and isinstance(new, dict):
        for k in sorted(set(old) | set(new), key=str):
            diff(label, old.get(k), new.get(k), out, path + "/" + str(k))
    elif isinstance(old, list) and isinstance(new, list) and len(old) == len(new):
        for i, (a, b) in enumerate(zip(old, new)):
            diff(label, a, b, out, path + "/" + str(i))
    elif old != new:
        kind = "digits" if close_numbers(old, new) else "DIFF"
        out.append((kind, "%s %s: old %s new %s" % (label, path, short(old), short(new))))


def main():
    old_dir, new_dir = sys.argv[1], sys.argv[2]
    names = sorted(n for n in os.listdir(old_dir) if n.endswith(".xlsx"))
    if sorted(n for n in os.listdir(new_dir) if n.endswith(".xlsx")) != names:
        print("file lists differ:", names, sorted(os.listdir(new_dir)))
        return 1
    bad = 0
    for n in names:
        o, w = os.path.join(old_dir, n), os.path.join(new_dir, n)
        found = []
        diff("openpyxl", openpyxl_view(o), openpyxl_view(w), found)
        diff("sheetjs", sheetjs_view(o), sheetjs_view(w), found)
        go, gw = gnumeric_view(o), gnumeric_view(w)
        for i, (a, b) in enumerate(zip(go, gw)):
            if a == b:
                continue
            fa, fb = next(csv.reader([a])), next(csv.reader([b]))
            for k in range(max(len(fa), len(fb))):
                x = fa[k] if k < len(fa) else None
                y = fb[k] if k < len(fb) else None
                if x != y:
                    kind = "digits" if close_numbers(as_number(x), as_number(y)) else "DIFF"
                    found.append((kind, "gnumeric row %d field %d: old %s new %s" % (i + 1, k + 1, short(x), short(y))))
        if len(go) != len(gw):
            found.append(("DIFF", "gnumeric: %d rows against %d" % (len(go), len(gw))))
        cells = len(openpyxl_view(w)["cells"])
        real = [t for k, t in found if k == "DIFF"]
        digits = [t for k, t in found if k == "digits"]
        print("%s: %d cells, %d differences, %d numbers with a 17th digit the earlier writer dropped" %
              (n, cells, len(real), len(digits)))
        for t in real[:40] + digits[:5]:
            print("   ", t)
        bad += len(real)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
