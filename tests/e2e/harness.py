"""Real parts for the end-to-end tests: a private RabbitMQ, a private system logger socket, the
exporter in a private mount namespace, fake brokers, and a private Prometheus.

Everything listens on loopback, lives in a temporary directory, and is stopped by its PID, also when
a test fails (every owner registers its stop with atexit as well). Every wait is bounded.
"""

import atexit
import base64
import http.client
import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PRIVATE_RABBITMQ = os.path.join(REPO, "scripts", "private-rabbitmq.sh")

METRIC = "ecallmgr_fs_conferences_shared"
EXPOSITION_TYPE = "text/plain; version=0.0.4; charset=utf-8"
PLAIN_TEXT_TYPE = "text/plain; charset=utf-8"
WELCOME = b"Welcome to Quenlor RabbitMQ exporter version:  1.0\nThe metrics are available here: /metrics \n"

LOG_HEADER = rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
SYSLOG_HEADER = rb"<190>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d quenlor-exporter\[(\d+)\]: "

SANITIZER_REPORTS = (b"ERROR: AddressSanitizer", b"WARNING: ThreadSanitizer", b"runtime error:",
                     b"ERROR: LeakSanitizer")


class Timeout(AssertionError):
    pass


def wait_until(predicate, timeout, what, interval=0.05):
    """Polls predicate until it returns a true value, which is returned; fails after timeout seconds.
    what names the awaited state: a text, or a callable that gives it at the moment of failure."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Timeout(f"timed out after {timeout} s waiting for {what() if callable(what) else what}")
        time.sleep(interval)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def escape_label(value: bytes) -> bytes:
    return value.replace(b"\\", b"\\\\").replace(b'"', b'\\"').replace(b"\n", b"\\n")


def metric_line(name, node, consumers) -> bytes:
    """The line the exporter writes for one queue (texts as str or bytes)."""
    name = name.encode() if isinstance(name, str) else name
    node = node.encode() if isinstance(node, str) else node
    return (METRIC.encode() + b'{conference_name="' + escape_label(name) + b'", node_name="' +
            escape_label(node) + b'"} ' + str(consumers).encode() + b"\n")


def stop_pid(pid, group=False, grace=3.0):
    """SIGTERM, a bounded wait, then SIGKILL; for a process or the process group it leads."""
    send = os.killpg if group else os.kill
    try:
        send(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline:
        try:
            send(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)
    try:
        send(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class _Stoppable:
    """Registers stop() with atexit so nothing outlives the test run, whatever happens."""

    def __init__(self):
        self._stopped = False
        atexit.register(self.stop)

    def stop(self):
        if self._stopped:
            return
        self._stopped = True
        atexit.unregister(self.stop)
        self._stop()

    def _stop(self):
        raise NotImplementedError

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class OutputCollector:
    """Drains a pipe on its own thread so the child never blocks on a full pipe."""

    def __init__(self, pipe):
        self._pipe = pipe
        self._data = bytearray()
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while True:
            chunk = os.read(self._pipe.fileno(), 65536)
            if not chunk:
                return
            with self._lock:
                self._data += chunk

    def data(self) -> bytes:
        with self._lock:
            return bytes(self._data)

    def join(self, timeout=5.0):
        self._thread.join(timeout)


# --- the system logger ----------------------------------------------------------------------------

class SyslogSocket(_Stoppable):
    """A local socket in the role of the system logger; records every message it receives.

    kind "dgram": each datagram is one message. kind "stream": messages end with a line feed.
    """

    def __init__(self, path, kind="dgram"):
        super().__init__()
        self.path = path
        self.kind = kind
        self._messages = []
        self._lock = threading.Lock()
        self._threads = []
        self._connections = []
        sock_type = socket.SOCK_DGRAM if kind == "dgram" else socket.SOCK_STREAM
        self._sock = socket.socket(socket.AF_UNIX, sock_type)
        self._sock.bind(path)
        if kind == "stream":
            self._sock.listen(16)
            self._spawn(self._accept_loop)
        else:
            self._spawn(self._datagram_loop)

    def _spawn(self, target, *args):
        t = threading.Thread(target=target, args=args, daemon=True)
        t.start()
        self._threads.append(t)

    def _record(self, message):
        with self._lock:
            self._messages.append(message)

    def _datagram_loop(self):
        while True:
            try:
                data = self._sock.recv(1 << 16)
            except OSError:
                return
            if not data and self._stopped:
                return
            self._record(data)

    def _accept_loop(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            self._connections.append(conn)
            self._spawn(self._stream_loop, conn)

    def _stream_loop(self, conn):
        pending = b""
        while True:
            try:
                data = conn.recv(1 << 16)
            except OSError:
                return
            if not data:
                return
            pending += data
            while b"\n" in pending:
                message, pending = pending.split(b"\n", 1)
                self._record(message + b"\n")

    def messages(self):
        with self._lock:
            return list(self._messages)

    def unlink(self):
        """Removes the path so no new connection can be made; the socket itself keeps receiving."""
        os.unlink(self.path)

    def wait_for(self, pattern: bytes, timeout=10.0):
        """The first message that matches the regular expression pattern."""
        regex = re.compile(pattern, re.S)

        def find():
            return next((m for m in self.messages() if regex.fullmatch(m)), None)

        return wait_until(find, timeout, lambda: f"a syslog message matching {pattern!r}; got {self.messages()!r}")

    def _stop(self):
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()
        for conn in self._connections:
            conn.close()
        for t in self._threads:
            t.join(2.0)


class SlowLogger(_Stoppable):
    """A datagram system logger that takes about 2,000 messages a second (a busy journal): with the
    kernel's short datagram queue, a sender faster than that waits for it."""

    def __init__(self, path):
        super().__init__()
        self._messages = []
        self._lock = threading.Lock()
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._sock.bind(path)
        self._sock.settimeout(0.2)
        self._running = True
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while self._running:
            try:
                message = self._sock.recv(1 << 17)
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self._messages.append(message)
            time.sleep(0.0005)

    def messages(self):
        with self._lock:
            return list(self._messages)

    def _stop(self):
        self._running = False
        self._thread.join(5.0)
        self._sock.close()


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def scrape_flood(exporter, seconds, clients=8):
    """`clients` threads scrape /metrics as fast as they can for `seconds` (each at most 1,000,000
    times); returns their statuses (0: no response) and the most descriptors the exporter held
    meanwhile, sampled every 20 ms."""
    stop = threading.Event()
    statuses = []

    def client():
        for _ in range(1000000):
            if stop.is_set():
                return
            try:
                statuses.append(http_request(exporter.port, "/metrics", timeout=30).status)
            except OSError:
                statuses.append(0)
    threads = [threading.Thread(target=client) for _ in range(clients)]
    for thread in threads:
        thread.start()
    most = descriptors(exporter.pid)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        most = max(most, descriptors(exporter.pid))
        time.sleep(0.02)
    stop.set()
    for thread in threads:
        thread.join(60)
    return statuses, most


FOLDED = rb"(?: \(and (\d+) more in the last second\))?\n"


def folded(messages, line):
    """The logger's messages that are `line` (a regular expression) folded as the log folds a client's
    failures, and how many failures they tell of together."""
    pattern = re.compile(SYSLOG_HEADER + LOG_HEADER + line + FOLDED)
    matches = [m for m in map(pattern.fullmatch, messages) if m]
    return matches, sum(1 + int(m.group(2) or 0) for m in matches)


# --- the exporter -----------------------------------------------------------------------------------

# Runs inside the private mount namespace: the test's directory covers /run (so /var/run, a link
# to it on Debian), and /dev/log, when the machine has one, becomes a path nothing listens on.
_NAMESPACE_SETUP = r"""
set -e
mount --bind "$1" /run
shift
if [ -e /dev/log ]; then mount --bind /dev/null /dev/log; fi
exec "$@"
"""


def _check_namespace_layout():
    # /var/run must lead into /run, or the bind above would not cover the paths the service tries.
    if os.path.realpath("/var/run") != "/run":
        raise RuntimeError("these tests expect /var/run to be a link to /run")


class HttpResponse:
    def __init__(self, status, reason, headers, body):
        self.status = status
        self.reason = reason
        self.headers = headers
        self.body = body

    def header(self, name):
        return self.headers.get(name)

    def __repr__(self):
        return f"HttpResponse({self.status} {self.reason}, {dict(self.headers)!r}, {self.body!r})"


def http_request(port, path, method="GET", timeout=30.0, host="127.0.0.1"):
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        conn.request(method, path)
        resp = conn.getresponse()
        body = resp.read()
        return HttpResponse(resp.status, resp.reason, resp.headers, body)
    finally:
        conn.close()


class Exporter(_Stoppable):
    """The real executable, in a private mount namespace whose /run is run_dir."""

    def __init__(self, executable, run_dir, url, username="monitor", password="secret",
                 consumer=METRIC, env=None, args=(), password_option=True):
        super().__init__()
        _check_namespace_layout()
        self.port = free_port()
        self.password = password
        # args: further options, after the usual ones; without password_option the password comes
        # from elsewhere (a -password-file in args, say).
        self.args = [executable, "-listen-port", f"127.0.0.1:{self.port}", "-url", url,
                     "-username", username] + (["-password", password] if password_option else []) + [
                     "-consumer", consumer] + list(args)
        child_env = dict(os.environ)
        child_env.update(env or {})
        # unshare execs the shell, which execs the service: the PID below is the service's own.
        self.proc = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", _NAMESPACE_SETUP,
             "quenlor-namespace", run_dir] + self.args,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_env)
        self.pid = self.proc.pid
        self._stdout = OutputCollector(self.proc.stdout)
        self._stderr = OutputCollector(self.proc.stderr)
        try:
            wait_until(self._listening, 15.0, "the exporter to listen")
        except BaseException:
            self.stop()
            raise

    def _listening(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"the exporter exited with {self.proc.returncode}; "
                                 f"stderr: {self.stderr()!r}")
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1.0):
                return True
        except OSError:
            return False

    def stdout(self) -> bytes:
        return self._stdout.data()

    def stderr(self) -> bytes:
        return self._stderr.data()

    def get(self, path="/metrics", method="GET", timeout=30.0):
        return http_request(self.port, path, method, timeout)

    def cmdline(self):
        with open(f"/proc/{self.pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")[:-1]

    def sanitizer_report(self):
        err = self.stderr()
        return err if any(marker in err for marker in SANITIZER_REPORTS) else None

    def _stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5.0)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5.0)
        self._stdout.join()
        self._stderr.join()
        self.proc.stdout.close()
        self.proc.stderr.close()


# --- fake brokers ---------------------------------------------------------------------------------

class FakeBroker(_Stoppable):
    """A management API stand-in on loopback. response(request_index, path) gives (status, body) or
    (status, reason, body); every request is recorded as (method, path, headers)."""

    def __init__(self, response):
        super().__init__()
        self.requests = []
        self._lock = threading.Lock()
        broker = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                with broker._lock:
                    index = len(broker.requests)
                    broker.requests.append((self.command, self.path, dict(self.headers)))
                result = response(index, self.path)
                status, reason, body = result if len(result) == 3 else (result[0], None, result[1])
                self.send_response(status, reason)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_HEAD = do_GET
            do_POST = do_GET

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()

    def request_count(self):
        with self._lock:
            return len(self.requests)

    def _stop(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(5.0)


def listing(items):
    """A management API response body (page 1) for (name, node, consumers) triples."""
    return json.dumps({
        "filtered_count": len(items), "item_count": len(items), "page": 1, "page_count": 1,
        "page_size": 100, "total_count": len(items),
        "items": [{"consumers": c, "name": n, "node": node, "vhost": "/", "state": "running"}
                  for n, node, c in items],
    }).encode()


# --- the real broker --------------------------------------------------------------------------------

class PrivateBroker(_Stoppable):
    """A private RabbitMQ with the management plugin (scripts/private-rabbitmq.sh), plus the
    amqp-consume processes that hold its consumers."""

    def __init__(self, workdir, username, password):
        super().__init__()
        self.dir = os.path.join(workdir, "rabbitmq")
        self.username = username
        self.password = password
        self._consumers = []
        started = subprocess.run([PRIVATE_RABBITMQ, "start", self.dir, username, password],
                                 stdin=subprocess.DEVNULL, capture_output=True, timeout=150)
        if started.returncode != 0:
            self._stopped = True
            atexit.unregister(self.stop)
            raise RuntimeError("the private broker did not start:\n" + started.stderr.decode(errors="replace"))
        env = dict(line.split("=", 1) for line in started.stdout.decode().split())
        self.amqp_port = int(env["AMQP_PORT"])
        self.mgmt_port = int(env["MGMT_PORT"])
        self.url = f"http://127.0.0.1:{self.mgmt_port}"

    def api(self, method, path, body=None):
        auth = base64.b64encode(f"{self.username}:{self.password}".encode()).decode()
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"Authorization": "Basic " + auth,
                                              "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as resp:
            text = resp.read()
            return resp.status, (json.loads(text) if text else None)

    def declare_queue(self, name):
        quoted = urllib.parse.quote(name, safe="")
        self.api("PUT", f"/api/queues/%2F/{quoted}", {"durable": False, "auto_delete": False, "arguments": {}})

    def attach_consumers(self, queue, count):
        for _ in range(count):
            proc = subprocess.Popen(
                ["amqp-consume", "--server", "127.0.0.1", "--port", str(self.amqp_port),
                 "--username", self.username, "--password", self.password, "--queue", queue, "cat"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            self._consumers.append(proc)

    def queues(self, name_filter):
        """(name, node, consumers) as the management API lists them now; consumers None until counted."""
        query = urllib.parse.urlencode({"page": 1, "name": name_filter})
        _, response = self.api("GET", f"/api/queues?{query}")
        return [(item["name"], item["node"], item.get("consumers")) for item in response["items"]]

    def wait_for_consumers(self, expected, name_filter, timeout=30.0):
        """Waits until the listing shows exactly the expected {name: consumers}; returns the listing."""

        def settled():
            for proc in self._consumers:
                if proc.poll() is not None:
                    raise AssertionError(f"amqp-consume exited: {proc.stderr.read()!r}")
            listed = self.queues(name_filter)
            return listed if {n: c for n, _, c in listed} == expected else None

        return wait_until(settled, timeout, f"consumer counts {expected}", interval=0.2)

    def _stop(self):
        for proc in self._consumers:
            if proc.poll() is None:
                proc.kill()
            proc.wait(5.0)
            proc.stderr.close()
        subprocess.run([PRIVATE_RABBITMQ, "stop", self.dir], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=60)


# --- Prometheus -----------------------------------------------------------------------------------

class PrivatePrometheus(_Stoppable):
    """A Prometheus server on loopback that scrapes one target every second. scrape_configs, when
    given, is the YAML text of the whole scrape_configs list in place of the one plain job."""

    def __init__(self, workdir, target_port, job="quenlor", scrape_configs=None):
        super().__init__()
        self.dir = os.path.join(workdir, "prometheus")
        os.makedirs(self.dir, exist_ok=True)
        config = os.path.join(self.dir, "prometheus.yml")
        if scrape_configs is None:
            scrape_configs = (f"  - job_name: {job}\n"
                              f"    static_configs:\n      - targets: ['127.0.0.1:{target_port}']\n")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n" + scrape_configs)
        self.port = free_port()
        self._log = open(os.path.join(self.dir, "prometheus.log"), "wb")
        self.proc = subprocess.Popen(
            ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={self.dir}/data",
             f"--web.listen-address=127.0.0.1:{self.port}", "--log.level=warn"],
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT, cwd=self.dir)

    def query(self, promql):
        """The result vector of an instant query, or None while Prometheus is not responding yet."""
        if self.proc.poll() is not None:
            raise AssertionError(f"prometheus exited: {self.log()}")
        url = f"http://127.0.0.1:{self.port}/api/v1/query?" + urllib.parse.urlencode({"query": promql})
        try:
            with urllib.request.urlopen(url, timeout=5) as resp:
                response = json.load(resp)
        except OSError:
            return None
        return response["data"]["result"] if response.get("status") == "success" else None

    def log(self):
        with open(os.path.join(self.dir, "prometheus.log"), "rb") as f:
            return f.read().decode(errors="replace")

    def _stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10.0)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5.0)
        self._log.close()


def promtool_check(text: bytes):
    """Runs promtool check metrics; returns (exit status, its report)."""
    done = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, timeout=60)
    return done.returncode, (done.stdout + done.stderr).decode(errors="replace")


class WorkDir(_Stoppable):
    def __init__(self, prefix="quenlor-e2e-"):
        super().__init__()
        self.path = tempfile.mkdtemp(prefix=prefix)

    def sub(self, name):
        path = os.path.join(self.path, name)
        os.makedirs(path, exist_ok=True)
        return path

    def _stop(self):
        shutil.rmtree(self.path, ignore_errors=True)


# --- test cases -------------------------------------------------------------------------------------

import argparse  # noqa: E402
import sys  # noqa: E402
import unittest  # noqa: E402

EXECUTABLE = None
SKIPPED = 77  # ctest's SKIP_RETURN_CODE
GOLDEN = os.path.join(REPO, "tests", "golden")


def golden(name) -> bytes:
    with open(os.path.join(GOLDEN, name), "rb") as f:
        return f.read()


class ExporterTestCase(unittest.TestCase):
    """Gives each test its own directory and stops what it starts, in reverse order, on any outcome."""

    def setUp(self):
        self.workdir = WorkDir()
        self.addCleanup(self.workdir.stop)

    @classmethod
    def start_class_broker(cls, user, password):
        """A private broker for the whole class (its start-up is the slow part), in cls.broker, with
        its folder in cls.class_dir; both stop with the class, also when its set-up fails half way."""
        cls.class_dir = WorkDir()
        cls.addClassCleanup(cls.class_dir.stop)
        cls.broker = PrivateBroker(cls.class_dir.path, user, password)
        cls.addClassCleanup(cls.broker.stop)
        return cls.broker

    def run_dir(self, name="run"):
        """A directory that the exporter sees as /run (and /var/run)."""
        return self.workdir.sub(name)

    def syslog(self, run_dir, name="syslog", kind="dgram"):
        """A system logger socket at /run/<name> as the exporter sees it."""
        sock = SyslogSocket(os.path.join(run_dir, name), kind)
        self.addCleanup(sock.stop)
        return sock

    def exporter(self, run_dir, url, **kwargs):
        exe = Exporter(EXECUTABLE, run_dir, url, **kwargs)
        self.addCleanup(self._stop_exporter, exe)
        return exe

    def _stop_exporter(self, exe):
        exe.stop()
        report = exe.sanitizer_report()
        if report:
            self.fail("the exporter reported a sanitizer finding:\n" + report.decode(errors="replace"))

    def fake_broker(self, response):
        broker = FakeBroker(response)
        self.addCleanup(broker.stop)
        return broker

    def assert_failure_response(self, response, status, password="secret"):
        self.assertEqual(response.status, status, response)
        self.assertEqual(response.header("Content-Type"), PLAIN_TEXT_TYPE, response)
        self.assertTrue(response.body.endswith(b"\n") and response.body.count(b"\n") == 1, response)
        self.assertNotIn(password.encode(), response.body)

    def assert_syslog_line(self, logger, exporter, message: bytes):
        """The logger received a process-log line whose message matches the regular expression,
        from this process."""
        got = logger.wait_for(SYSLOG_HEADER + LOG_HEADER + message + b"\n")
        self.assertEqual(int(re.match(SYSLOG_HEADER, got).group(1)), exporter.pid)
        return got


def main():
    global EXECUTABLE
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--exporter", required=True)
    args, rest = parser.parse_known_args()
    EXECUTABLE = os.path.abspath(args.exporter)
    if os.geteuid() != 0:
        print("skipped: these tests need root for a private mount namespace", file=sys.stderr)
        sys.exit(SKIPPED)
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)
