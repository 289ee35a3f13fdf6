#!/usr/bin/env python3
"""What scrapes cost the broker and the process when many come at once, before and after, each
figure from fresh services run in turn (loopback only; every service started is stopped by its PID):

  flood   clients that ask for /metrics and leave 5 ms later, over and over (CLIENTS threads for
          FLOOD_SECONDS), against a broker that takes 2 s an answer and goes on computing it after
          its connection closed, as a real broker does: the most requests in progress on the
          broker at once, the requests it got, and the "scrape abandoned" lines logged
  names   one scrape of a gzip listing of 14,000 queues with 60 KiB names (1.25 MB on the wire):
          the peak resident memory (VmHWM) and the resident memory 5 s later
  million eight scrapes at once of a gzip listing of 1,000,000 queues: the same figures

    bench/scrape/shared_reads.py AFTER_EXE [BEFORE_EXE]
    Environment: PARTS ("flood names million"), CLIENTS (32), FLOOD_SECONDS (10), REPS (2)
"""
import gzip
import http.client
import os
import re
import socket
import socketserver
import subprocess
import sys
import threading
import time

PARTS = os.environ.get("PARTS", "flood names million").split()
CLIENTS = int(os.environ.get("CLIENTS", "32"))
FLOOD_SECONDS = float(os.environ.get("FLOOD_SECONDS", "10"))
REPS = int(os.environ.get("REPS", "2"))
CONSUMER = "q"


class Broker:
    """On loopback: every request is answered with `body` (gzip-encoded when `packed`) after `delay`
    seconds; the request counts as in progress for that whole time, whether or not its client is
    still there. Keeps the most in progress at once and the total."""

    def __init__(self, body, packed, delay):
        self.now = self.most = self.total = 0
        lock = threading.Lock()
        head = ("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n" +
                ("content-encoding: gzip\r\n" if packed else "") +
                f"content-length: {len(body)}\r\n\r\n").encode()
        broker = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                sock = self.request
                sock.settimeout(30)
                while True:
                    request = b""
                    try:
                        while b"\r\n\r\n" not in request:
                            piece = sock.recv(65536)
                            if not piece:
                                return
                            request += piece
                    except OSError:
                        return
                    with lock:
                        broker.now += 1
                        broker.total += 1
                        broker.most = max(broker.most, broker.now)
                    time.sleep(delay)
                    with lock:
                        broker.now -= 1
                    try:
                        sock.sendall(head + body)
                    except OSError:
                        return

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            allow_reuse_address = True
            request_queue_size = 4096

        self._server = Server(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def stop(self):
        self._server.shutdown()
        self._server.server_close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    def __init__(self, exe, url, log_path):
        self.port = free_port()
        self._log = open(log_path, "wb")
        self.proc = subprocess.Popen([exe, "-listen-port", f"127.0.0.1:{self.port}", "-url", url,
                                      "-consumer", CONSUMER, "-log.target", "stderr"],
                                     stdout=subprocess.DEVNULL, stderr=self._log)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("the service did not listen")

    def status(self, key):
        with open(f"/proc/{self.proc.pid}/status") as f:
            return int(re.search(rf"^{key}:\s+(\d+)", f.read(), re.M).group(1))

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
        self._log.close()


def scrape(port, timeout=300):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", "/metrics", headers={"Accept-Encoding": "identity"})
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def flood(exe, log_path):
    broker = Broker(b'{"page":1,"page_count":1,"items":[{"consumers":1,"name":"q1","node":"n"}]}', False, 2.0)
    service = Service(exe, broker.url, log_path)
    stop = threading.Event()
    asked = [0]

    def ask_and_leave():
        while not stop.is_set():
            try:
                conn = socket.create_connection(("127.0.0.1", service.port), timeout=5)
                conn.sendall(b"GET /metrics HTTP/1.1\r\nHost: e\r\n\r\n")
                time.sleep(0.005)
                conn.close()
                asked[0] += 1
            except OSError:
                pass
    clients = [threading.Thread(target=ask_and_leave) for _ in range(CLIENTS)]
    for client in clients:
        client.start()
    time.sleep(FLOOD_SECONDS)
    stop.set()
    for client in clients:
        client.join(30)
    service.stop()
    broker.stop()
    lines = open(log_path, "rb").read().count(b"scrape abandoned")
    return f"{asked[0]} scrapes asked; broker: {broker.most} requests in progress at most, {broker.total} in all; " \
           f"{lines} 'scrape abandoned' lines"


def peak(exe, log_path, body, scrapes):
    broker = Broker(body, True, 0.5)  # the scrapes arrive while the first is in flight
    service = Service(exe, broker.url, log_path)
    idle = service.status("VmRSS")
    results = [None] * scrapes

    def one(i):
        results[i] = scrape(service.port)
    threads = [threading.Thread(target=one, args=(i,)) for i in range(scrapes)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(600)
    hwm = service.status("VmHWM")
    time.sleep(5)
    later = service.status("VmRSS")
    service.stop()
    broker.stop()
    statuses = sorted({status for status, _ in results})
    first = results[0][1][:120]
    return f"statuses {statuses}; idle {idle / 1024:.1f} MB, peak {hwm / 1024:.1f} MB, 5 s later " \
           f"{later / 1024:.1f} MB; broker asked {broker.total} times; answer starts {first!r}"


def listing(count, name):
    items = b",".join(b'{"consumers":1,"name":"%s%d","node":"rabbit@h"}' % (name, i) for i in range(count))
    return gzip.compress(b'{"page":1,"page_count":1,"items":[' + items + b"]}", compresslevel=9)


def main():
    exes = [("after", sys.argv[1])] + ([("before", sys.argv[2])] if len(sys.argv) > 2 else [])
    work = os.environ.get("WORK", "/tmp")
    bodies = {}
    if "names" in PARTS:
        bodies["names"] = (listing(14_000, b"q" * 61_440), 1)
    if "million" in PARTS:
        bodies["million"] = (listing(1_000_000, b"q"), 8)
    for part, (body, _) in bodies.items():
        print(f"{part}: {len(body)} gzip bytes", flush=True)
    for rep in range(REPS):
        order = exes if rep % 2 == 0 else list(reversed(exes))
        for part in PARTS:
            for version, exe in order:
                log_path = os.path.join(work, f"shared-reads-{part}-{version}.log")
                if part == "flood":
                    figure = flood(exe, log_path)
                else:
                    body, scrapes = bodies[part]
                    figure = peak(exe, log_path, body, scrapes)
                print(f"rep {rep + 1}, {part}, {version}: {figure}", flush=True)


if __name__ == "__main__":
    main()
