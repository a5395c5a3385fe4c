#!/usr/bin/env python3
"""Prints an .xls workbook's sheets and non-empty cells as JSON, as Debian's python3-xlrd reads them:
{"datemode": 0|1, "sheets": [{"name", "visibility", "cells": [[row, col, ctype, value], ...]}]}.
Error cells carry xlrd's error text."""
import json
import sys

import xlrd

book = xlrd.open_workbook(sys.argv[1])
out = {"datemode": book.datemode, "sheets": []}
for sheet in book.sheets():
    cells = []
    for r in range(sheet.nrows):
        for c in range(sheet.ncols):
            cell = sheet.cell(r, c)
            if cell.ctype in (xlrd.XL_CELL_EMPTY, xlrd.XL_CELL_BLANK):
                continue
            value = cell.value
            if cell.ctype == xlrd.XL_CELL_ERROR:
                value = xlrd.error_text_from_code.get(value, "?")
            cells.append([r, c, cell.ctype, value])
    out["sheets"].append({"name": sheet.name, "visibility": sheet.visibility, "cells": cells})
print(json.dumps(out, ensure_ascii=False))
