#!/usr/bin/env python3
"""Clients for the listener benchmark (listener.sh), loopback only, every loop bounded in time.

  hostile.py hold PORT COUNT SECONDS
      opens COUNT TCP connections to 127.0.0.1:PORT that never send a byte, from eight loopback
      addresses (127.0.0.2 to .9, so none holds more than an eighth: the service lets one address
      hold at most half its bound), prints "held N" once they are open, then holds them until stdin
      closes or SECONDS pass.
  hostile.py flood PORT PID USER PASSWORD CLIENTS SECONDS
      CLIENTS threads send /metrics with USER and a new wrong password each time, for SECONDS;
      beside them one process makes remembered scrapes (USER:PASSWORD, after one first scrape) one
      after another, 0.1 s apart. Prints the service's CPU (cores) over the flood from
      /proc/PID/stat, the flood's answers by status, and the remembered scrapes' times.
  hostile.py slowbodies PORT CLIENTS SECONDS
      CLIENTS connections from 127.0.0.2 send a head with Content-Length: 60000, then a body byte a
      second, and are opened again when closed; meanwhile a collector from 127.0.0.1 asks for
      /metrics on a new connection once a second (5 s timeout), SECONDS times. Prints how many of
      its probes were answered, and how often the attacker had to reconnect.
  hostile.py bigheads PORT PID CLIENTS
      CLIENTS connections from 127.0.0.2 to .9 each send about 1 MB of a request head that never
      ends, as fast as the service takes it; the service's resident memory (VmRSS, /proc/PID) at its
      highest while they send, then 2 s and 10 s after they all closed.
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


def connect_from(address, port, timeout=5):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.bind((address, 0))
        s.connect(("127.0.0.1", port))
    except OSError:
        s.close()
        raise
    return s


def hold(port, count, seconds):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = count + 64
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
    sockets = []
    deadline = time.monotonic() + min(seconds, 300)
    for i in range(count):
        if time.monotonic() > deadline:
            break
        try:
            s = connect_from(f"127.0.0.{2 + i % 8}", port)
        except OSError as error:
            print(f"connect failed after {len(sockets)}: {error}", file=sys.stderr)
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


def probe(port):
    """One collector's scrape on a new connection from 127.0.0.1: its status, or what went wrong."""
    try:
        s = connect_from("127.0.0.1", port)
        try:
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
            answer = s.recv(64)
            return answer.split(b" ", 2)[1].decode() if answer else "closed"
        finally:
            s.close()
    except (OSError, IndexError) as error:
        return type(error).__name__


def slowbodies(port, clients, seconds):
    seconds = min(seconds, 300)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < clients + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(clients + 64, hard), hard))
    head = b"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 60000\r\n\r\n"
    stop = threading.Event()
    reconnects = [0]

    def attack():
        socks = [None] * clients
        while not stop.is_set():
            for i, s in enumerate(socks):
                try:
                    if s is None:
                        s = socks[i] = connect_from("127.0.0.2", port, timeout=1)
                        s.sendall(head)
                        reconnects[0] += 1
                    s.send(b"x")
                except OSError:
                    if s is not None:
                        s.close()
                    socks[i] = None
            stop.wait(1.0)
        for s in socks:
            if s is not None:
                s.close()

    attacker = threading.Thread(target=attack)
    attacker.start()
    time.sleep(2)  # the attacker's connections are open
    answers = []
    for _ in range(int(seconds)):
        started = time.monotonic()
        answers.append(probe(port))
        time.sleep(max(0.0, 1.0 - (time.monotonic() - started)))
    stop.set()
    attacker.join(60)
    ok = sum(1 for a in answers if a == "200")
    failed = {}
    for a in answers:
        if a != "200":
            failed[a] = failed.get(a, 0) + 1
    print(f"probes answered {ok} of {len(answers)}; failed: {failed or 'none'}; attacker connections opened "
          f"{reconnects[0]}")


def resident_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def bigheads(port, pid, clients):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < clients + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(clients + 64, hard), hard))
    head = b"GET / HTTP/1.1\r\nHost: t\r\n" + b"".join(b"X-Fill-%d: %s\r\n" % (i, b"f" * 8000)
                                                         for i in range(127))  # about 1 MB, never ended
    idle = resident_kb(pid)
    pending = []
    for i in range(clients):
        try:
            s = connect_from(f"127.0.0.{2 + i % 8}", port)
        except OSError:
            continue
        s.setblocking(False)
        pending.append([s, memoryview(head)])
    opened = len(pending)
    peak = idle
    done = []
    poller = select.poll()  # select() takes no descriptor past 1023
    for s, _ in pending:
        poller.register(s.fileno(), select.POLLOUT)
    deadline = time.monotonic() + 120
    while pending and time.monotonic() < deadline:
        writable = {fd for fd, _ in poller.poll(500)}
        keep = []
        for item in pending:
            s, rest = item
            if s.fileno() in writable:
                try:
                    rest = rest[s.send(rest[:65536]):]
                except OSError:
                    poller.unregister(s.fileno())
                    s.close()
                    continue
            if len(rest):
                keep.append([s, rest])
            else:
                poller.unregister(s.fileno())
                done.append([s, rest])
        pending = keep
        peak = max(peak, resident_kb(pid))
    time.sleep(2)
    peak = max(peak, resident_kb(pid))
    for s, _ in pending + done:
        s.close()
    time.sleep(2)
    after2 = resident_kb(pid)
    time.sleep(8)
    after10 = resident_kb(pid)
    print(f"{opened} heads of {len(head)} bytes: VmRSS idle {idle} kB, peak {peak} kB (+{(peak - idle) / 1024:.1f} MB),"
          f" 2 s after closing {after2} kB, 10 s after {after10} kB (+{(after10 - idle) / 1024:.1f} MB)")


def main():
    mode = sys.argv[1]
    if mode == "hold":
        hold(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
    elif mode == "flood":
        flood(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5], int(sys.argv[6]), float(sys.argv[7]))
    elif mode == "slowbodies":
        slowbodies(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
    elif mode == "bigheads":
        bigheads(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
    else:
        sys.exit(f"hostile.py: unknown mode {mode}")


if __name__ == "__main__":
    main()
