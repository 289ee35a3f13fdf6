#!/usr/bin/python3
"""The real executable against clients that do a little, slowly, to get around its bounds: slow
bodies that fill the connection bound, clients that stop reading their responses, sign-ins that wait
for a password check, unfinished heads of a megabyte each, a bcrypt cost no check should pay, a
flood of broken TLS handshakes; and against one address that would spend what every client shares:
the rate limit, the waiting places of password checks, the connection bound. Every case is bounded
in time; attackers come from loopback addresses of their own (127.0.0.2 and up), the collector from
127.0.0.1.

    /usr/bin/python3 tests/e2e/test_hostile_clients.py --exporter build/asan/src/quenlor-exporter [unittest args]
"""

import base64
import os
import re
import select
import socket
import subprocess
import sys
import threading
import time

import bcrypt  # python3-bcrypt

sys.dont_write_bytecode = True

import harness  # noqa: E402
from harness import METRIC, ExporterTestCase, free_port, http_request, listing, metric_line, wait_until  # noqa: E402

ITEMS = [(f"{METRIC}_a", "rabbit@h", 1)]
BODY = b"".join(metric_line(*item) for item in ITEMS)

# The sanitizer build keeps freed memory in quarantine and returns it to the system on its own
# schedule; these make it behave like the allocator a release build has, so memory figures mean
# the same in both (a release build ignores them).
ALLOCATOR_ENV = {"ASAN_OPTIONS": "quarantine_size_mb=0:allocator_release_to_os_interval_ms=200"}


def connect_from(address, port, receive_buffer=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.bind((address, 0))
    sock.settimeout(5)
    sock.connect(("127.0.0.1", port))
    return sock


def resident_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1))


def unsent_bytes(port, peers):
    """What the server's sockets on `port` hold unsent towards clients at the addresses `peers`,
    from the kernel's table of TCP sockets (addresses and the port in hex, IPv4 in host order)."""
    wanted = {"%08X" % int.from_bytes(socket.inet_aton(peer), "little") for peer in peers}
    total = 0
    with open("/proc/net/tcp") as table:
        for line in list(table)[1:]:
            fields = line.split()  # sl, local, remote, state, tx_queue:rx_queue, ...
            local_port = int(fields[1].split(":")[1], 16)
            if local_port == port and fields[3] == "01" and fields[2].split(":")[0] in wanted:
                total += int(fields[4].split(":")[0], 16)
    return total


def wait_until_sent(port, peers, steady=1.0, limit=60):
    """Until what the server holds unsent towards `peers` has not grown for `steady` seconds, for at
    most `limit` seconds: the server has stopped writing to them."""
    deadline = time.monotonic() + limit
    last, since = -1, time.monotonic()
    while time.monotonic() < deadline:
        now = unsent_bytes(port, peers)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= steady:
            return
        time.sleep(0.1)


def closed_by_server(socks, limit):
    """Reads (and drops) what the server sends on each socket until it closes or resets them, for
    at most `limit` seconds in all; how many it closed."""
    left = set(socks)
    for sock in left:
        sock.setblocking(False)
    closed = 0
    deadline = time.monotonic() + limit
    while left and time.monotonic() < deadline:
        ready, _, _ = select.select(list(left), [], [], 0.2)
        for sock in ready:
            try:
                if sock.recv(1 << 16):
                    continue
            except BlockingIOError:
                continue
            except ConnectionResetError:
                pass
            left.discard(sock)
            closed += 1
    return closed


class Probe:
    """A collector that opens a new connection every `interval` seconds and asks for /metrics."""

    def __init__(self, port, count, interval=1.0, headers=None, keep=False, timeout=5):
        self.responses = []
        self.kept = []
        for _ in range(count):
            started = time.monotonic()
            self.responses.append(self._ask(port, headers or {}, keep, timeout))
            time.sleep(max(0.0, interval - (time.monotonic() - started)))

    def _ask(self, port, headers, keep, timeout):
        sock = None
        try:
            sock = connect_from("127.0.0.1", port)
            sock.settimeout(timeout)
            request = "GET /metrics HTTP/1.1\r\nHost: t\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers.items())
            sock.sendall((request + "\r\n").encode())
            response = b""
            while b"\r\n\r\n" not in response:
                chunk = sock.recv(65536)
                if not chunk:
                    return "closed"
                response += chunk
            return response.split(b" ", 2)[1].decode()
        except OSError as error:
            return f"failed: {error}"
        finally:
            if sock is not None:
                if keep:
                    self.kept.append(sock)
                else:
                    sock.close()

    def close(self):
        for sock in self.kept:
            sock.close()


class Flood:
    """Threads that each ask `request` over and over from `address`, a new connection each time,
    until stopped (at most `limit` seconds); counts the responses by status."""

    def __init__(self, port, address, request, threads=1, pause=0.0, limit=60):
        self.statuses = {}
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._run, args=(port, address, request, pause, limit))
                         for _ in range(threads)]
        for thread in self._threads:
            thread.start()

    def _run(self, port, address, request, pause, limit):
        deadline = time.monotonic() + limit
        while not self._stop.is_set() and time.monotonic() < deadline:
            status = "failed"
            try:
                with connect_from(address, port) as sock:
                    sock.sendall(request)
                    status, _ = read_response(sock)
            except OSError:
                pass
            with self._lock:
                self.statuses[status] = self.statuses.get(status, 0) + 1
            self._stop.wait(pause)

    def stop(self):
        self._stop.set()
        for thread in self._threads:
            thread.join(30)
        return dict(self.statuses)


class SilentFlood:
    """Opens connections that never send a byte, from each of `addresses` in turn, as fast as it can
    (every `pause` seconds); each address holds at most `hold` of them, its oldest closed first.
    Until stopped, at most `limit` seconds; counts the connections opened."""

    def __init__(self, port, addresses, hold, pause=0.001, limit=60):
        self.opened = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(port, addresses, hold, pause, limit))
        self._thread.start()

    def _run(self, port, addresses, hold, pause, limit):
        held = {address: [] for address in addresses}
        deadline = time.monotonic() + limit
        while not self._stop.is_set() and time.monotonic() < deadline:
            for address in addresses:
                try:
                    held[address].append(connect_from(address, port))
                    self.opened += 1
                except OSError:
                    pass
                while len(held[address]) > hold:
                    held[address].pop(0).close()
            self._stop.wait(pause)
        for socks in held.values():
            for sock in socks:
                sock.close()

    def stop(self):
        self._stop.set()
        self._thread.join(30)
        return self.opened


def read_response(sock, pace=None):
    """One response on a kept-alive connection (Content-Length or chunked): its status and body
    length, or "closed" when the server closed or reset the connection first. With `pace` (bytes,
    seconds) it takes at most that many bytes each that many seconds."""
    data = b""

    def more():
        nonlocal data
        if pace is not None:
            time.sleep(pace[1])
        chunk = sock.recv(pace[0] if pace is not None else 65536)
        if not chunk:
            raise ConnectionResetError("closed")
        data += chunk

    try:
        while b"\r\n\r\n" not in data:
            more()
        head, _, data = data.partition(b"\r\n\r\n")
        status = head.split(b" ", 2)[1].decode()
        length = re.search(rb"\r\nContent-Length: ([0-9]+)\r\n", head + b"\r\n")
        if length:
            while len(data) < int(length.group(1)):
                more()
            return status, int(length.group(1))
        body = 0
        while True:  # chunked
            while b"\r\n" not in data:
                more()
            size = int(data.split(b"\r\n", 1)[0], 16)
            while len(data) < data.index(b"\r\n") + 2 + size + 2:
                more()
            data = data[data.index(b"\r\n") + 2 + size + 2:]
            body += size
            if size == 0:
                return status, body
    except (ConnectionResetError, socket.timeout, OSError):
        return "closed", len(data)


class HostileClients(ExporterTestCase):
    def ok_broker(self):
        return self.fake_broker(lambda index, path: (200, listing(ITEMS)))

    def test_slow_bodies_filling_the_bound_keep_no_collector_out(self):
        bound = 40
        exporter = self.exporter(self.run_dir(), self.ok_broker().url,
                                 args=["-log.target", "stderr", "-web.max-connections", str(bound)])
        head = b"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 60000\r\n\r\n"
        addresses = [f"127.0.0.{2 + i % 4}" for i in range(bound)]  # four addresses, each within its share
        stop = threading.Event()
        reconnects = [0]

        def attack():
            # A byte of body a second on every connection; one that was closed is opened again.
            socks = [None] * bound
            while not stop.is_set():
                for i, sock in enumerate(socks):
                    try:
                        if sock is None:
                            sock = socks[i] = connect_from(addresses[i], exporter.port)
                            sock.sendall(head)
                            reconnects[0] += 1
                        sock.send(b"x")
                    except OSError:
                        if sock is not None:
                            sock.close()
                        socks[i] = None
                stop.wait(1.0)
            for sock in socks:
                if sock is not None:
                    sock.close()

        attacker = threading.Thread(target=attack)
        attacker.start()
        try:
            time.sleep(1.0)  # the bound is full of slow bodies
            probe = Probe(exporter.port, count=6)
        finally:
            stop.set()
            attacker.join(30)
        self.assertEqual(probe.responses, ["200"] * 6)
        self.assertGreater(reconnects[0], bound)  # the attack did fill the bound and kept at it

    def test_non_readers_and_sign_in_waiters_at_the_bound_keep_no_collector_out(self):
        bound = 20
        config = os.path.join(self.workdir.sub("web"), "web.yml")
        # A check of about a second here: the waiting ones wait for a while.
        right = bcrypt.hashpw(b"right", bcrypt.gensalt(rounds=14)).decode()
        with open(config, "w") as f:
            f.write(f"basic_auth_users:\n  prometheus: {right}\n")
        exporter = self.exporter(self.run_dir(), self.ok_broker().url, args=[
            "-log.target", "stderr", "-web.max-connections", str(bound), "-web.config.file", config])

        def authorization(password):
            return "Basic " + base64.b64encode(b"prometheus:" + password).decode()

        good = {"Authorization": authorization(b"right")}
        # Remembered from now on; its own check may take a while on a busy machine.
        self.assertEqual(Probe(exporter.port, 1, 0, good, timeout=60).responses, ["200"])
        held = []
        self.addCleanup(lambda: [sock.close() for sock in held])
        # As many wrong passwords as the sign-in queue takes (a check under way and four waiting on
        # a two-core machine), oldest first; then clients that send requests and never read the responses.
        waiters = 5 if (os.cpu_count() or 1) < 4 else bound // 4
        for i in range(waiters):
            sock = connect_from("127.0.0.2", exporter.port)
            sock.sendall(f"GET /metrics HTTP/1.1\r\nHost: t\r\nAuthorization: {authorization(b'wrong')}"
                         f"\r\n\r\n".encode())
            held.append(sock)
        pipelined = ("GET / HTTP/1.1\r\nHost: t\r\nAuthorization: " + good["Authorization"] + "\r\n\r\n").encode()
        readers = []
        for i in range(bound - waiters):
            sock = connect_from(f"127.0.0.{3 + i % 2}", exporter.port, receive_buffer=4096)
            sock.setblocking(False)
            try:
                sock.send(pipelined * 4000)  # responses the client never reads
            except BlockingIOError:
                pass
            readers.append(sock)
        held.extend(readers)
        # Until the server has written all it will to them: while it is still working through their
        # pipelines, each response it finishes puts a reader last in line again, behind the probes.
        wait_until_sent(exporter.port, ["127.0.0.3", "127.0.0.4"])
        # Each probe keeps its connection, so each must make room anew.
        probe = Probe(exporter.port, count=bound // 2, interval=0.2, headers=good, keep=True)
        self.addCleanup(probe.close)
        self.assertEqual(probe.responses, ["200"] * (bound // 2))
        # More probes than sign-in waiters: clients that did not read made room as well.
        self.assertGreaterEqual(closed_by_server(readers, 3), bound // 2 - waiters)

    def test_unfinished_big_heads_hold_memory_within_the_budget(self):
        budget_kb = 64 * 1024
        exporter = self.exporter(self.run_dir(), self.ok_broker().url, args=["-log.target", "stderr"],
                                 env=ALLOCATOR_ENV)
        self.assertEqual(exporter.get("/metrics").status, 200)
        time.sleep(0.5)
        idle_kb = resident_kb(exporter.pid)
        head = b"GET / HTTP/1.1\r\nHost: t\r\n" + b"".join(
            b"X-Fill-%d: %s\r\n" % (i, b"f" * 8000) for i in range(115))  # about 900 KB, never ended
        count = 300
        socks = []
        self.addCleanup(lambda: [sock.close() for sock in socks])
        peak_kb = idle_kb
        for i in range(count):
            try:
                sock = connect_from(f"127.0.0.{2 + i % 8}", exporter.port)
                sock.setblocking(False)
                socks.append((sock, memoryview(head)))
            except OSError:
                continue
        # Every connection sends its head as fast as the server takes it; closed ones drop out.
        deadline = time.monotonic() + 20
        while socks and time.monotonic() < deadline:
            pending = [(sock, rest) for sock, rest in socks if len(rest) > 0]
            if not pending:
                break
            _, writable, _ = select.select([], [sock for sock, _ in pending], [], 0.5)
            progress = []
            for sock, rest in socks:
                if sock in writable and len(rest) > 0:
                    try:
                        rest = rest[sock.send(rest[:65536]):]
                    except OSError:
                        sock.close()
                        continue
                progress.append((sock, rest))
            socks = progress
            peak_kb = max(peak_kb, resident_kb(exporter.pid))
        time.sleep(1.0)
        peak_kb = max(peak_kb, resident_kb(exporter.pid))
        # The budget, plus room for what is not a head: the connections, heads given up and not yet
        # freed, the sanitizer's own books. Without the budget: 300 MB and more.
        self.assertLess(peak_kb - idle_kb, budget_kb + 96 * 1024, f"idle {idle_kb} kB, peak {peak_kb} kB")
        for sock, _ in socks:
            sock.close()
        socks = []
        # Given back to the system once the burst is over (the budget's worth would otherwise stay).
        wait_until(lambda: resident_kb(exporter.pid) - idle_kb < 32 * 1024, 15,
                   lambda: f"resident memory back near idle {idle_kb} kB, now {resident_kb(exporter.pid)} kB "
                           f"(peak {peak_kb} kB)")
        self.assertEqual(exporter.get("/metrics").status, 200)

    def test_a_bcrypt_cost_of_31_is_refused_at_load(self):
        config = os.path.join(self.workdir.sub("web"), "web.yml")
        # Written, not computed: computing it would take days, which is the point.
        with open(config, "w") as f:
            f.write("basic_auth_users:\n  prometheus: $2b$31$" + "a" * 53 + "\n")
        done = subprocess.run([harness.EXECUTABLE, "-listen-port", f"127.0.0.1:{free_port()}", "-log.target",
                               "stderr", "-web.config.file", config], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertRegex(done.stderr.decode(), r"\A" + harness.LOG_HEADER.decode() + "web config " +
                         re.escape(config) + r": basic_auth_users\.prometheus: bcrypt cost 31 is above 16: "
                                             r"one check would take about [0-9]+h0m0s\n\Z")

    def test_a_flood_of_broken_handshakes_makes_a_line_a_second(self):
        folder = self.workdir.sub("tls")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-days", "1", "-subj", "/CN=127.0.0.1", "-keyout", "tls.key", "-out", "tls.crt"],
                       cwd=folder, check=True, capture_output=True, timeout=60)
        config = os.path.join(folder, "web.yml")
        with open(config, "w") as f:
            f.write("tls_server_config:\n  cert_file: tls.crt\n  key_file: tls.key\n")
        exporter = self.exporter(self.run_dir(), self.ok_broker().url,
                                 args=["-log.target", "stderr", "-web.config.file", config])
        no_hello = b"\x16\x03\x01\x00\x04\x01\x00\x00\x00"
        sent = 0
        started = time.monotonic()
        while time.monotonic() - started < 4.0:
            try:
                with connect_from("127.0.0.2", exporter.port) as sock:
                    sock.sendall(no_hello)
                    sock.recv(1)  # the server gives up on it
            except OSError:
                pass
            sent += 1
        time.sleep(1.5)  # the line for the last second
        line = re.compile(harness.LOG_HEADER + rb"http: TLS handshake error from 127\.0\.0\.2:[0-9]+: [^\n]+?"
                                               rb"(?: \(and ([0-9]+) more in the last second\))?\n")
        lines = [m for m in line.finditer(exporter.stderr())]
        self.assertGreater(sent, 100)
        self.assertGreaterEqual(len(lines), 2)
        self.assertLessEqual(len(lines), 4 + 2)  # a line a second, with slack for the edges
        told = sum(1 + int(m.group(1) or 0) for m in lines)
        self.assertGreaterEqual(told, sent * 9 // 10, f"{sent} sent, lines {[m.group(0) for m in lines]}")
        self.assertLessEqual(told, sent)


    def web_config(self, text):
        config = os.path.join(self.workdir.sub("web"), "web.yml")
        with open(config, "w") as f:
            f.write(text)
        return config

    def test_a_flood_from_one_address_leaves_a_collector_its_rate_limit(self):
        right = bcrypt.hashpw(b"right", bcrypt.gensalt(rounds=4)).decode()
        config = self.web_config(f"rate_limit:\n  interval: 100ms\n  burst: 10\n"
                                 f"basic_auth_users:\n  prometheus: {right}\n")
        exporter = self.exporter(self.run_dir(), self.ok_broker().url,
                                 args=["-log.target", "stderr", "-web.config.file", config])
        good = {"Authorization": "Basic " + base64.b64encode(b"prometheus:right").decode()}
        # Without credentials, about 40 a second: four times what the limit lets through.
        flood = Flood(exporter.port, "127.0.0.2", b"GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
                      pause=0.025)
        try:
            time.sleep(1.0)  # the flood has spent its burst
            probe = Probe(exporter.port, count=10, interval=0.25, headers=good)  # 4 a second
        finally:
            statuses = flood.stop()
        self.assertEqual(probe.responses, ["200"] * 10)
        self.assertGreater(statuses.get("429", 0), statuses.get("401", 0), statuses)  # the flood was limited

    def test_a_wrong_password_flood_from_the_start_leaves_a_collector_a_place_for_its_check(self):
        right = bcrypt.hashpw(b"right", bcrypt.gensalt(rounds=10)).decode()
        config = self.web_config(f"basic_auth_users:\n  prometheus: {right}\n")
        exporter = self.exporter(self.run_dir(), self.ok_broker().url,
                                 args=["-log.target", "stderr", "-web.config.file", config])
        wrong = base64.b64encode(b"prometheus:wrong").decode()
        request = f"GET /metrics HTTP/1.1\r\nHost: t\r\nAuthorization: Basic {wrong}\r\nConnection: close\r\n\r\n"
        # 64 at once: more checks than the threads run and the queue holds, on any machine here.
        flood = Flood(exporter.port, "127.0.0.2", request.encode(), threads=64)
        try:
            time.sleep(1.0)
            good = {"Authorization": "Basic " + base64.b64encode(b"prometheus:right").decode()}
            probe = Probe(exporter.port, count=6, interval=0.5, headers=good, timeout=30)
        finally:
            statuses = flood.stop()
        self.assertEqual(probe.responses, ["200"] * 6)
        self.assertGreater(statuses.get("429", 0), 0, statuses)  # the flood did fill the queue

    def test_silent_floods_cut_neither_a_response_being_taken_nor_a_kept_alive_collector(self):
        bound = 64
        # About 8 MB of metrics.
        items = [(f"q{i:04d}" + "n" * 4000, "rabbit@h", 1) for i in range(2000)]
        body = listing(items)
        broker = self.fake_broker(lambda index, path: (200, body))
        exporter = self.exporter(self.run_dir(), broker.url,
                                 args=["-log.target", "stderr", "-web.max-connections", str(bound)])
        # Three addresses, each well within its share (32), together past the bound.
        flood = SilentFlood(exporter.port, ["127.0.0.2", "127.0.0.3", "127.0.0.4"], hold=24)
        self.addCleanup(flood.stop)
        outcomes = []
        try:
            time.sleep(0.5)  # the bound is full
            sock = connect_from("127.0.0.1", exporter.port, receive_buffer=65536)
            self.addCleanup(sock.close)
            sock.settimeout(30)
            for _ in range(2):
                sock.sendall(b"GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n")
                outcomes.append(read_response(sock, pace=(65536, 0.03)))  # about 2 MB a second
                time.sleep(1.0)  # kept alive meanwhile
        finally:
            opened = flood.stop()
        self.assertEqual([status for status, _ in outcomes], ["200", "200"], outcomes)
        self.assertGreater(min(size for _, size in outcomes), 8_000_000, outcomes)
        self.assertGreater(opened, 1000)  # the flood went on throughout


if __name__ == "__main__":
    harness.main()
