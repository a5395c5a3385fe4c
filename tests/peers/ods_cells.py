#!/usr/bin/env python3
"""Prints the cells of an ODS workbook as a mainstream reader (python3-odf) sees them, as JSON:
{"sheets": [{"name", "cells": [[row, col, kind, value], ...]}]}
kinds: "n" number, "date" the ISO date-value as written, "t" a time value in seconds, "b" boolean,
"s" text (paragraphs joined by line feeds), "e" error text. Rows and columns are 0-based; repeated
rows and cells are expanded, covered cells keep their place.

    ods_cells.py BOOK.ods
"""
import json
import re
import sys

from odf import teletype
from odf.namespaces import OFFICENS, TABLENS, TEXTNS
from odf.opendocument import load
from odf.table import Table, TableRow

CALCEXTNS = "urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0"
CELLS = {(TABLENS, "table-cell"), (TABLENS, "covered-table-cell")}
PARAGRAPHS = {(TEXTNS, "p"), (TEXTNS, "h")}


def attr(node, ns, name):
    return node.attributes.get((ns, name))


def seconds(duration):
    m = re.fullmatch(r"(-)?P(?:(\d+)D)?T?(?:(\d+)H)?(?:(\d+)M)?(?:([\d.]+)S)?", duration)
    if not m:
        return None
    s = int(m.group(2) or 0) * 86400 + int(m.group(3) or 0) * 3600 + int(m.group(4) or 0) * 60
    s += float(m.group(5) or 0)
    return -s if m.group(1) else s


def value(cell):
    vt = attr(cell, OFFICENS, "value-type")
    paragraphs = [p for p in cell.childNodes if getattr(p, "qname", None) in PARAGRAPHS]
    text = "\n".join(teletype.extractText(p) for p in paragraphs)
    if attr(cell, CALCEXTNS, "value-type") == "error" and paragraphs:
        return ["e", text]
    if vt in ("float", "percentage", "currency"):
        return ["n", float(attr(cell, OFFICENS, "value"))]
    if vt == "date":
        return ["date", attr(cell, OFFICENS, "date-value")]
    if vt == "time":
        return ["t", seconds(attr(cell, OFFICENS, "time-value"))]
    if vt == "boolean":
        return ["b", attr(cell, OFFICENS, "boolean-value") == "true"]
    if vt == "string":
        sv = attr(cell, OFFICENS, "string-value")
        return ["s", sv if sv is not None else text]
    return ["s", text] if paragraphs else None


def main():
    doc = load(sys.argv[1])
    out = {"sheets": []}
    for table in doc.body.getElementsByType(Table):
        cells = []
        r = 0
        for row in table.getElementsByType(TableRow):
            rows = int(attr(row, TABLENS, "number-rows-repeated") or 1)
            c = 0
            found = []
            for cell in row.childNodes:
                if getattr(cell, "qname", None) not in CELLS:
                    continue
                cols = int(attr(cell, TABLENS, "number-columns-repeated") or 1)
                v = value(cell)
                if v is not None:
                    found.extend([c + k] + v for k in range(cols))
                c += cols
            for k in range(rows if found else 0):
                cells.extend([r + k] + f for f in found)
            r += rows
        out["sheets"].append({"name": attr(table, TABLENS, "name"), "cells": cells})
    json.dump(out, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
