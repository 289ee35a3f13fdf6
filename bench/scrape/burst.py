#!/usr/bin/env python3
"""COUNT clients ask for PATH at once, each on its own connection, and give up after GIVE_UP
seconds (closing the connection); prints how the scrapes ended: "200 N 503 N ... gave-up N".

    bench/scrape/burst.py PORT COUNT GIVE_UP [PATH]
"""
import collections
import socket
import sys
import threading

port, count, give_up = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
path = sys.argv[4] if len(sys.argv) > 4 else "/metrics"
outcomes = collections.Counter()
lock = threading.Lock()
start = threading.Barrier(count, timeout=30)


def scrape():
    outcome = "gave-up"
    try:
        start.wait()
        with socket.create_connection(("127.0.0.1", port), timeout=give_up) as sock:
            sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            status_line = sock.makefile("rb").readline()
            parts = status_line.split()
            outcome = parts[1].decode() if len(parts) > 1 else "closed"
    except socket.timeout:
        outcome = "gave-up"
    except (OSError, threading.BrokenBarrierError) as error:
        outcome = type(error).__name__
    with lock:
        outcomes[outcome] += 1


threads = [threading.Thread(target=scrape) for _ in range(count)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join(timeout=give_up + 35)
print(" ".join(f"{key} {value}" for key, value in sorted(outcomes.items())))
