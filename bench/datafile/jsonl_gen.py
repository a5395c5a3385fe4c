#!/usr/bin/env python3
"""jsonl_gen.py ROWS OUT [array]: a JSON Lines file of accounting-like records (ids, amounts, quantities,
Cyrillic names with quotes, booleans, ISO date texts, a list, an object, a sometimes-null note, a
zero-padded code) for the side-by-side JSON Lines benchmark; with `array`, the same records as one JSON
document (an array, one record a line, commas between). The same arguments always give the same bytes."""
import json
import random
import sys

random.seed(7)
rows, path = int(sys.argv[1]), sys.argv[2]
array = len(sys.argv) > 3 and sys.argv[3] == "array"
names = ["Иванов", "Петров \"Ко\"", "Sidorov", "Кузнецова", "Smith & Co"]
with open(path, "w", encoding="utf-8") as out:
    if array:
        out.write("[\n")
    for i in range(rows):
        rec = {"id": i, "amount": round(random.random() * 100000, 2), "qty": random.randint(0, 1000),
               "name": random.choice(names) + str(i % 977), "ok": i % 3 == 0,
               "date": "2024-%02d-%02d" % (1 + i % 12, 1 + i % 28),
               "tags": ["a%d" % (i % 5), "b"], "addr": {"city": random.choice(names), "zip": "%06d" % (i % 999999)},
               "note": None if i % 7 == 0 else "text %d" % i, "code": "%08d" % (i * 7 % 100000000)}
        if array and i > 0:
            out.write(",\n")
        out.write(json.dumps(rec, ensure_ascii=False) + ("" if array else "\n"))
    if array:
        out.write("\n]\n")
