"""Real parts for the end-to-end tests: a private RabbitMQ, a private system logger socket, the
exporter in a private mount namespace, fake brokers, and a private Prometheus.

Everything listens on loopback, lives in a temporary directory, and is stopped by its PID, also when
a test fails (every owner registers its stop with atexit as well). Every wait is bounded.

A suite runs in a network namespace of its own (main), where free_port hands out each port once: no
other suite can reach or take its ports, and a server counts as started only once its own process
listens on its port (listening_on).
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
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PRIVATE_RABBITMQ = os.path.join(REPO, "scripts", "private-rabbitmq.sh")
sys.path.insert(0, os.path.join(REPO, "scripts"))
import private_ports  # noqa: E402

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
    """A loopback port for a server to bind; in a suite's own network, one nothing else will use."""
    return private_ports.claim()[0]


def listening_on(proc, port, what):
    """A start check: true once the process listens on 127.0.0.1:port itself; fails when it exited
    or another process holds the port."""
    if proc.poll() is not None:
        raise AssertionError(f"{what} exited with {proc.returncode}")
    holder = private_ports.holder(port, [proc.pid])
    if holder == "other":
        raise AssertionError(f"port {port} of {what} (PID {proc.pid}) is held by another process: " +
                             "; ".join(private_ports.holders(port)))
    return holder == "own"


class ClosedPort:
    """A loopback port this test holds, bound but not listening: a connection to it is refused,
    and nothing else can come to listen there while it is held."""

    def __init__(self):
        self.port = free_port()
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", self.port))
        self.url = f"http://127.0.0.1:{self.port}"

    def close(self):
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def escape_label(value: bytes) -> bytes:
    return value.replace(b"\\", b"\\\\").replace(b'"', b'\\"').replace(b"\n", b"\\n")


def metric_line(name, node, consumers, vhost=None) -> bytes:
    """The line the exporter writes for one queue (texts as str or bytes); with a vhost, the line
    of -metric.vhost-label."""
    name = name.encode() if isinstance(name, str) else name
    node = node.encode() if isinstance(node, str) else node
    vhost = vhost.encode() if isinstance(vhost, str) else vhost
    vhost_label = b"" if vhost is None else b', vhost="' + escape_label(vhost) + b'"'
    return (METRIC.encode() + b'{conference_name="' + escape_label(name) + b'", node_name="' +
            escape_label(node) + b'"' + vhost_label + b"} " + str(consumers).encode() + b"\n")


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
        try:
            return listening_on(self.proc, self.port, "the exporter")
        except AssertionError as e:
            raise AssertionError(f"{e}; stderr: {self.stderr()!r}") from None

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
    amqp-consume processes that hold its consumers. options: the script's further start options
    (--no-stats, --prometheus, a cluster's --epmd or --join); name: its folder in workdir."""

    def __init__(self, workdir, username, password, options=(), name="rabbitmq"):
        super().__init__()
        self.dir = os.path.join(workdir, name)
        self.username = username
        self.password = password
        self._consumers = []
        started = subprocess.run([PRIVATE_RABBITMQ, "start", self.dir, username, password, *options],
                                 stdin=subprocess.DEVNULL, capture_output=True, timeout=150)
        if started.returncode != 0:
            self._stopped = True
            atexit.unregister(self.stop)
            raise RuntimeError("the private broker did not start:\n" + started.stderr.decode(errors="replace"))
        env = dict(line.split("=", 1) for line in started.stdout.decode().split())
        self.amqp_port = int(env["AMQP_PORT"])
        self.mgmt_port = int(env["MGMT_PORT"])
        self.url = f"http://127.0.0.1:{self.mgmt_port}"
        self.node_name = env["NODE_NAME"]
        self.pid = int(env["BROKER_PID"])
        self.prometheus_port = int(env["PROMETHEUS_PORT"]) if "PROMETHEUS_PORT" in env else None

    def api(self, method, path, body=None):
        auth = base64.b64encode(f"{self.username}:{self.password}".encode()).decode()
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"Authorization": "Basic " + auth,
                                              "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as resp:
            text = resp.read()
            return resp.status, (json.loads(text) if text else None)

    def declare_queue(self, name, vhost="/", durable=False, arguments=None):
        """Declares through this node's API: a classic queue lives on the node its declaration
        reached (client-local, the broker's default placement)."""
        quoted = urllib.parse.quote(name, safe="")
        self.api("PUT", f"/api/queues/{quote_vhost(vhost)}/{quoted}",
                 {"durable": durable, "auto_delete": False, "arguments": arguments or {}})

    def declare_classic_here(self, name, vhost="/"):
        """A durable classic queue held by this node: it goes down with the node."""
        self.declare_queue(name, vhost, durable=True, arguments={"x-queue-master-locator": "client-local"})

    def declare_quorum(self, name, vhost="/"):
        """A quorum queue: its members are the cluster's nodes, its node the leader's."""
        self.declare_queue(name, vhost, durable=True, arguments={"x-queue-type": "quorum"})

    def create_vhost(self, vhost):
        """A vhost that this broker's user may configure, write and read."""
        self.api("PUT", f"/api/vhosts/{quote_vhost(vhost)}")
        user = urllib.parse.quote(self.username, safe="")
        self.api("PUT", f"/api/permissions/{quote_vhost(vhost)}/{user}",
                 {"configure": ".*", "write": ".*", "read": ".*"})

    def attach_consumers(self, queue, count, vhost="/"):
        """count amqp-consume processes on the queue, through this node's AMQP port: a consumer
        of a queue on another node would end when that node goes."""
        for _ in range(count):
            proc = subprocess.Popen(
                ["amqp-consume", "--server", "127.0.0.1", "--port", str(self.amqp_port), "--vhost", vhost,
                 "--username", self.username, "--password", self.password, "--queue", queue, "cat"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            self._consumers.append(proc)

    def ctl(self, *args):
        """rabbitmqctl ARGS against this node; its standard output."""
        done = subprocess.run([PRIVATE_RABBITMQ, "ctl", self.dir, *args], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=90)
        if done.returncode != 0:
            raise AssertionError(f"rabbitmqctl {' '.join(args)}: {done.stderr.decode(errors='replace')}")
        return done.stdout

    def listed_consumers(self, vhost="/"):
        """{queue name: consumers} as rabbitmqctl list_queues says on this node, None where the
        broker has no count (a queue whose node is down)."""
        rows = json.loads(self.ctl("list_queues", "-p", vhost, "name", "consumers", "--formatter", "json", "-q"))
        return {row["name"]: row["consumers"] if row["consumers"] != "" else None for row in rows}

    def kill(self):
        """SIGKILL to the node's process group: a crash, no goodbye to the cluster. Its consumers
        and the rest stop with stop()."""
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def queues(self, name_filter):
        """(name, node, consumers) as the management API lists them now; consumers None until counted."""
        return [(item["name"], item["node"], item.get("consumers")) for item in self.listing_items(name_filter)]

    def listing_items(self, name_filter, vhost=None):
        """The management API's items for the name filter, of every vhost or of one, in its order."""
        query = urllib.parse.urlencode({"page": 1, "page_size": 500, "name": name_filter})
        path = "/api/queues" if vhost is None else f"/api/queues/{quote_vhost(vhost)}"
        return self.api("GET", f"{path}?{query}")[1]["items"]

    def wait_for_counts(self, expected, name_filter, timeout=30.0):
        """Waits until this node's listing shows exactly the expected {(vhost, name): consumers}
        (None: the item has no count) and every item its node; returns the items."""
        last = []

        def settled():
            self._check_consumers()
            last[:] = self.listing_items(name_filter)
            listed = {(item["vhost"], item["name"]): item.get("consumers") for item in last}
            return list(last) if listed == expected and all("node" in item for item in last) else None

        return wait_until(settled, timeout, lambda: f"consumer counts {expected}; the last listing: {last}",
                          interval=0.2)

    def wait_for_consumers(self, expected, name_filter, timeout=30.0):
        """Waits until the listing shows exactly the expected {name: consumers}; returns the listing."""

        def settled():
            self._check_consumers()
            listed = self.queues(name_filter)
            return listed if {n: c for n, _, c in listed} == expected else None

        return wait_until(settled, timeout, f"consumer counts {expected}", interval=0.2)

    def _check_consumers(self):
        for proc in self._consumers:
            if proc.poll() is not None:
                raise AssertionError(f"amqp-consume exited: {proc.stderr.read()!r}")

    def _stop(self):
        for proc in self._consumers:
            if proc.poll() is None:
                proc.kill()
            proc.wait(5.0)
            proc.stderr.close()
        subprocess.run([PRIVATE_RABBITMQ, "stop", self.dir], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=60)


def quote_vhost(vhost):
    """A vhost as a management API path segment: "/" is %2F."""
    return urllib.parse.quote(vhost, safe="")


class PrivateCluster(_Stoppable):
    """size private RabbitMQ nodes joined into one cluster (rabbitmqctl join_cluster), with one epmd
    of their own and one cookie, in workdir/cluster: nodes[0] is the seed. options: the further start
    options of every node, or a list of them, one per node."""

    def __init__(self, workdir, username, password, size=2, options=()):
        super().__init__()
        self.dir = os.path.join(workdir, "cluster")
        self.nodes = []
        per_node = options if options and not isinstance(options[0], str) else [options] * size
        started = subprocess.run([PRIVATE_RABBITMQ, "epmd", self.dir], stdin=subprocess.DEVNULL,
                                 capture_output=True, timeout=30)
        if started.returncode != 0:
            self._stop()
            raise RuntimeError("the cluster's epmd did not start:\n" + started.stderr.decode(errors="replace"))
        try:
            for index in range(size):
                joins = ["--epmd", self.dir] if index == 0 else ["--join", self.nodes[0].dir]
                node = PrivateBroker(self.dir, username, password, [*joins, *per_node[index]], f"node{index + 1}")
                # The cluster stops its nodes, the seed last.
                atexit.unregister(node.stop)
                self.nodes.append(node)
        except BaseException:
            self.stop()
            raise

    def _stop(self):
        for node in reversed(self.nodes):
            node.stop()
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
        try:
            wait_until(lambda: listening_on(self.proc, self.port, "prometheus"), 30.0, "prometheus to listen")
        except AssertionError as e:
            self.stop()
            raise AssertionError(f"{e}; its log: {self.log()}") from None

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
    def start_class_broker(cls, user, password, options=()):
        """A private broker for the whole class (its start-up is the slow part), in cls.broker, with
        its folder in cls.class_dir; both stop with the class, also when its set-up fails half way.
        options: the broker script's further start options."""
        cls.class_dir = WorkDir()
        cls.addClassCleanup(cls.class_dir.stop)
        cls.broker = PrivateBroker(cls.class_dir.path, user, password, options)
        cls.addClassCleanup(cls.broker.stop)
        return cls.broker

    @classmethod
    def start_class_cluster(cls, user, password, size=2, options=()):
        """A private cluster for the whole class, in cls.cluster; it stops with the class."""
        cls.class_dir = WorkDir()
        cls.addClassCleanup(cls.class_dir.stop)
        cls.cluster = PrivateCluster(cls.class_dir.path, user, password, size, options)
        cls.addClassCleanup(cls.cluster.stop)
        return cls.cluster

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
    private_ports.enter_private_network()
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)
