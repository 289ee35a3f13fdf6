#!/usr/bin/env python3
"""Clients for the listener benchmark (listener.sh), loopback only, every loop bounded in time.

  hostile.py hold PORT COUNT SECONDS
      opens COUNT TCP connections to 127.0.0.1:PORT that never send a byte, prints "held N" once
      they are open, then holds them until stdin closes or SECONDS pass.
  hostile.py flood PORT PID USER PASSWORD CLIENTS SECONDS
      CLIENTS threads send /metrics with USER and a new wrong password each time, for SECONDS;
      beside them one process makes remembered scrapes (USER:PASSWORD, after one first scrape) one
      after another, 0.1 s apart. Prints the service's CPU (cores) over the flood from
      /proc/PID/stat, the flood's answers by status, and the remembered scrapes' times.
"""
import base64
import http.client
import multiprocessing
import os
import resource
import select
import socket
import statistics
import sys
import threading
import time


def hold(port, count, seconds):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = count + 64
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
    sockets = []
    deadline = time.monotonic() + min(seconds, 300)
    for _ in range(count):
        if time.monotonic() > deadline:
            break
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(5)
        try:
            s.connect(("127.0.0.1", port))
        except OSError as error:
            print(f"connect failed after {len(sockets)}: {error}", file=sys.stderr)
            s.close()
            break
        sockets.append(s)
    print(f"held {len(sockets)}", flush=True)
    # Until the driver closes stdin, or the time is up.
    left = deadline - time.monotonic()
    if left > 0:
        select.select([sys.stdin], [], [], left)
    for s in sockets:
        s.close()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def auth(user, password):
    token = base64.b64encode(f"{user}:{password}".encode()).decode()
    return {"Authorization": f"Basic {token}"}


def request(connection, headers):
    connection.request("GET", "/metrics", headers=headers)
    answer = connection.getresponse()
    answer.read()
    return answer.status


def flood_client(port, user, stop_at, number, counts, lock):
    connection = None
    n = 0
    while time.monotonic() < stop_at:
        n += 1
        try:
            if connection is None:
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            status = request(connection, auth(user, f"wrong-{number}-{n}"))
        except (OSError, http.client.HTTPException):
            status = "error"
            if connection is not None:
                connection.close()
            connection = None
        with lock:
            counts[status] = counts.get(status, 0) + 1
    if connection is not None:
        connection.close()


def remembered(port, user, password, stop_at, out):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    first = request(connection, auth(user, password))
    times, statuses = [], {}
    while time.monotonic() < stop_at:
        start = time.perf_counter()
        try:
            status = request(connection, auth(user, password))
        except (OSError, http.client.HTTPException):
            status = "error"
            connection.close()
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        times.append((time.perf_counter() - start) * 1000)
        statuses[status] = statuses.get(status, 0) + 1
        time.sleep(0.1)
    out.put((first, times, statuses))


def flood(port, pid, user, password, clients, seconds):
    seconds = min(seconds, 300)
    start = time.monotonic()
    stop_at = start + seconds
    results = multiprocessing.Queue()
    sampler = multiprocessing.Process(target=remembered, args=(port, user, password, stop_at, results))
    cpu_before = cpu_seconds(pid)
    sampler.start()
    counts, lock = {}, threading.Lock()
    threads = [threading.Thread(target=flood_client, args=(port, user, stop_at, n, counts, lock))
               for n in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=seconds + 60)
    elapsed = time.monotonic() - start
    cpu = cpu_seconds(pid) - cpu_before
    first, times, statuses = results.get(timeout=60)
    sampler.join(timeout=10)
    times.sort()
    print(f"service CPU over the flood: {cpu / elapsed:.2f} cores ({cpu:.1f} s in {elapsed:.1f} s)")
    print("flood answers: " + ", ".join(f"{k} {v}" for k, v in sorted(counts.items(), key=str)))
    if times:
        p90 = times[min(len(times) - 1, int(len(times) * 0.9))]
        print(f"remembered scrapes: first {first}, then {statuses}; ms median {statistics.median(times):.1f}"
              f" p90 {p90:.1f} min {times[0]:.1f} max {times[-1]:.1f} (n={len(times)})")


def main():
    mode = sys.argv[1]
    if mode == "hold":
        hold(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
    elif mode == "flood":
        flood(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5], int(sys.argv[6]), float(sys.argv[7]))
    else:
        sys.exit(f"hostile.py: unknown mode {mode}")


if __name__ == "__main__":
    main()
