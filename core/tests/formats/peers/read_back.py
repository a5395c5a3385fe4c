#!/usr/bin/env python3
"""Reads a writer's output back with Python's own readers and prints what it found as JSON.

read_back.py csv FILE DELIMITER   rows as lists of strings (csv module)
read_back.py json FILE            the document (json module; NaN and Infinity refused)
read_back.py xlsx FILE            sheets, options and cells as openpyxl sees them
read_back.py xml FILE             rows as lists of [element name, text] (ElementTree, on expat)
"""
import datetime
import json
import sys


def read_csv(path, delimiter):
    import csv
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.reader(f, delimiter=delimiter, strict=True))


def read_json(path):
    def refuse(name):
        raise ValueError("not JSON: " + name)
    with open(path, encoding="utf-8") as f:
        return json.load(f, parse_constant=refuse)


def cell_value(v):
    if isinstance(v, str):
        # Characters XML cannot carry are stored in the format's own _xHHHH_ escapes.
        from openpyxl.utils.escape import unescape
        return unescape(v)
    if isinstance(v, datetime.datetime):
        return v.isoformat()
    if isinstance(v, (datetime.date, datetime.time)):
        return v.isoformat()
    return v


def read_xlsx(path):
    import openpyxl
    wb = openpyxl.load_workbook(path)
    out = {"sheets": wb.sheetnames}
    ws = wb.worksheets[0]
    out["freeze"] = ws.freeze_panes
    out["autofilter"] = ws.auto_filter.ref
    out["widths"] = {k: d.width for k, d in ws.column_dimensions.items() if d.width}
    rows = []
    for row in ws.iter_rows():
        cells = []
        for c in row:
            cells.append({
                "ref": c.coordinate,
                "value": cell_value(c.value),
                "pytype": type(c.value).__name__,
                "data_type": c.data_type,
                "format": c.number_format,
                "bold": bool(c.font and c.font.b),
            })
        rows.append(cells)
    out["rows"] = rows
    return out


def read_xml(path):
    import xml.etree.ElementTree as ET
    root = ET.parse(path).getroot()
    return [[[cell.tag, cell.text or ""] for cell in row] for row in root]


def main():
    mode, path = sys.argv[1], sys.argv[2]
    if mode == "csv":
        result = read_csv(path, sys.argv[3])
    elif mode == "json":
        result = read_json(path)
    elif mode == "xlsx":
        result = read_xlsx(path)
    elif mode == "xml":
        result = read_xml(path)
    else:
        raise SystemExit("unknown mode " + mode)
    json.dump(result, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
