"""The exporter against the real broker's management API over TLS: a private RabbitMQ whose https
listener has a certificate from a CA this test makes, first one that takes any client, then one that
requires a client certificate. Every matching queue with the broker's own count when the options
are right, one clear 502 line when they are not, a renewed CA file used without a restart, and the
broker's own reason for a 401.
"""

import os
import shutil
import subprocess
import sys

import harness
from harness import METRIC, ExporterTestCase, PrivateBroker, metric_line, wait_until

USER = "tls-admin"
PASSWORD = "tls-admin-pw"
# Two matching queues with consumers of their own, and one the filter leaves out.
QUEUES = {f"{METRIC}_tls_a": 2, f"{METRIC}_tls_b": 1}
OTHER_QUEUES = {"unrelated_tls_queue": 1}
LISTING_PATH = f"/api/queues?page=1&name={METRIC}"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


def make_pki(folder):
    """In folder: ca.crt/ca.key (the broker's authority), broker.crt/broker.key for "localhost" only
    (no address), client.crt/client.key that ca signed, and other-ca.crt with stranger.crt/.key that
    an unrelated authority signed. P-256 keys, valid for a day."""
    os.makedirs(folder, exist_ok=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]

    def authority(name, subject):
        openssl("req", "-x509", *ec, "-keyout", f"{name}.key", "-out", f"{name}.crt", "-days", "1",
                "-subj", f"/CN={subject}", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)

    def leaf(name, subject, issuer, extensions):
        openssl("req", *ec, "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={subject}",
                cwd=folder)
        with open(os.path.join(folder, f"{name}.ext"), "w") as f:
            f.write(extensions)
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{issuer}.crt", "-CAkey", f"{issuer}.key",
                "-CAcreateserial", "-out", f"{name}.crt", "-days", "1", "-extfile", f"{name}.ext", cwd=folder)

    authority("ca", "Quenlor Test Broker CA")
    authority("other-ca", "Quenlor Unrelated CA")
    leaf("broker", "localhost", "ca", "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                      "extendedKeyUsage=serverAuth\n")
    leaf("client", "monitor", "ca", "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n")
    leaf("stranger", "stranger", "other-ca", "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n")
    # The broker runs as this user too, and must read its key.
    for name in os.listdir(folder):
        os.chmod(os.path.join(folder, name), 0o644)
    return {name: os.path.join(folder, name) for name in os.listdir(folder)}


class TlsBroker(PrivateBroker):
    """The private broker with its management API also on https (MGMT_TLS_PORT), optionally
    requiring a client certificate; the plain listener stays for the test's own set-up calls."""

    def __init__(self, workdir, username, password, certs, require_client_cert=False):
        harness._Stoppable.__init__(self)
        self.dir = os.path.join(workdir, "rabbitmq")
        self.username = username
        self.password = password
        self._consumers = []
        tls = ["--management-tls", certs] + (["--require-client-cert"] if require_client_cert else [])
        started = subprocess.run([harness.PRIVATE_RABBITMQ, "start", self.dir, username, password, *tls],
                                 stdin=subprocess.DEVNULL, capture_output=True, timeout=150)
        if started.returncode != 0:
            self.stop()
            raise RuntimeError("the private broker did not start:\n" + started.stderr.decode(errors="replace"))
        env = dict(line.split("=", 1) for line in started.stdout.decode().split())
        self.amqp_port = int(env["AMQP_PORT"])
        self.mgmt_port = int(env["MGMT_PORT"])
        self.tls_port = int(env["MGMT_TLS_PORT"])
        self.url = f"http://127.0.0.1:{self.mgmt_port}"


class BrokerTlsCase(ExporterTestCase):
    REQUIRE_CLIENT_CERT = False

    @classmethod
    def setUpClass(cls):
        cls.class_dir = harness.WorkDir()
        cls.addClassCleanup(cls.class_dir.stop)
        cls.pki = make_pki(os.path.join(cls.class_dir.path, "pki"))
        cls.broker = TlsBroker(cls.class_dir.path, USER, PASSWORD, os.path.dirname(cls.pki["ca.crt"]),
                               cls.REQUIRE_CLIENT_CERT)
        cls.addClassCleanup(cls.broker.stop)
        for name, consumers in {**QUEUES, **OTHER_QUEUES}.items():
            cls.broker.declare_queue(name)
            cls.broker.attach_consumers(name, consumers)
        cls.listed = cls.broker.wait_for_consumers(QUEUES, METRIC)

    def https_url(self, host="localhost"):
        return f"https://{host}:{self.broker.tls_port}"

    def expected_body(self):
        # The broker's order and node; the counts are the ones this test attached.
        return b"".join(metric_line(name, node, QUEUES[name]) for name, node, _ in self.listed)

    def scrape(self, args, url=None, username=USER, password=PASSWORD):
        """One scrape of a fresh exporter started with args; its response, and the exporter."""
        # The log goes to standard error: no system logger is needed, and the test reads it there.
        exporter = self.exporter(self.run_dir(), url or self.https_url(), username=username, password=password,
                                 args=["-log.target", "stderr", *args])
        return exporter.get("/metrics"), exporter

    def assert_listing(self, response):
        self.assertEqual((response.status, response.body), (200, self.expected_body()), response)

    def assert_failure_line(self, response, exporter, line: bytes):
        """A 502 whose body is exactly line, and the same line in the log."""
        self.assert_failure_response(response, 502, PASSWORD)
        self.assertEqual(response.body, line + b"\n")
        wait_until(lambda: line in exporter.stderr(), 10, lambda: f"the line in the log: {exporter.stderr()!r}")


class BrokerTls(BrokerTlsCase):
    """A broker whose https listener takes any client."""

    def test_the_ca_file_lists_every_matching_queue_and_without_it_one_clear_line(self):
        response, _ = self.scrape(["-broker.ca-file", self.pki["ca.crt"]])
        self.assert_listing(response)

        response, exporter = self.scrape([])
        self.assert_failure_line(response, exporter, (
            f'Get "{self.https_url()}{LISTING_PATH}": TLS handshake with localhost:{self.broker.tls_port}: '
            # The broker sends its authority with its certificate: a chain that ends in a root
            # nobody here trusts.
            "SSL certificate problem: self-signed certificate in certificate chain").encode())

    def test_the_server_name_is_checked_when_the_url_names_an_address(self):
        address_url = self.https_url("127.0.0.1")
        response, exporter = self.scrape(["-broker.ca-file", self.pki["ca.crt"]], url=address_url)
        self.assert_failure_line(response, exporter, (
            f'Get "{address_url}{LISTING_PATH}": TLS handshake with 127.0.0.1:{self.broker.tls_port}: '
            "SSL: no alternative certificate subject name matches target host name '127.0.0.1'").encode())

        response, _ = self.scrape(["-broker.ca-file", self.pki["ca.crt"], "-broker.server-name", "localhost"],
                                url=address_url)
        self.assert_listing(response)

    def test_insecure_skip_verify_takes_the_certificate_unchecked_and_says_so(self):
        response, exporter = self.scrape(["-broker.insecure-skip-verify"], url=self.https_url("127.0.0.1"))
        self.assert_listing(response)
        self.assertIn(b"-broker.insecure-skip-verify: the broker's certificate is not checked\n",
                      exporter.stderr())

    def test_a_renewed_ca_file_is_used_by_the_next_connection_without_a_restart(self):
        ca_file = os.path.join(self.workdir.path, "broker-ca.crt")
        with open(self.pki["other-ca.crt"], "rb") as source, open(ca_file, "wb") as target:
            target.write(source.read())
        response, exporter = self.scrape(["-broker.ca-file", ca_file])
        self.assertEqual(response.status, 502, response)
        self.assertIn(b": SSL certificate problem: self-signed certificate in certificate chain\n", response.body)

        # The file renewed in place, as an operator copies the broker's new authority over it.
        with open(self.pki["ca.crt"], "rb") as source, open(ca_file, "wb") as target:
            target.write(source.read())
        self.assert_listing(exporter.get("/metrics"))
        self.assertEqual(exporter.proc.poll(), None)

    def test_a_user_without_the_monitoring_tag_gets_the_brokers_reason(self):
        self.broker.api("PUT", "/api/users/notag", {"password": "notag-pw", "tags": ""})
        self.broker.api("PUT", "/api/permissions/%2F/notag", {"configure": "", "write": "", "read": ".*"})
        response, exporter = self.scrape(["-broker.ca-file", self.pki["ca.crt"]], username="notag",
                                       password="notag-pw")
        self.assert_failure_line(response, exporter, (
            f'Get "{self.https_url()}{LISTING_PATH}": unexpected status 401 Unauthorized: '
            '"Not management user"').encode())


class BrokerRequiringClientCert(BrokerTlsCase):
    """A broker whose https listener takes only clients with a certificate its CA signed."""

    REQUIRE_CLIENT_CERT = True

    def test_the_client_certificate_is_presented_and_without_it_the_broker_refuses(self):
        ca = ["-broker.ca-file", self.pki["ca.crt"]]
        response, _ = self.scrape(ca + ["-broker.cert-file", self.pki["client.crt"],
                                      "-broker.key-file", self.pki["client.key"]])
        self.assert_listing(response)

        prefix = f'Get "{self.https_url()}{LISTING_PATH}": '.encode()
        for what, args in (("no certificate", []),
                           ("one an unrelated authority signed", ["-broker.cert-file", self.pki["stranger.crt"],
                                                                  "-broker.key-file", self.pki["stranger.key"]])):
            with self.subTest(what):
                response, exporter = self.scrape(ca + args)
                self.assert_failure_response(response, 502, PASSWORD)
                self.assertTrue(response.body.startswith(prefix), response)
                self.assertIn(b"localhost:" + str(self.broker.tls_port).encode(), response.body)
                wait_until(lambda: response.body in exporter.stderr(), 10,
                           lambda: f"the line in the log: {exporter.stderr()!r}")


if __name__ == "__main__":
    for tool in ("openssl", "amqp-consume"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed (scripts/install-deps.sh test)")
    harness.main()
