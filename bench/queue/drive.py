#!/usr/bin/env python3
"""Client side of bench/queue/run.sh.

  drive.py throughput PORT FILE JOBS  -> submits JOBS asynchronous conversions of FILE at once and
                                         follows /api/v1/status until every one is completed; prints
                                         jobs/s from the first submission to the last completion.
  drive.py latency PORT FILE ROUNDS   -> posts FILE synchronously ROUNDS times in a row; prints the
                                         median and min of the request times in ms.
"""
import json
import statistics
import sys
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor


def post(port, body, options):
    req = urllib.request.Request(
        f"http://127.0.0.1:{port}/api/v1/convert", data=body, method="POST",
        headers={"Content-Type": "text/csv", "X-File-Name": "bench.csv", "x-job-options": options})
    with urllib.request.urlopen(req, timeout=120) as r:
        return r.status, r.read()


def status(port, job_id):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/v1/status/{job_id}", timeout=30) as r:
        return json.loads(r.read())["status"]


def throughput(port, body, jobs):
    options = json.dumps({"job": {"mode": "async"}, "read": {"format": "csv"}, "write": {"format": "json"}})
    start = time.monotonic()
    with ThreadPoolExecutor(8) as pool:
        answers = list(pool.map(lambda _: post(port, body, options), range(jobs)))
    ids = [json.loads(b)["job_id"] for s, b in answers if s == 202]
    if len(ids) != jobs:
        sys.exit(f"only {len(ids)} of {jobs} jobs accepted")
    left = set(ids)
    deadline = start + 600
    while left and time.monotonic() < deadline:
        for i in list(left):
            s = status(port, i)
            if s == "failed":
                sys.exit(f"job {i} failed")
            if s == "completed":
                left.discard(i)
        time.sleep(0.05)
    took = time.monotonic() - start
    if left:
        sys.exit(f"{len(left)} jobs unfinished after 600 s")
    print(f"{jobs} jobs in {took:.2f} s: {jobs / took:.2f} jobs/s")


def latency(port, body, rounds):
    options = json.dumps({"read": {"format": "csv"}, "write": {"format": "json"}})
    times = []
    for _ in range(rounds):
        t0 = time.monotonic()
        s, _ = post(port, body, options)
        if s != 200:
            sys.exit(f"status {s}")
        times.append((time.monotonic() - t0) * 1000)
    print(f"{rounds} requests: median {statistics.median(times):.1f} ms, min {min(times):.1f} ms")


if __name__ == "__main__":
    mode, port, path, n = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    body = open(path, "rb").read()
    {"throughput": throughput, "latency": latency}[mode](port, body, n)
