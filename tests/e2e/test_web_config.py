#!/usr/bin/python3
"""The listener's web configuration end to end: the real executable serving TLS and basic
authentication from -web.config.file, asked by Python's ssl and http.client and by a real
Prometheus; certificates made with the openssl command in a temporary folder; the broker password
from -password-file.

    /usr/bin/python3 tests/e2e/test_web_config.py --exporter build/asan/src/quenlor-exporter [unittest args]
"""

import base64
import http.client
import os
import re
import socket
import ssl
import subprocess
import sys
import time
import warnings

sys.dont_write_bytecode = True

import bcrypt  # noqa: E402  (python3-bcrypt)

import harness  # noqa: E402
from harness import (  # noqa: E402
    LOG_HEADER, METRIC, WELCOME, ExporterTestCase, HttpResponse, PrivatePrometheus, free_port, listing,
    metric_line, wait_until)

USER, PASSWORD = "prometheus", "scrape-s3cret"
HEADERS = {"X-Frame-Options": "deny", "Strict-Transport-Security": "max-age=31536000"}
QUEUES = [(f"{METRIC}_alpha", "rabbit@one", 2), (f"{METRIC}_bravo", "rabbit@two", 0)]


def openssl(folder, *args):
    subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True, timeout=60,
                   stdin=subprocess.DEVNULL)


class Pki:
    """A CA, and certificates it signs, as files in a folder (EC P-256, valid for a day)."""

    def __init__(self, folder):
        self.folder = folder
        self._serial = 0
        openssl(folder, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", "ca.key", "-out", "ca.crt", "-subj", "/CN=quenlor test CA", "-days", "1",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self.ca = self.path("ca.crt")

    def path(self, name):
        return os.path.join(self.folder, name)

    def issue(self, name, key=None, hosts=()):
        """name.crt (and name.key, unless an existing key is given) for 127.0.0.1, localhost and the
        given host names; the path of the certificate."""
        self._serial += 1
        key = key or f"{name}.key"
        if not os.path.exists(self.path(key)):
            openssl(self.folder, "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key)
        with open(self.path(f"{name}.ext"), "w") as f:
            names = "".join(f",DNS:{host}" for host in hosts)
            f.write(f"basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost{names}\n")
        openssl(self.folder, "req", "-new", "-key", key, "-out", f"{name}.csr", "-subj", f"/CN={name}")
        openssl(self.folder, "x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                "-set_serial", str(1000 + self._serial), "-days", "1", "-extfile", f"{name}.ext",
                "-out", f"{name}.crt")
        return self.path(f"{name}.crt")


def replace_file(path, content: bytes):
    """A new file renamed over the path, as deployment tools do."""
    with open(path + ".new", "wb") as f:
        f.write(content)
    os.rename(path + ".new", path)


def read(path) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def der_of(pem_path) -> bytes:
    return ssl.PEM_cert_to_DER_cert(read(pem_path).decode())


def client_context(ca, cert=None, key=None, max_version=None):
    context = ssl.create_default_context(cafile=ca)
    if cert:
        context.load_cert_chain(cert, key)
    if max_version is not None:
        # Able to speak the old version, so a refusal is the exporter's own.
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # the old versions are the point here
            context.minimum_version = ssl.TLSVersion.TLSv1
            context.maximum_version = max_version
    return context


def https_request(port, path, context, authorization=None, timeout=10.0):
    """One request over TLS; the response, and the certificate the exporter showed (DER)."""
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=timeout)
    try:
        headers = {} if authorization is None else {"Authorization": authorization}
        conn.request("GET", path, headers=headers)
        # Taken before the response: a response that ends the connection (TLS settings reloaded since
        # the handshake) leaves no socket to ask afterwards.
        shown = conn.sock.getpeercert(binary_form=True)
        resp = conn.getresponse()
        return HttpResponse(resp.status, resp.reason, resp.headers, resp.read()), shown
    finally:
        conn.close()


def inline_pem(key, pem):
    """A PEM text under a key of the TLS section, as a YAML block scalar."""
    return f"  {key}: |\n" + "".join(f"    {line}\n" for line in pem.splitlines())


def tls_session(port, context):
    """A TLS connection's negotiated suite name and protocol, or the error that refused it."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
            # Under TLS 1.3 a refused client certificate is told after the client's side is done.
            tls.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            tls.recv(1)
            return tls.cipher()[0], tls.version()


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def has_option(option):
    done = subprocess.run([harness.EXECUTABLE, "-h"], capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
    return option.encode() in done.stdout + done.stderr


class WebConfigTestCase(ExporterTestCase):
    def setUp(self):
        super().setUp()
        # A missing option is a regression, not a reason to skip.
        self.assertTrue(has_option("-web.config.file"), "the exporter's usage listing has no -web.config.file")
        self.files = self.workdir.sub("web")
        self.pki = Pki(self.files)
        self.pki.issue("server")
        self.pki.issue("client")
        self.hash = bcrypt.hashpw(PASSWORD.encode(), bcrypt.gensalt(rounds=4)).decode()
        self.broker = self.fake_broker(lambda i, path: (200, listing(QUEUES)))

    def web_config(self, text, name="web.yml"):
        path = os.path.join(self.files, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def tls_config(self, extra_tls="", users=True, headers=True):
        text = f"tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n{extra_tls}"
        if users:
            text += f"basic_auth_users:\n  {USER}: {self.hash}\n"
        if headers:
            text += "http_server_config:\n  headers:\n" + "".join(f"    {k}: {v}\n" for k, v in HEADERS.items())
        return self.web_config(text)

    def web_exporter(self, config, run=None, syslog=False):
        run = run or self.run_dir()
        if syslog:
            self.syslog(run)
        return self.exporter(run, self.broker.url, args=["-web.config.file", config])


class TlsAndBasicAuth(WebConfigTestCase):
    def test_only_the_right_credentials_are_admitted(self):
        exporter = self.web_exporter(self.tls_config(), syslog=True)
        context = client_context(self.pki.ca)
        cases = [
            ("no credentials", None, 401),
            ("a wrong user", basic("grafana", PASSWORD), 401),
            ("a wrong password", basic(USER, PASSWORD + "x"), 401),
            ("not base64", "Basic %%%", 401),
            ("the right password", basic(USER, PASSWORD), 200),
        ]
        for name, authorization, status in cases:
            with self.subTest(name):
                response, _ = https_request(exporter.port, "/metrics", context, authorization)
                self.assertEqual(response.status, status, response)
                for header, value in HEADERS.items():
                    self.assertEqual(response.header(header), value, response)
                if status == 401:
                    self.assertRegex(response.header("WWW-Authenticate") or "", r'^Basic realm="[^"]+"', response)
                    self.assertEqual(response.body, b"Unauthorized\n")
                    self.assertNotIn(PASSWORD.encode(), response.body)
                else:
                    self.assertEqual(response.body, b"".join(metric_line(*q) for q in QUEUES))
        # Only the admitted request reached the broker.
        self.assertEqual(self.broker.request_count(), 1)

    def test_plain_http_on_the_tls_port_responds_with_400(self):
        exporter = self.web_exporter(self.tls_config(users=False))
        response = exporter.get("/")
        self.assertEqual(response.status, 400, response)

    def test_protocol_versions(self):
        exporter = self.web_exporter(self.tls_config(users=False))
        response, _ = https_request(exporter.port, "/", client_context(self.pki.ca, max_version=ssl.TLSVersion.TLSv1_2))
        self.assertEqual(response.body, WELCOME)
        with self.assertRaises((ssl.SSLError, ConnectionError)):
            https_request(exporter.port, "/", client_context(self.pki.ca, max_version=ssl.TLSVersion.TLSv1_1))

    def test_a_required_client_certificate(self):
        config = self.tls_config("  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n",
                                 users=False)
        exporter = self.web_exporter(config)
        with_cert = client_context(self.pki.ca, self.pki.path("client.crt"), self.pki.path("client.key"))
        response, _ = https_request(exporter.port, "/", with_cert)
        self.assertEqual(response.body, WELCOME)
        # Under TLS 1.3 the refusal arrives after the client's side of the handshake: on first read.
        with self.assertRaises((ssl.SSLError, ConnectionError)):
            https_request(exporter.port, "/", client_context(self.pki.ca))


class Rotation(WebConfigTestCase):
    def shown_certificate(self, exporter):
        _, shown = https_request(exporter.port, "/", client_context(self.pki.ca))
        return shown

    def test_a_replaced_certificate_is_served_without_a_restart(self):
        exporter = self.web_exporter(self.tls_config(users=False))
        self.assertEqual(self.shown_certificate(exporter), der_of(self.pki.path("server.crt")))
        renewed = self.pki.issue("renewed", key="server.key")
        replace_file(self.pki.path("server.crt"), read(renewed))
        wait_until(lambda: self.shown_certificate(exporter) == der_of(renewed), 15,
                   "the renewed certificate to be served", interval=0.2)
        self.assertEqual(exporter.proc.poll(), None)

    def test_a_broken_replacement_is_kept_out_and_told_once(self):
        exporter = self.web_exporter(self.tls_config(users=False))
        served = der_of(self.pki.path("server.crt"))
        replace_file(self.pki.path("server.crt"), b"not a certificate\n")
        line = re.compile(LOG_HEADER + re.escape(f"web config {os.path.join(self.files, 'web.yml')}: "
                                                 f"tls_server_config.cert_file: {self.pki.path('server.crt')}: "
                                                 "no PEM certificate (").encode() + rb"[^\n]*\n")

        def told():
            # Each connection makes the exporter look at the files once the interval has passed.
            self.assertEqual(self.shown_certificate(exporter), served)
            return line.search(exporter.stderr())

        wait_until(told, 15, lambda: f"the log line; stderr: {exporter.stderr()!r}", interval=0.2)
        deadline = time.monotonic() + 2.5
        while time.monotonic() < deadline:
            self.assertEqual(self.shown_certificate(exporter), served)
            time.sleep(0.2)
        self.assertEqual(len(line.findall(exporter.stderr())), 1, exporter.stderr())


class WatchedWithoutRequests(WebConfigTestCase):
    def test_a_broken_change_is_told_with_no_request_made(self):
        config = self.tls_config(users=False, headers=False)
        exporter = self.web_exporter(config)
        with open(config, "a") as f:
            f.write("  cipher_suites: [x]\n")
        line = re.compile(LOG_HEADER + re.escape(f"web config {config}: tls_server_config.cipher_suites: "
                                                 'unknown cipher suite "x"').encode() + rb"[^\n]*\n")
        wait_until(lambda: line.search(exporter.stderr()), 15,
                   lambda: f"the log line with no request; stderr: {exporter.stderr()!r}", interval=0.2)
        time.sleep(2.5)  # a few more looks at the files: none of them tells it again
        self.assertEqual(len(line.findall(exporter.stderr())), 1, exporter.stderr())
        response, _ = https_request(exporter.port, "/", client_context(self.pki.ca))
        self.assertEqual(response.body, WELCOME)

    def test_a_key_that_cannot_be_opened_is_told_once(self):
        exporter = self.web_exporter(self.tls_config(users=False))
        key = self.pki.path("server.key")
        # A socket: stat() describes it, open() refuses it, whoever runs the test.
        holder = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        holder.bind(key + ".sock")
        holder.close()
        os.rename(key + ".sock", key)
        line = re.compile(LOG_HEADER + re.escape(f"web config {os.path.join(self.files, 'web.yml')}: "
                                                 f"tls_server_config.key_file: open {key}: ").encode() + rb"[^\n]*\n")
        wait_until(lambda: line.search(exporter.stderr()), 15,
                   lambda: f"the log line; stderr: {exporter.stderr()!r}", interval=0.2)
        time.sleep(2.5)
        self.assertEqual(len(line.findall(exporter.stderr())), 1, exporter.stderr())
        response, _ = https_request(exporter.port, "/", client_context(self.pki.ca))
        self.assertEqual(response.body, WELCOME)


class SharedFormatKeys(WebConfigTestCase):
    def test_a_file_with_every_key_of_the_format_serves(self):
        self.pki.issue("scraper", hosts=("scraper.example",))
        pem = lambda name: read(self.pki.path(name)).decode()  # noqa: E731
        config = self.web_config(
            "tls_server_config:\n"
            + inline_pem("cert", pem("server.crt")) + inline_pem("key", pem("server.key"))
            + "  client_auth_type: RequireAndVerifyClientCert\n"
            + inline_pem("client_ca", pem("ca.crt"))
            + "  client_allowed_sans: [scraper.example]\n"
              "  cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256]\n"
              # CurveP256 for the client certificates: under TLS 1.2 the list bounds their curves too.
              "  curve_preferences: [CurveP384, X25519, CurveP256]\n"
              "  min_version: TLS12\n"
              "  max_version: TLS13\n"
              "  prefer_server_cipher_suites: true\n"
              "http_server_config:\n"
              "  http2: true\n"
              "  headers:\n"
              "    X-Frame-Options: deny\n"
              f"basic_auth_users:\n  {USER}: {self.hash}\n"
              "rate_limit:\n"
              "  interval: 1h\n"
              "  burst: 100\n")
        exporter = self.web_exporter(config, syslog=True)
        scraper = client_context(self.pki.ca, self.pki.path("scraper.crt"), self.pki.path("scraper.key"))
        response, shown = https_request(exporter.port, "/metrics", scraper, basic(USER, PASSWORD))
        self.assertEqual(response.status, 200, response)
        self.assertEqual(response.body, b"".join(metric_line(*q) for q in QUEUES))
        self.assertEqual(response.header("X-Frame-Options"), "deny")
        self.assertEqual(shown, der_of(self.pki.path("server.crt")))

        # TLS 1.2: a listed suite is agreed on, one left out is refused.
        listed = client_context(self.pki.ca, self.pki.path("scraper.crt"), self.pki.path("scraper.key"))
        listed.maximum_version = ssl.TLSVersion.TLSv1_2
        listed.set_ciphers("ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256")
        self.assertEqual(tls_session(exporter.port, listed), ("ECDHE-ECDSA-AES128-GCM-SHA256", "TLSv1.2"))
        left_out = client_context(self.pki.ca, self.pki.path("scraper.crt"), self.pki.path("scraper.key"))
        left_out.maximum_version = ssl.TLSVersion.TLSv1_2
        left_out.set_ciphers("ECDHE-ECDSA-AES256-GCM-SHA384")
        with self.assertRaises((ssl.SSLError, ConnectionError)):
            tls_session(exporter.port, left_out)
        # The CA signed this client too, but it carries none of the allowed names.
        other = client_context(self.pki.ca, self.pki.path("client.crt"), self.pki.path("client.key"))
        with self.assertRaises((ssl.SSLError, ConnectionError)):
            https_request(exporter.port, "/metrics", other, basic(USER, PASSWORD))
        self.assertEqual(exporter.proc.poll(), None)

    def test_over_the_rate_limit_429_comes_before_any_sign_in(self):
        config = self.web_config(f"basic_auth_users:\n  {USER}: {self.hash}\n"
                                 "http_server_config:\n  headers:\n    X-Frame-Options: deny\n"
                                 "rate_limit:\n  interval: 1h\n  burst: 2\n")
        exporter = self.web_exporter(config, syslog=True)

        def ask(authorization):
            conn = http.client.HTTPConnection("127.0.0.1", exporter.port, timeout=10)
            try:
                conn.request("GET", "/metrics", headers={"Authorization": authorization})
                resp = conn.getresponse()
                return HttpResponse(resp.status, resp.reason, resp.headers, resp.read())
            finally:
                conn.close()

        statuses = [ask(basic(USER, "wrong")).status for _ in range(2)]
        self.assertEqual(statuses, [401, 401])
        # Over the limit, right and wrong credentials alike are turned away unchecked.
        for authorization in (basic(USER, "wrong"), basic(USER, PASSWORD)):
            response = ask(authorization)
            self.assertEqual(response.status, 429, response)
            self.assertEqual(response.body, b"429 Too Many Requests\n")
            self.assertTrue(3500 <= int(response.header("Retry-After")) <= 3600, response)
            self.assertEqual(response.header("X-Frame-Options"), "deny")
        self.assertEqual(self.broker.request_count(), 0)


class Prometheus(WebConfigTestCase):
    def test_prometheus_scrapes_over_https_with_basic_auth(self):
        exporter = self.web_exporter(self.tls_config(), syslog=True)
        ca = self.pki.ca

        def job(name, password):
            return (f"  - job_name: {name}\n    scheme: https\n"
                    f"    basic_auth:\n      username: {USER}\n      password: '{password}'\n"
                    f"    tls_config:\n      ca_file: {ca}\n"
                    f"    static_configs:\n      - targets: ['127.0.0.1:{exporter.port}']\n")

        prometheus = PrivatePrometheus(self.workdir.path, exporter.port,
                                       scrape_configs=job("right", PASSWORD) + job("wrong", "guess"))
        self.addCleanup(prometheus.stop)

        def up(job_name):
            result = prometheus.query(f'up{{job="{job_name}"}}')
            return result[0]["value"][1] if result else None

        wait_until(lambda: up("right") == "1", 60, lambda: f"up 1 for the right password; {prometheus.log()}",
                   interval=0.5)
        wait_until(lambda: up("wrong") == "0", 60, lambda: f"up 0 for a wrong password; {prometheus.log()}",
                   interval=0.5)
        series = wait_until(lambda: prometheus.query(f'{METRIC}{{job="right"}}'), 30, "the series", interval=0.5)
        stored = {(s["metric"]["conference_name"], s["metric"]["node_name"], int(s["value"][1])) for s in series}
        self.assertEqual(stored, set(QUEUES))
        self.assertEqual(prometheus.query(f'{METRIC}{{job="wrong"}}'), [])


class BrokenAtStart(WebConfigTestCase):
    def test_each_broken_file_stops_the_start_with_one_line(self):
        self.pki.issue("other")
        tls = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
        cases = [
            ("not YAML", "basic_auth_users: [\n", "not YAML: line "),
            ("an unknown key", "tls_config: {}\n", "tls_config: unknown field"),
            ("a wrong type", "basic_auth_users: [a]\n", "basic_auth_users: want a map, got a list"),
            ("a missing certificate", "tls_server_config:\n  cert_file: nope.crt\n  key_file: server.key\n",
             f"tls_server_config.cert_file: open {self.pki.path('nope.crt')}: no such file or directory"),
            ("a missing key", "tls_server_config:\n  cert_file: server.crt\n  key_file: nope.key\n",
             f"tls_server_config.key_file: open {self.pki.path('nope.key')}: no such file or directory"),
            ("a key of another certificate", "tls_server_config:\n  cert_file: server.crt\n  key_file: other.key\n",
             f"tls_server_config.key_file: {self.pki.path('other.key')}: does not match the certificate in "
             f"{self.pki.path('server.crt')}"),
            ("an unknown client_auth_type", tls + "  client_auth_type: Maybe\n",
             'tls_server_config.client_auth_type: unknown value "Maybe"'),
            ("an unknown version", tls + "  min_version: SSL3\n", 'tls_server_config.min_version: unknown value "SSL3"'),
            ("a hash that is not bcrypt", "basic_auth_users:\n  alice: plaintext\n",
             "basic_auth_users.alice: not a bcrypt hash"),
            ("TLS 1.0", tls + "  min_version: TLS10\n", "tls_server_config.min_version: TLS10 is not offered: "),
            ("client certificates without a certificate and key",
             "tls_server_config:\n  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n",
             "tls_server_config.cert_file: missing: client_auth_type is given"),
            ("an empty cert_file", "tls_server_config:\n  cert_file: ''\n  key_file: server.key\n",
             "tls_server_config.cert_file: empty"),
            ("/dev/zero as the certificate", "tls_server_config:\n  cert_file: /dev/zero\n  key_file: server.key\n",
             "tls_server_config.cert_file: /dev/zero: not a regular file"),
            ("a header the service sets", "http_server_config:\n  headers:\n    Content-Type: text/html\n",
             "http_server_config.headers.Content-Type: set by the service itself"),
            ("a control byte in a header value", 'http_server_config:\n  headers:\n    X-A: "a\\x1b[0m"\n',
             "http_server_config.headers.X-A: a header value holds no control byte but a tab"),
            ("both cert and cert_file", tls + inline_pem("cert", read(self.pki.path("server.crt")).decode()),
             "tls_server_config.cert: given beside cert_file (give one of the two)"),
            ("an unknown cipher suite", tls + "  cipher_suites: [TLS_RSA_WITH_AES_512_GCM_SHA384]\n",
             'tls_server_config.cipher_suites: unknown cipher suite "TLS_RSA_WITH_AES_512_GCM_SHA384"'),
            ("a suite this OpenSSL no longer offers", tls + "  cipher_suites: [TLS_RSA_WITH_RC4_128_SHA]\n",
             "tls_server_config.cipher_suites: TLS_RSA_WITH_RC4_128_SHA is not offered by this system's OpenSSL"),
            ("an unknown curve", tls + "  curve_preferences: [CurveP224]\n",
             'tls_server_config.curve_preferences: unknown curve "CurveP224"'),
            ("allowed SANs without verified certificates", tls + "  client_allowed_sans: [localhost]\n",
             "tls_server_config.client_allowed_sans: given, but client_auth_type NoClientCert (the default) lets "
             "clients in without a verified certificate"),
            ("http2 not a boolean", "http_server_config:\n  http2: h2c\n",
             'http_server_config.http2: want true or false, got "h2c"'),
            ("a negative burst", "rate_limit:\n  interval: 1s\n  burst: -5\n",
             'rate_limit.burst: not a whole number of 0 or more: "-5"'),
            ("an interval without a unit", "rate_limit:\n  interval: 10\n  burst: 5\n",
             'rate_limit.interval: not a duration of 0 or more: "10"'),
        ]
        for index, (name, text, message) in enumerate(cases):
            with self.subTest(name):
                config = self.web_config(text, f"broken{index}.yml")
                done = subprocess.run([harness.EXECUTABLE, "-listen-port", f"127.0.0.1:{free_port()}",
                                       "-web.config.file", config], capture_output=True, timeout=30,
                                      stdin=subprocess.DEVNULL)
                self.assertEqual(done.returncode, 2, done)
                self.assertEqual(done.stdout, b"")
                lines = done.stderr.splitlines(keepends=True)
                self.assertEqual(len(lines), 1, done.stderr)
                self.assertRegex(lines[0], LOG_HEADER + re.escape(f"web config {config}: {message}".encode()))


class PasswordFile(ExporterTestCase):
    def setUp(self):
        super().setUp()
        self.assertTrue(has_option("-password-file"), "the exporter's usage listing has no -password-file")

    def test_the_broker_gets_the_password_from_the_file(self):
        secret = "from-the-file"
        expected = basic("monitor", secret)
        broker = self.fake_broker(
            lambda i, path: (200, listing(QUEUES)) if broker.requests[i][2].get("Authorization") == expected
            else (401, b"{}"))
        path = os.path.join(self.workdir.path, "broker-password")
        with open(path, "w") as f:
            f.write(secret + "\n")
        run = self.run_dir()
        self.syslog(run)
        exporter = self.exporter(run, broker.url, password=secret, password_option=False,
                                 args=["-password-file", path])
        response = exporter.get("/metrics")
        self.assertEqual(response.status, 200, response)
        self.assertEqual(response.body, b"".join(metric_line(*q) for q in QUEUES))
        self.assertNotIn(secret.encode(), b"\0".join(exporter.cmdline()))

    def test_a_line_end_of_either_system_is_dropped(self):
        for ending in ("\n", "\r\n"):
            with self.subTest(repr(ending)):
                secret = "from-the-file"
                expected = basic("monitor", secret)
                broker = self.fake_broker(
                    lambda i, path: (200, listing(QUEUES)) if broker.requests[i][2].get("Authorization") == expected
                    else (401, b"{}"))
                path = os.path.join(self.workdir.path, "broker-password")
                with open(path, "w", newline="") as f:
                    f.write(secret + ending)
                run = self.run_dir(f"run{len(ending)}")
                self.syslog(run)
                exporter = self.exporter(run, broker.url, password=secret, password_option=False,
                                         args=["-password-file", path])
                response = exporter.get("/metrics")
                self.assertEqual(response.status, 200, response)
                exporter.stop()

    def test_what_is_not_a_password_file_stops_the_start_with_one_line(self):
        fifo = os.path.join(self.workdir.path, "fifo")
        os.mkfifo(fifo)
        empty = os.path.join(self.workdir.path, "empty")
        with open(empty, "w") as f:
            f.write("\r\n")
        large = os.path.join(self.workdir.path, "large")
        with open(large, "wb") as f:
            f.write(b"x" * (10 << 20))
        cases = [
            # A FIFO with no writer: the start must not wait in open().
            ("a FIFO", fifo, f"password file: {fifo}: not a regular file"),
            ("/dev/zero", "/dev/zero", "password file: /dev/zero: not a regular file"),
            ("an empty line", empty, f"password file: {empty}: empty"),
            ("10 MB", large, f"password file: {large}: larger than 4 KiB"),
        ]
        for name, path, message in cases:
            with self.subTest(name):
                done = subprocess.run([harness.EXECUTABLE, "-listen-port", f"127.0.0.1:{free_port()}",
                                       "-password-file", path], capture_output=True, timeout=30,
                                      stdin=subprocess.DEVNULL)
                self.assertEqual(done.returncode, 2, done)
                self.assertEqual(done.stdout, b"")
                self.assertRegex(done.stderr, b"^" + LOG_HEADER + re.escape(message.encode()) + b"\n$")

    def test_an_empty_password_file_value_is_a_command_line_error(self):
        for arguments in (["-password-file="], ["-password-file", ""]):
            with self.subTest(arguments):
                done = subprocess.run([harness.EXECUTABLE, *arguments], capture_output=True, timeout=30,
                                      stdin=subprocess.DEVNULL)
                self.assertEqual(done.returncode, 2, done)
                self.assertEqual(done.stdout, b"")
                self.assertTrue(done.stderr.startswith(
                    b'invalid value "" for flag -password-file: empty path\nUsage of '), done.stderr)

    def test_password_and_password_file_together_are_refused(self):
        path = os.path.join(self.workdir.path, "broker-password")
        with open(path, "w") as f:
            f.write("x\n")
        done = subprocess.run([harness.EXECUTABLE, "-password", "y", "-password-file", path],
                              capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 2, done)
        self.assertIn(b"-password-file", done.stderr)


if __name__ == "__main__":
    harness.main()
