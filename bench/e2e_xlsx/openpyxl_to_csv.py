#!/usr/bin/env python3
"""The openpyxl side of bench/e2e_xlsx/run.sh: a workbook's sheets to CSV files in read-only mode.

    openpyxl_to_csv.py BOOK.xlsx OUT_DIR

Writes OUT_DIR/sheet_N.csv for every sheet N (0-based, workbook order), values only, and prints one
line of JSON with the number of rows and cells written per sheet.
"""
import csv
import json
import os
import sys

import openpyxl


def main() -> int:
    book, out_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    wb = openpyxl.load_workbook(book, read_only=True, data_only=True)
    sheets = []
    for n, ws in enumerate(wb.worksheets):
        rows = cells = 0
        with open(os.path.join(out_dir, "sheet_%d.csv" % n), "w", newline="", encoding="utf-8") as f:
            w = csv.writer(f)
            for row in ws.iter_rows(values_only=True):
                w.writerow(row)
                rows += 1
                cells += sum(v is not None for v in row)
        sheets.append({"rows": rows, "cells": cells})
    wb.close()
    print(json.dumps({"sheets": sheets}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
