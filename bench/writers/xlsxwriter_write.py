#!/usr/bin/env python3
"""Python's XlsxWriter on the frame writers_bench writes: the same 10 columns (ids, amounts, quantities
with gaps, Cyrillic names, cities, comments, dates, date-times, flags, codes), ROWS rows, with the same
header format and date formats. The data are built first; only the workbook write is timed. MODE is
"default" (shared strings, every cell kept until the save) or "constant_memory" (rows streamed, inline
strings). Prints seconds, cells/s and the process's peak RSS (the data included, as ours includes the frame).
Usage: xlsxwriter_write.py ROWS PATH MODE"""
import resource
import sys
import time

import xlsxwriter

from openpyxl_write import HEADER, make_rows


def main():
    rows, path, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    data = make_rows(rows)
    header = HEADER
    t0 = time.perf_counter()
    wb = xlsxwriter.Workbook(path, {"constant_memory": mode == "constant_memory"})
    bold = wb.add_format({"bold": True})
    day = wb.add_format({"num_format": "yyyy-mm-dd"})
    at = wb.add_format({"num_format": "yyyy-mm-dd hh:mm:ss"})
    ws = wb.add_worksheet("Sheet1")
    ws.write_row(0, 0, header, bold)
    for r, row in enumerate(data, start=1):
        for c, v in enumerate(row):
            if v is None:
                continue
            if c == 6:
                ws.write_datetime(r, c, v, day)
            elif c == 7:
                ws.write_datetime(r, c, v, at)
            else:
                ws.write(r, c, v)
    ws.autofilter(0, 0, rows, len(header) - 1)
    ws.freeze_panes(1, 0)
    wb.close()
    wall = time.perf_counter() - t0
    cells = rows * len(header)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print("XlsxWriter %s %s: %d rows x %d columns: %.3f s wall, %.2f M cells/s, peak RSS %.0f MiB" %
          (xlsxwriter.__version__, mode, rows, len(header), wall, cells / wall / 1e6, peak))


if __name__ == "__main__":
    main()
