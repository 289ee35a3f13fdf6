#!/usr/bin/python3
"""The real executable on bad days: a hung broker and collectors that give up, a flood of scrapes,
a low open-files limit, a system logger that stops reading, and clients that try to hold or burn
the service: silent connections by the thousand, slow heads, half TLS handshakes, a full connection
bound, a flood of wrong passwords, idle keep-alives, bodies too large.

    /usr/bin/python3 tests/e2e/test_bad_days.py --exporter build/asan/src/quenlor-exporter [unittest args]
"""

import base64
import http.client
import os
import re
import resource
import select
import signal
import socket
import subprocess
import sys
import threading
import time

import bcrypt  # python3-bcrypt

sys.dont_write_bytecode = True

import harness  # noqa: E402
from harness import (  # noqa: E402
    LOG_HEADER, METRIC, SYSLOG_HEADER, ExporterTestCase, SlowLogger, descriptors, folded, free_port,
    http_request, listing, metric_line, scrape_flood, stop_pid, wait_until)

ITEMS = [(f"{METRIC}_a", "rabbit@h", 1), (f"{METRIC}_b", "rabbit@h", 0)]
BODY = b"".join(metric_line(*item) for item in ITEMS)


class HungBroker(harness._Stoppable):
    """Accepts connections and reads the request; then, by mode, never responds ("silent"), sends a
    head and half a body and stalls ("half"), or responds with a listing ("respond"). Counts the
    connections its peer closed."""

    def __init__(self, mode="silent"):
        super().__init__()
        self.mode = mode
        self.closed_by_peer = 0
        self.closed_at = []  # when each of them was seen closed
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
                            self.closed_at.append(time.monotonic())
                        return
                    request += chunk
                body = listing(ITEMS)
                if self.mode == "respond":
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
                    self.closed_at.append(time.monotonic())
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

        # Beyond the logger's socket, each event loop that ran a transfer keeps its libcurl multi
        # handle, with the pair of sockets it wakes itself with, until it has been idle 90 s.
        kept = 1 + 2 * (os.cpu_count() or 1)

        def given_back():
            threads, descriptors = threads_and_descriptors(exporter.pid)
            return threads <= baseline[0] and descriptors <= baseline[1] + kept
        wait_until(given_back, 20, lambda: f"threads and descriptors back to {baseline}, now "
                                           f"{threads_and_descriptors(exporter.pid)}")
        # The scrapes came together and shared one read: every connection the broker accepted is
        # closed once the last of them left.
        wait_until(lambda: 1 <= broker.closes() == len(broker._conns), 10,
                   "the broker to see every connection closed")

        # Folded as the client causes them: every abandoned scrape is told of, in a line or in a count.
        abandoned = (rb"scrape abandoned: Get \"" + re.escape(broker.url.encode()) + rb"/api/queues\?page=1&name=" +
                     METRIC.encode() + rb"\": the client went away before the broker answered")
        wait_until(lambda: folded(logger.messages(), abandoned)[1] == count, 10,
                   lambda: f"{count} abandoned scrapes told of; got {logger.messages()[-3:]}")
        self.assertLessEqual(sum(1 for m in logger.messages() if b"scrape abandoned" in m), 3)

        broker.mode = "respond"
        response = exporter.get("/metrics")
        self.assertEqual(response.status, 200, response)
        self.assertEqual(response.body, BODY)

    def test_a_broker_that_never_responds(self):
        self.check_abandoned_scrapes_give_everything_back("silent")

    def test_a_broker_that_stalls_in_the_body(self):
        self.check_abandoned_scrapes_give_everything_back("half")


class SlowBroker(harness._Stoppable):
    """Responds with a listing after a delay, and tells the most requests it ever held at once."""

    def __init__(self, delay):
        super().__init__()
        self._lock = threading.Lock()
        self.now = 0
        self.most = 0
        self.total = 0

        def response(index, path):
            with self._lock:
                self.now += 1
                self.total += 1
                self.most = max(self.most, self.now)
            time.sleep(delay)
            with self._lock:
                self.now -= 1
            return 200, listing(ITEMS)

        self._fake = harness.FakeBroker(response)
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
        responses = [None] * count

        def scrape(i):
            responses[i] = http_request(exporter.port, "/metrics", timeout=30)

        started = time.monotonic()
        clients = [threading.Thread(target=scrape, args=(i,)) for i in range(count)]
        for client in clients:
            client.start()
        for client in clients:
            client.join(60)
        elapsed = time.monotonic() - started
        return broker, logger, exporter, responses, elapsed

    def test_scrapes_beyond_the_cap_get_503_and_never_reach_the_broker(self):
        broker, logger, exporter, responses, elapsed = self.flood(cap=4)
        statuses = sorted(a.status for a in responses)
        # The four admitted share one read.
        self.assertEqual(statuses.count(200), 4)
        self.assertEqual(broker.total, 1)
        self.assertEqual(statuses.count(503) + statuses.count(200), len(responses))
        for refused in (a for a in responses if a.status == 503):
            self.assertEqual(refused.header("Retry-After"), "1")
            self.assertEqual(refused.body, b"too many scrapes in flight (4); try again later\n")
        refusal_lines = [m for m in logger.messages() if b"scrape refused" in m]
        self.assertGreaterEqual(len(refusal_lines), 1)
        self.assertLessEqual(len(refusal_lines), int(elapsed) + 2)
        # Once the burst has passed the service responds as usual.
        response = exporter.get("/metrics")
        self.assertEqual(response.status, 200, response)
        self.assertEqual(response.body, BODY)

    def test_zero_lifts_the_cap(self):
        # More than the default cap at once, all answered from one read.
        broker, _, _, responses, _ = self.flood(cap=0, count=80)
        self.assertEqual([a.status for a in responses], [200] * 80)
        self.assertEqual(broker.total, 1)

    def test_clients_that_ask_and_leave_never_have_more_broker_requests_than_the_cap(self):
        # Each client asks and leaves 5 ms later, over and over, while the broker takes 2 s an
        # answer and goes on computing it after its connection closed.
        broker = SlowBroker(2.0)
        self.addCleanup(broker.stop)
        run = self.run_dir()
        logger = self.syslog(run)
        cap = 8
        exporter = self.exporter(run, broker.url, args=["-web.max-requests", str(cap), "-scrape.timeout", "3s"])
        stop = threading.Event()
        asked = [0]

        def ask_and_leave():
            while not stop.is_set():
                try:
                    conn = socket.create_connection(("127.0.0.1", exporter.port), timeout=5)
                    conn.sendall(b"GET /metrics HTTP/1.1\r\nHost: e\r\n\r\n")
                    time.sleep(0.005)
                    conn.close()
                    asked[0] += 1
                except OSError:
                    pass
        started = time.monotonic()
        clients = [threading.Thread(target=ask_and_leave) for _ in range(16)]
        for client in clients:
            client.start()
        time.sleep(6)
        stop.set()
        for client in clients:
            client.join(30)
        elapsed = time.monotonic() - started
        self.assertGreater(asked[0], 1000)
        self.assertGreaterEqual(broker.most, 1)
        self.assertLessEqual(broker.most, cap)
        # The abandoned scrapes are told in one line a second at most.
        wait_until(lambda: any(b"more in the last second" in m for m in logger.messages()), 10, "a folded line")
        lines = [m for m in logger.messages() if b"scrape abandoned" in m]
        self.assertLessEqual(len(lines), int(elapsed) + 3, lines[:5])
        # Once the stopped reads' deadlines have passed, a collector is answered as usual.
        time.sleep(3.5)
        response = exporter.get("/metrics")
        self.assertEqual(response.status, 200, response)
        self.assertEqual(response.body, BODY)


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


def stuck_logger_and_dead_broker(test):
    """A system logger that stopped reading (a datagram socket nobody reads, its queue filled from
    here as a hung journal's fills, so sends block) and a service whose every scrape fails at once
    (nothing listens at its broker's port) and logs one line; the logger connected."""
    run = test.run_dir()
    stuck = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    test.addCleanup(stuck.close)
    stuck.bind(os.path.join(run, "syslog"))
    exporter = test.exporter(run, f"http://127.0.0.1:{free_port()}")
    test.assertEqual(exporter.get("/metrics", timeout=15).status, 502)  # connects the logger
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as filler:
        filler.setblocking(False)
        for _ in range(100000):
            try:
                filler.sendto(b"<190>filler", os.path.join(run, "syslog"))
            except BlockingIOError:
                break
    return stuck, exporter


class StuckLogger(ExporterTestCase):
    def test_a_logger_that_stops_reading_holds_no_scrape(self):
        stuck, exporter = stuck_logger_and_dead_broker(self)
        for i in range(8):
            response = exporter.get("/metrics", timeout=15)
            self.assertEqual(response.status, 502, f"scrape {i}: {response}")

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


class LogFlood(ExporterTestCase):
    """A client that makes the service fail as fast as it can, with the broker down and a logger that
    takes 2,000 lines a second: its failures cost the log a line a second, the lines waiting hold no
    logger connection each, and SIGTERM ends the service once what it holds is written."""

    def flood(self, seconds):
        """Eight clients scrape the dead broker for `seconds`; returns the logger, the exporter, the
        502 responses and the most descriptors the exporter held meanwhile."""
        run = self.run_dir()
        logger = SlowLogger(os.path.join(run, "syslog"))
        self.addCleanup(logger.stop)
        exporter = self.exporter(run, f"http://127.0.0.1:{free_port()}")
        self.assertEqual(exporter.get("/metrics").status, 502)  # connects the logger
        baseline = descriptors(exporter.pid)
        statuses, most = scrape_flood(exporter, seconds)
        self.assertEqual(set(statuses), {502})
        return logger, exporter, 1 + len(statuses), baseline, most

    def broker_failure(self, exporter):
        return rb'Get "' + re.escape(exporter.args[exporter.args.index("-url") + 1].encode()) + rb"/api/queues[^\n]+?"

    def test_a_flood_of_failures_costs_a_line_a_second_and_no_descriptor_a_line(self):
        logger, exporter, failed, baseline, most = self.flood(5)
        # The first failure at once, then a line a second telling how many it stands for: every
        # failure is told of, once the last second's line has come.
        failure = self.broker_failure(exporter)
        wait_until(lambda: folded(logger.messages(), failure)[1] == failed, 10,
                   lambda: f"{failed} failures told of; got {folded(logger.messages(), failure)[1]}")
        lines, _ = folded(logger.messages(), failure)
        self.assertLessEqual(len(lines), 5 + 3, [m.group(0) for m in lines])
        self.assertEqual([m for m in logger.messages() if b"log lines dropped" in m], [])
        # The eight clients' connections, the logger's one (and the next scrape's), what each event
        # loop's libcurl keeps, and a few in passing (a connection closing while the next is
        # accepted): nothing that grows with the lines waiting, where a socket a queued line held
        # took thousands.
        kept = 1 + 2 * (os.cpu_count() or 1)
        self.assertLessEqual(most, baseline + 8 + 2 + kept + 8)

    def test_sigterm_ends_the_service_once_the_log_is_written(self):
        logger, exporter, failed, _, _ = self.flood(1.5)
        # At once, while the last second's line is still held back and lines may wait in the queue.
        exporter.proc.send_signal(signal.SIGTERM)
        self.assertEqual(exporter.proc.wait(10), -signal.SIGTERM)  # ended by the signal, as before
        wait_until(lambda: folded(logger.messages(), self.broker_failure(exporter))[1] == failed, 5,
                   lambda: f"{failed} failures told of; got "
                           f"{folded(logger.messages(), self.broker_failure(exporter))[1]}")


def ok_broker(test):
    return test.fake_broker(lambda index, path: (200, listing(ITEMS)))


def exporter_threads(exporter):
    with open(f"/proc/{exporter.pid}/status") as f:
        return int(next(line for line in f if line.startswith("Threads:")).split()[1])


def closed_by_peer(sock, limit):
    """Whether the peer closes (or resets) the connection, sending nothing, within `limit` seconds."""
    return wait_all_closed([sock], limit) == 0


def wait_all_closed(socks, limit):
    """Waits, bounded, until the peer has closed every socket; returns how many it did not close."""
    deadline = time.monotonic() + limit
    left = {sock.fileno(): sock for sock in socks}
    poller = select.poll()
    for fd in left:
        poller.register(fd, select.POLLIN)
    while left and time.monotonic() < deadline:
        for fd, _ in poller.poll(500):
            try:
                data = left[fd].recv(1)
            except ConnectionResetError:
                data = b""
            poller.unregister(fd)
            if data == b"":
                del left[fd]
    return len(left)


class HostileClients(ExporterTestCase):
    """What a client that merely reaches the port can make the service spend is bounded."""

    def test_ten_thousand_silent_connections_keep_no_collector_out(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        count = min(10000, hard - 500)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        broker = ok_broker(self)
        exporter = self.exporter(self.run_dir(), broker.url, args=["-log.target", "stderr",
                                                                    "-web.read-header-timeout", "5s"])
        silent = []
        self.addCleanup(lambda: [sock.close() for sock in silent])
        for _ in range(count):
            silent.append(socket.create_connection(("127.0.0.1", exporter.port), timeout=10))
        # A scrape on a new connection gets its response at once, whatever the silent ones do.
        response = exporter.get("/metrics", timeout=10)
        self.assertEqual(response.status, 200, response)
        self.assertEqual(response.body, BODY)
        # No thread per connection: the event loop's threads, one scrape thread and the main one.
        self.assertLessEqual(exporter_threads(exporter), (os.cpu_count() or 1) + 3)
        # The head deadline closes them, without a response.
        self.assertEqual(wait_all_closed(silent, 60), 0)

    def test_slow_heads_and_idle_keep_alives_are_closed(self):
        broker = ok_broker(self)
        exporter = self.exporter(self.run_dir(), broker.url, args=[
            "-log.target", "stderr", "-web.read-header-timeout", "1s", "-web.idle-timeout", "1s"])
        slow = [socket.create_connection(("127.0.0.1", exporter.port), timeout=10) for _ in range(50)]
        self.addCleanup(lambda: [sock.close() for sock in slow])
        # A byte every 200 ms: the head never ends in time.
        for _ in range(3):
            for sock in slow:
                sock.sendall(b"G")
            time.sleep(0.2)
        idle = socket.create_connection(("127.0.0.1", exporter.port), timeout=10)
        self.addCleanup(idle.close)
        idle.sendall(b"GET / HTTP/1.1\r\nHost: t\r\n\r\n")
        self.assertTrue(idle.recv(65536).startswith(b"HTTP/1.1 200 OK\r\n"))
        self.assertEqual(wait_all_closed(slow, 30), 0)
        self.assertTrue(closed_by_peer(idle, 30))
        self.assertNotIn(b"http:", exporter.stderr())

    def test_a_full_connection_bound_still_lets_a_collector_in(self):
        broker = ok_broker(self)
        exporter = self.exporter(self.run_dir(), broker.url, args=["-log.target", "stderr",
                                                                    "-web.max-connections", "50"])
        silent = [socket.create_connection(("127.0.0.1", exporter.port), timeout=10) for _ in range(50)]
        self.addCleanup(lambda: [sock.close() for sock in silent])
        for _ in range(3):
            response = exporter.get("/metrics", timeout=10)
            self.assertEqual(response.status, 200, response)
        # The ones that had waited longest made room.
        self.assertTrue(closed_by_peer(silent[0], 10))

    def test_a_large_body_is_refused_unread(self):
        broker = ok_broker(self)
        exporter = self.exporter(self.run_dir(), broker.url, args=["-log.target", "stderr"])
        with socket.create_connection(("127.0.0.1", exporter.port), timeout=10) as sock:
            sock.sendall(b"POST /metrics HTTP/1.1\r\nHost: t\r\nContent-Length: 1048576\r\n\r\n")
            response = b""
            while b"\r\n\r\n" not in response:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                response += chunk
            self.assertTrue(response.startswith(b"HTTP/1.1 413 "), response)
            self.assertIn(b"\r\nConnection: close\r\n", response)
        self.assertEqual(broker.requests, [])

    def test_a_flood_of_wrong_passwords_leaves_the_collector_served(self):
        run = self.run_dir()
        broker = ok_broker(self)
        config = os.path.join(self.workdir.sub("web"), "web.yml")
        right = bcrypt.hashpw(b"right", bcrypt.gensalt(rounds=10)).decode()
        with open(config, "w") as f:
            f.write(f"basic_auth_users:\n  prometheus: {right}\n")
        exporter = self.exporter(run, broker.url, args=["-log.target", "stderr", "-web.config.file", config])

        def ask(password):
            conn = http.client.HTTPConnection("127.0.0.1", exporter.port, timeout=30)
            try:
                token = base64.b64encode(b"prometheus:" + password).decode()
                conn.request("GET", "/metrics", headers={"Authorization": "Basic " + token})
                resp = conn.getresponse()
                resp.read()
                return resp.status, resp.getheader("Retry-After")
            finally:
                conn.close()

        self.assertEqual(ask(b"right")[0], 200)  # remembered from now on
        stop = threading.Event()
        refused = []

        def flood(i):
            n = 0
            while not stop.is_set() and n < 200:
                refused.append(ask(f"wrong-{i}-{n}".encode()))
                n += 1

        flooders = [threading.Thread(target=flood, args=(i,)) for i in range(32)]
        for thread in flooders:
            thread.start()
        try:
            for _ in range(10):
                self.assertEqual(ask(b"right")[0], 200)
                time.sleep(0.1)
        finally:
            stop.set()
            for thread in flooders:
                thread.join(60)
        self.assertTrue(refused)
        for status, retry_after in refused:
            self.assertIn(status, (401, 429))
            if status == 429:
                self.assertEqual(retry_after, "1")


# --- a loop never waits ---------------------------------------------------------------------------

def welcome_latencies(port, stop, every=0.05):
    """GET / on a fresh connection every `every` seconds until `stop` is set; the seconds each took
    (a failed one counts as 30)."""
    took = []
    while not stop.is_set():
        started = time.monotonic()
        try:
            ok = http_request(port, "/", timeout=30).status == 200
        except OSError:
            ok = False
        took.append(time.monotonic() - started if ok else 30.0)
        stop.wait(every)
    return took


class WelcomeWatch:
    """Asks for the welcome page on fresh connections, from a thread of its own, while the test
    makes the service's loops busy; `done()` stops it and gives what it measured."""

    def __init__(self, port):
        self._stop = threading.Event()
        self._took = []
        self._thread = threading.Thread(target=lambda: self._took.extend(welcome_latencies(port, self._stop)))
        self._thread.start()

    def done(self):
        self._stop.set()
        self._thread.join(60)
        return sorted(self._took)


def assert_responded_at_once(test, took):
    # Every loop keeps responding while another connection's work runs: the welcome page comes in
    # milliseconds (a release build: p99 under 40 ms during a 200 MB listing, bench/scrape/loop_free.py),
    # where a loop that waited made it wait many seconds. Here the median within 250 ms and none later
    # than 3 s: the unoptimised sanitizer build, and CI running suites side by side on two shared
    # cores, stretch every figure, never to the seconds a waiting loop costs.
    test.assertGreaterEqual(len(took), 10, took)
    test.assertLessEqual(took[len(took) // 2], 0.25, took)
    test.assertLess(took[-1], 3.0, took[-10:])


def items_json(count, start=0):
    return b",".join(b'{"consumers":1,"name":"q%d","node":"n"}' % i for i in range(start, start + count))


class ListingStreamer(HungBroker):
    """A broker that responds to every request with a body it makes as it sends it: `chunks()` yields the
    body's pieces, sent chunked (and gzip-compressed when `gzip`). Notes when the peer closes."""

    def __init__(self, chunks, gzip=False):
        self._make = chunks
        self._gzip = gzip
        super().__init__("stream")

    def _serve(self, conn):
        import zlib
        try:
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                request += chunk
            head = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
            packer = zlib.compressobj(9, zlib.DEFLATED, 31) if self._gzip else None
            if packer:
                head += b"Content-Encoding: gzip\r\n"
            conn.sendall(head + b"\r\n")
            for piece in self._make():
                if packer:
                    piece = packer.compress(piece)
                if piece:
                    conn.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
            tail = packer.flush() if packer else b""
            if tail:
                conn.sendall(b"%x\r\n%s\r\n" % (len(tail), tail))
            conn.sendall(b"0\r\n\r\n")
            while conn.recv(65536):
                pass
        except OSError:
            pass
        with self._lock:
            self.closed_at.append(time.monotonic())


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(rb"^VmRSS:\s+(\d+)", f.read().encode(), re.M).group(1))


class LoopNeverWaits(ExporterTestCase):
    def test_a_hung_logger_while_the_broker_is_down_leaves_every_page_responding(self):
        stuck, exporter = stuck_logger_and_dead_broker(self)
        # Eight collectors scrape the dead broker as fast as they can, each failure a log line, until
        # far more lines were logged than the log's queue holds (4,096), or a minute has passed.
        stop = threading.Event()
        statuses = []

        def collector():
            while not stop.is_set():
                try:
                    statuses.append(http_request(exporter.port, "/metrics", timeout=30).status)
                except OSError:
                    statuses.append(0)
        collectors = [threading.Thread(target=collector) for _ in range(8)]
        watch = WelcomeWatch(exporter.port)
        for thread in collectors:
            thread.start()
        deadline = time.monotonic() + 60
        while len(statuses) < 6000 and time.monotonic() < deadline:
            time.sleep(0.1)
        stop.set()
        for thread in collectors:
            thread.join(60)
        took = watch.done()
        self.assertTrue(statuses and set(statuses) == {502}, set(statuses))
        assert_responded_at_once(self, took)

        # The logger reads again: the failures arrive folded, a line a second at most, the one that
        # stands for many saying how many; folded, they never filled the log's queue.
        stuck.settimeout(0.2)
        seen = []

        def folded_told():
            try:
                while True:
                    seen.append(stuck.recv(1 << 17))
            except OSError:
                pass
            lines, _ = folded(seen, rb"Get \"http://127\.0\.0\.1:\d+/api/queues[^\n]+?")
            return any(line.group(2) for line in lines)
        wait_until(folded_told, 30, lambda: f"a folded failure line; last got {seen[-2:]}")
        self.assertFalse([m for m in seen if b"log lines dropped" in m])

    def check_a_runaway_listing(self, chunks, gzip):
        broker = ListingStreamer(chunks, gzip)
        self.addCleanup(broker.stop)
        run = self.run_dir()
        logger = self.syslog(run)
        exporter = self.exporter(run, broker.url)
        idle = resident_kib(exporter.pid)
        watch = WelcomeWatch(exporter.port)
        peak = [idle]
        result = {}

        def scrape():
            result["response"] = http_request(exporter.port, "/metrics", timeout=120)
        scraper = threading.Thread(target=scrape)
        scraper.start()
        while scraper.is_alive():
            peak.append(resident_kib(exporter.pid))
            scraper.join(0.1)
        took = watch.done()
        response = result["response"]
        self.assertEqual(response.status, 502, response)
        self.assertEqual(response.body, b"the broker's listing holds more than 1000000 queues (-broker.max-queues)\n")
        wait_until(lambda: any(b"(-broker.max-queues)" in m for m in logger.messages()), 10, "the line in the log")
        assert_responded_at_once(self, took)
        # A million items held at once, and no more: far below what the listing would have taken.
        self.assertLess(max(peak) - idle, 1_000_000, f"peak {max(peak)} KiB over an idle {idle} KiB")
        wait_until(lambda: broker.closed_at, 10, "the broker to see its connection closed")

    def test_a_gzip_bomb_of_items_stops_at_the_bound_with_the_loop_free(self):
        def chunks():
            # 2 million items, 80 MB of listing, a few hundred KB on the wire.
            yield b'{"page":1,"page_count":1,"items":['
            block = items_json(10_000) + b","
            for _ in range(200):
                yield block
            yield b'{"consumers":1,"name":"last","node":"n"}]}'
        self.check_a_runaway_listing(chunks, gzip=True)

    def test_an_endless_listing_stops_at_the_bound(self):
        def chunks():
            yield b'{"items":['
            block = items_json(10_000) + b","
            while True:  # ends when the service closes the connection
                yield block
        self.check_a_runaway_listing(chunks, gzip=False)

    def test_a_collector_that_leaves_closes_the_broker_connection_at_once(self):
        broker = HungBroker("silent")
        self.addCleanup(broker.stop)
        run = self.run_dir()
        self.syslog(run)
        exporter = self.exporter(run, broker.url)
        for _ in range(5):
            closes = broker.closes()
            accepted = len(broker._conns)
            conn = socket.create_connection(("127.0.0.1", exporter.port))
            conn.sendall(b"GET /metrics HTTP/1.1\r\nHost: e\r\n\r\n")
            wait_until(lambda: len(broker._conns) > accepted, 10, "the broker to be asked")
            time.sleep(0.2)
            left = time.monotonic()
            conn.close()
            wait_until(lambda: broker.closes() > closes, 10, "the broker to see its connection closed",
                       interval=0.01)
            # Told at once, not at the next look of a poll: a tenth of a second covers a loaded machine.
            self.assertLess(broker.closed_at[-1] - left, 0.1)



class PeakWatch:
    """The exporter's resident size sampled every 50 ms from a thread of its own until `done()`,
    which gives the largest, in KiB."""

    def __init__(self, pid):
        self._stop = threading.Event()
        self._peak = [resident_kib(pid)]
        self._thread = threading.Thread(target=self._watch, args=(pid,))
        self._thread.start()

    def _watch(self, pid):
        while not self._stop.wait(0.05):
            self._peak.append(resident_kib(pid))

    def done(self):
        self._stop.set()
        self._thread.join(10)
        return max(self._peak)


class MemoryBudgets(ExporterTestCase):
    def test_a_listing_of_long_names_stops_at_the_byte_budget(self):
        # 14,000 queues of 60 KB names: under every other bound, 840 MB held if taken whole.
        def chunks():
            yield b'{"page":1,"page_count":1,"items":['
            name = b"q" * 60_000
            for i in range(14_000):
                yield (b"," if i else b"") + b'{"consumers":1,"name":"%s%d","node":"n"}' % (name, i)
            yield b"]}"
        broker = ListingStreamer(chunks, gzip=True)
        self.addCleanup(broker.stop)
        run = self.run_dir()
        logger = self.syslog(run)
        budget = 64 << 20
        exporter = self.exporter(run, broker.url, args=["-scrape.max-bytes", str(budget)])
        idle = resident_kib(exporter.pid)
        watch = PeakWatch(exporter.pid)
        response = http_request(exporter.port, "/metrics", timeout=120)
        peak = watch.done()
        self.assertEqual(response.status, 502, response)
        self.assertEqual(response.body, b"the broker's answer holds more than %d bytes of queues (-scrape.max-bytes)\n"
                         % budget)
        wait_until(lambda: any(b"(-scrape.max-bytes)" in m for m in logger.messages()), 10, "the line in the log")
        wait_until(lambda: broker.closed_at, 10, "the broker to see its connection closed")
        # The budget and the decoder's piece in progress, far below the 840 MB of the whole listing.
        self.assertLess(peak - idle, 300_000, f"peak {peak} KiB over an idle {idle} KiB")

    def test_scrapes_of_a_large_listing_at_once_hold_it_once_and_give_it_back(self):
        count = 200_000
        body = b'{"page":1,"page_count":1,"items":[' + items_json(count) + b"]}"

        def respond(index, path):
            time.sleep(1.0)  # the eight scrapes arrive while the first read is in flight
            return 200, body
        broker = self.fake_broker(respond)
        run = self.run_dir()
        self.syslog(run)
        # The address sanitizer keeps what is freed in a quarantine of 256 MB, which would count as
        # held here; a small one leaves what the scrapes really hold.
        sanitizer = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=8"]))
        exporter = self.exporter(run, broker.url, env={"ASAN_OPTIONS": sanitizer})
        idle = resident_kib(exporter.pid)

        def peak_of(scrapes):
            responses = [None] * scrapes

            def scrape(i):
                responses[i] = http_request(exporter.port, "/metrics", timeout=120)
            watch = PeakWatch(exporter.pid)
            threads = [threading.Thread(target=scrape, args=(i,)) for i in range(scrapes)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(180)
            peak = watch.done()
            for response in responses:
                self.assertEqual(response.status, 200, response)
                self.assertEqual(response.body.count(b"\n"), count)
            return peak
        one = peak_of(1)
        eight = peak_of(8)
        self.assertEqual(broker.request_count(), 2)
        # Eight at once cost about what one does, not eight times its listing.
        self.assertLess(eight - idle, 2 * (one - idle) + 50_000, f"one {one} KiB, eight {eight} KiB, idle {idle} KiB")
        # And what they held goes back to the system.
        wait_until(lambda: resident_kib(exporter.pid) < idle + (eight - idle) // 2, 15,
                   lambda: f"the resident size back towards {idle} KiB from {eight} KiB; "
                           f"now {resident_kib(exporter.pid)} KiB")

if __name__ == "__main__":
    harness.main()
