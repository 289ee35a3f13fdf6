#!/usr/bin/python3
"""The welcome page while a large listing is scraped on the same service: one scrape of LISTING
(served whole by a broker on loopback, plain or gzip) at a time, and meanwhile GET / on a fresh
connection every 20 ms; for each executable given, in alternated turns, the welcome page's median,
p99 and longest time, the scrape's time and the service's peak resident memory (VmHWM).

    bench/scrape/loop_free.py LISTING.json AFTER_EXE [BEFORE_EXE] [--turns N] [--gzip]

Each service runs in a private mount namespace whose /run holds a private system-logger socket
(tests/e2e/harness.py); everything started is stopped by its PID.
"""
import argparse
import gzip
import http.server
import os
import statistics
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import harness  # noqa: E402


class ListingBroker(harness._Stoppable):
    """Answers every request with the whole listing, gzip-compressed when asked to be."""

    def __init__(self, body, packed):
        super().__init__()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                if packed:
                    self.send_header("Content-Encoding", "gzip")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}"
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()

    def _stop(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(5.0)


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line for line in f if line.startswith("VmHWM:")).split()[1])


def turn(executable, url):
    work = harness.WorkDir(prefix="quenlor-loop-free-")
    run = work.sub("run")
    logger = harness.SyslogSocket(os.path.join(run, "syslog"))
    exporter = harness.Exporter(executable, run, url)
    try:
        done = threading.Event()
        scrape = {}

        def scraper():
            started = time.monotonic()
            answer = harness.http_request(exporter.port, "/metrics", timeout=300)
            scrape.update(status=answer.status, seconds=time.monotonic() - started)
            done.set()
        thread = threading.Thread(target=scraper)
        thread.start()
        took = []
        while not done.is_set():
            started = time.monotonic()
            harness.http_request(exporter.port, "/", timeout=300)
            took.append(time.monotonic() - started)
            done.wait(0.02)
        thread.join(300)
        took.sort()
        return {"median_ms": 1000 * statistics.median(took), "p99_ms": 1000 * took[int(len(took) * 0.99)],
                "max_ms": 1000 * took[-1], "samples": len(took), "scrape_s": scrape["seconds"],
                "status": scrape["status"], "peak_mb": peak_kib(exporter.pid) / 1024}
    finally:
        exporter.stop()
        logger.stop()
        work.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("listing")
    parser.add_argument("after")
    parser.add_argument("before", nargs="?")
    parser.add_argument("--turns", type=int, default=3)
    parser.add_argument("--gzip", action="store_true")
    args = parser.parse_args()
    with open(args.listing, "rb") as f:
        body = f.read()
    if args.gzip:
        body = gzip.compress(body, 6)
    broker = ListingBroker(body, args.gzip)
    versions = [("after", args.after)] + ([("before", args.before)] if args.before else [])
    results = {name: [] for name, _ in versions}
    try:
        for n in range(args.turns):
            for name, exe in (versions if n % 2 == 0 else list(reversed(versions))):
                result = turn(exe, broker.url)
                results[name].append(result)
                print(f"turn {n + 1} {name}: " + ", ".join(f"{k} {v:.1f}" if isinstance(v, float) else f"{k} {v}"
                                                          for k, v in result.items()), flush=True)
    finally:
        broker.stop()
    for name, rows in results.items():
        print(f"{name}: median of {len(rows)} turns: " + ", ".join(
            f"{key} {statistics.median(row[key] for row in rows):.1f}"
            for key in ("median_ms", "p99_ms", "max_ms", "scrape_s", "peak_mb")))


if __name__ == "__main__":
    main()
