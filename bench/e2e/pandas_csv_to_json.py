#!/usr/bin/env python3
"""The side-by-side tool for bench/e2e/csv_to_vt.sh: what a user would otherwise write with pandas.

    pandas_csv_to_json.py INPUT.csv OUTPUT.json

Reads the CSV with pandas' default type inference and writes it as one JSON array of records (UTF-8,
not ASCII-escaped), the same shape as gwconv's JSON output. Prints the read and write times as JSON.
"""
import json
import sys
import time

import pandas as pd


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    t0 = time.perf_counter()
    frame = pd.read_csv(sys.argv[1])
    t1 = time.perf_counter()
    frame.to_json(sys.argv[2], orient="records", force_ascii=False)
    t2 = time.perf_counter()
    print(json.dumps({"rows": len(frame), "read_s": t1 - t0, "write_s": t2 - t1}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
