#!/usr/bin/python3
"""The real executable on bad days: a hung broker and collectors that give up, a flood of scrapes,
a low open-files limit, a system logger that stops reading.

    /usr/bin/python3 tests/e2e/test_bad_days.py --exporter build/asan/src/quenlor-exporter [unittest args]
"""

import os
import re
import resource
import socket
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True

import harness  # noqa: E402
from harness import (  # noqa: E402
    LOG_HEADER, METRIC, SYSLOG_HEADER, ExporterTestCase, free_port, http_request, listing, metric_line,
    stop_pid, wait_until)

ITEMS = [(f"{METRIC}_a", "rabbit@h", 1), (f"{METRIC}_b", "rabbit@h", 0)]
BODY = b"".join(metric_line(*item) for item in ITEMS)


class HungBroker(harness._Stoppable):
    """Accepts connections and reads the request; then, by mode, never answers ("silent"), sends a
    head and half a body and stalls ("half"), or answers a listing ("answer"). Counts the
    connections its peer closed."""

    def __init__(self, mode="silent"):
        super().__init__()
        self.mode = mode
        self.closed_by_peer = 0
        self._lock = threading.Lock()
        self._listener = socket.create_server(("127.0.0.1", 0), backlog=512)
        self.url = f"http://127.0.0.1:{self._listener.getsockname()[1]}"
        self._conns = []
        self._running = True
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while self._running:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                self._conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            while True:
                request = b""
                while b"\r\n\r\n" not in request:
                    chunk = conn.recv(65536)
                    if not chunk:
                        with self._lock:
                            self.closed_by_peer += 1
                        return
                    request += chunk
                body = listing(ITEMS)
                if self.mode == "answer":
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                 str(len(body)).encode() + b"\r\n\r\n" + body)
                    continue
                if self.mode == "half":
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: " + str(len(body)).encode() +
                                 b"\r\n\r\n" + body[: len(body) // 2])
                # Stall until the peer goes (bounded by the test's own end).
                while conn.recv(65536):
                    pass
                with self._lock:
                    self.closed_by_peer += 1
                return
        except OSError:
            return

    def closes(self):
        with self._lock:
            return self.closed_by_peer

    def _stop(self):
        self._running = False
        self._listener.close()
        with self._lock:
            for conn in self._conns:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                conn.close()
        self._thread.join(5.0)


def threads_and_descriptors(pid):
    with open(f"/proc/{pid}/status") as f:
        threads = int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))
    return threads, len(os.listdir(f"/proc/{pid}/fd"))


def scrape_and_give_up(port, timeout):
    try:
        http_request(port, "/metrics", timeout=timeout)
    except OSError:
        pass


class AbandonedScrapes(ExporterTestCase):
    def check_abandoned_scrapes_give_everything_back(self, mode):
        broker = HungBroker(mode)
        self.addCleanup(broker.stop)
        run = self.run_dir()
        logger = self.syslog(run)
        exporter = self.exporter(run, broker.url)
        self.assertEqual(exporter.get("/").status, 200)
        baseline = threads_and_descriptors(exporter.pid)

        count = 20
        clients = [threading.Thread(target=scrape_and_give_up, args=(exporter.port, 1.0)) for _ in range(count)]
        for client in clients:
            client.start()
        for client in clients:
            client.join(30)

        def given_back():
            threads, descriptors = threads_and_descriptors(exporter.pid)
            return threads <= baseline[0] and descriptors <= baseline[1] + 1  # + the logger's socket
        wait_until(given_back, 20, lambda: f"threads and descriptors back to {baseline}, now "
                                           f"{threads_and_descriptors(exporter.pid)}")
        wait_until(lambda: broker.closes() >= count, 10, "the broker to see every connection closed")

        abandoned = re.compile(SYSLOG_HEADER + LOG_HEADER + rb"scrape abandoned: Get \"" +
                               re.escape(broker.url.encode()) + rb"/api/queues\?page=1&name=" + METRIC.encode() +
                               rb"\": the client went away before the broker answered\n")
        wait_until(lambda: sum(1 for m in logger.messages() if abandoned.fullmatch(m)) == count, 10,
                   lambda: f"{count} abandon lines; got {logger.messages()[-3:]}")

        broker.mode = "answer"
        answer = exporter.get("/metrics")
        self.assertEqual(answer.status, 200, answer)
        self.assertEqual(answer.body, BODY)

    def test_a_broker_that_never_answers(self):
        self.check_abandoned_scrapes_give_everything_back("silent")

    def test_a_broker_that_stalls_in_the_body(self):
        self.check_abandoned_scrapes_give_everything_back("half")


class SlowBroker(harness._Stoppable):
    """Answers a listing after a delay, and tells the most requests it ever held at once."""

    def __init__(self, delay):
        super().__init__()
        self._lock = threading.Lock()
        self.now = 0
        self.most = 0
        self.total = 0

        def answer(index, path):
            with self._lock:
                self.now += 1
                self.total += 1
                self.most = max(self.most, self.now)
            time.sleep(delay)
            with self._lock:
                self.now -= 1
            return 200, listing(ITEMS)

        self._fake = harness.FakeBroker(answer)
        self.url = self._fake.url

    def _stop(self):
        self._fake.stop()


class Flood(ExporterTestCase):
    def flood(self, cap, count=40):
        broker = SlowBroker(2.0)
        self.addCleanup(broker.stop)
        run = self.run_dir()
        logger = self.syslog(run)
        exporter = self.exporter(run, broker.url, args=["-web.max-requests", str(cap)])
        answers = [None] * count

        def scrape(i):
            answers[i] = http_request(exporter.port, "/metrics", timeout=30)

        started = time.monotonic()
        clients = [threading.Thread(target=scrape, args=(i,)) for i in range(count)]
        for client in clients:
            client.start()
        for client in clients:
            client.join(60)
        elapsed = time.monotonic() - started
        return broker, logger, exporter, answers, elapsed

    def test_scrapes_beyond_the_cap_get_503_and_never_reach_the_broker(self):
        broker, logger, exporter, answers, elapsed = self.flood(cap=4)
        statuses = sorted(a.status for a in answers)
        self.assertEqual(statuses.count(200), broker.total)
        self.assertEqual(broker.most, 4)
        self.assertEqual(statuses.count(503) + statuses.count(200), len(answers))
        for refused in (a for a in answers if a.status == 503):
            self.assertEqual(refused.header("Retry-After"), "1")
            self.assertEqual(refused.body, b"too many scrapes in flight (4); try again later\n")
        refusal_lines = [m for m in logger.messages() if b"scrape refused" in m]
        self.assertGreaterEqual(len(refusal_lines), 1)
        self.assertLessEqual(len(refusal_lines), int(elapsed) + 2)
        # Once the burst has passed the service answers as usual.
        answer = exporter.get("/metrics")
        self.assertEqual(answer.status, 200, answer)
        self.assertEqual(answer.body, BODY)

    def test_zero_lifts_the_cap(self):
        broker, _, _, answers, _ = self.flood(cap=0, count=30)
        self.assertEqual([a.status for a in answers], [200] * 30)
        self.assertEqual(broker.most, 30)


class Limits(ExporterTestCase):
    def test_the_soft_open_files_limit_is_raised_to_the_hard_one(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        low = min(256, hard)
        port = free_port()
        proc = subprocess.Popen([harness.EXECUTABLE, "-listen-port", f"127.0.0.1:{port}"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (low, hard)))
        self.addCleanup(lambda: (stop_pid(proc.pid), proc.wait(5), proc.stderr.close()))
        def serving():
            if proc.poll() is not None:
                self.fail(f"the exporter exited: {proc.stderr.read()!r}")
            try:
                return http_request(port, "/", timeout=1).status == 200
            except OSError:
                return False
        wait_until(serving, 15, "the exporter to listen")
        with open(f"/proc/{proc.pid}/limits") as f:
            row = next(line for line in f if line.startswith("Max open files"))
        self.assertEqual(row.split()[3:5], [str(hard), str(hard)], row)


class StuckLogger(ExporterTestCase):
    def test_a_logger_that_stops_reading_holds_no_scrape(self):
        run = self.run_dir()
        # A datagram socket nobody reads: its queue fills and sends block, as with a hung logger.
        stuck = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(stuck.close)
        stuck.bind(os.path.join(run, "syslog"))
        closed = free_port()  # nothing listens: every scrape fails and logs one line
        exporter = self.exporter(run, f"http://127.0.0.1:{closed}")
        self.assertEqual(exporter.get("/metrics", timeout=15).status, 502)  # connects the logger
        # Fill the socket's queue from here, as a logger that stopped reading would let it fill.
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as filler:
            filler.setblocking(False)
            for _ in range(100000):
                try:
                    filler.sendto(b"<190>filler", os.path.join(run, "syslog"))
                except BlockingIOError:
                    break
        for i in range(8):
            answer = exporter.get("/metrics", timeout=15)
            self.assertEqual(answer.status, 502, f"scrape {i}: {answer}")

        # The logger reads again: the queue drains and a new failure's line arrives.
        stuck.setblocking(False)
        try:
            while stuck.recv(1 << 17):
                pass
        except BlockingIOError:
            pass
        stuck.setblocking(True)
        stuck.settimeout(10)
        self.assertEqual(exporter.get("/metrics", timeout=15).status, 502)
        got = b""
        while b"Get \"http://127.0.0.1:" not in got:
            got = stuck.recv(1 << 17)
        self.assertRegex(got, SYSLOG_HEADER + LOG_HEADER + rb"Get \"")


if __name__ == "__main__":
    harness.main()
