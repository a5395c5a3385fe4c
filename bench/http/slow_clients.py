#!/usr/bin/env python3
"""Slow-client check: holds N connections that trickle header lines (never finishing a request), or in
MODE "body" N uploads that trickle one body byte per round, and times GET /health on a fresh
connection every second. Usage: slow_clients.py PORT [N] [ROUNDS] [MODE]."""
import socket
import subprocess
import sys
import time

port = int(sys.argv[1])
count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 10
body = len(sys.argv) > 4 and sys.argv[4] == "body"
socks = []
for i in range(count):
    s = socket.socket()
    s.settimeout(2)
    s.connect(("127.0.0.1", port))
    if body:
        s.send(b"POST /api/v1/convert HTTP/1.1\r\nHost: x\r\nContent-Type: text/csv\r\n"
               b"x-job-options: {\"read\":{\"format\":\"csv\"},\"write\":{\"format\":\"json\"}}\r\n"
               b"Content-Length: 100000\r\n\r\n")
    else:
        s.send(b"GET /health HTTP/1.1\r\nHost: x\r\n")
    socks.append(s)
worst = 0.0
for r in range(rounds):
    for s in socks[:]:
        try:
            s.send(b"x" if body else b"X-a: b\r\n")
        except OSError:
            socks.remove(s)
    t = time.time()
    code = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                           f"http://127.0.0.1:{port}/health"], capture_output=True, text=True).stdout
    dt = time.time() - t
    worst = max(worst, dt)
    print(f"round {r}: /health {code} in {dt:.3f} s, slow clients still open {len(socks)}")
    time.sleep(1)
print(f"worst /health time {worst:.3f} s")
sys.exit(0 if worst < 1.0 else 1)
