#!/usr/bin/env python3
"""openpyxl's write-only mode on the frame writers_bench writes: the same 10 columns (ids, amounts,
quantities with gaps, Cyrillic names, cities, comments, dates, date-times, flags, codes), ROWS rows.
The data are built first; only the workbook write is timed. Prints one line with seconds and cells/s.
Usage: openpyxl_write.py ROWS PATH"""
import datetime
import random
import sys
import time

HEADER = ["id", "amount", "qty", "name", "city", "comment", "day", "at", "flag", "code"]


def make_rows(rows):
    """The frame's rows as Python values (also used by xlsxwriter_write.py)."""
    names = ["Иванов Иван Иванович", 'ООО "Ромашка"', "Smith, John", "Петрова А.В.", "Acme Corp", "ИП Сидоров"]
    cities = ["Москва", "Санкт-Петербург", "Новосибирск", "London", "Казань"]
    rng = random.Random(42)
    epoch = datetime.date(1970, 1, 1)
    data = []
    for i in range(rows):
        data.append([
            i + 1,
            rng.randrange(10_000_000) / 100.0,
            None if i % 17 == 0 else rng.randrange(500),
            names[rng.randrange(6)],
            cities[rng.randrange(5)],
            "Платёж по договору № %d; НДС 20%%" % rng.randrange(100000),
            epoch + datetime.timedelta(days=19000 + rng.randrange(1000)),
            datetime.datetime(2023, 11, 14) + datetime.timedelta(seconds=rng.randrange(100_000_000)),
            bool(rng.getrandbits(1)),
            "%08d" % rng.randrange(100_000_000),
        ])
    return data


def main():
    import openpyxl
    rows, path = int(sys.argv[1]), sys.argv[2]
    data = make_rows(rows)
    header = HEADER
    t0 = time.perf_counter()
    wb = openpyxl.Workbook(write_only=True)
    ws = wb.create_sheet("Sheet1")
    ws.append(header)
    for row in data:
        ws.append(row)
    wb.save(path)
    wall = time.perf_counter() - t0
    cells = rows * len(header)
    print("openpyxl write-only: %d rows x %d columns: %.3f s wall, %.2f M cells/s" % (rows, len(header), wall,
                                                                                   cells / wall / 1e6))


if __name__ == "__main__":
    main()
