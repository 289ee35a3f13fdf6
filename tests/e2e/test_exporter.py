#!/usr/bin/python3
"""The real executable end to end: against a private RabbitMQ, fake brokers, a private system
logger socket in a private mount namespace, promtool and a private Prometheus server.

    /usr/bin/python3 tests/e2e/test_exporter.py --exporter build/asan/src/quenlor-exporter [unittest args]
"""

import base64
import os
import re
import subprocess
import sys
import urllib.parse
import urllib.request

sys.dont_write_bytecode = True

import harness  # noqa: E402
from harness import (  # noqa: E402
    EXPOSITION_TYPE, LOG_HEADER, METRIC, PLAIN_TEXT_TYPE, WELCOME, ExporterTestCase,
    PrivatePrometheus, free_port, golden, listing, metric_line, promtool_check, wait_until)

# Matching queues and the consumers the broker gets for each. The broker strips line feeds from
# queue names, so the line-feed case runs against a fake broker (escaped-names in tests/golden).
REAL_QUEUES = {
    f"{METRIC}_alpha": 0,
    f"{METRIC}_bravo": 1,
    f"{METRIC}_charlie": 3,
    f'{METRIC}_quote"d': 2,
    f"{METRIC}_back\\slash": 1,
    f"{METRIC}_ctl\x01byte": 1,
}
OTHER_QUEUES = {"other_queue": 1, "ecallmgr_fs_conferences_private": 0}
# More matching queues than the broker's page of 100: "paged_a" matches 150 (two pages), "paged_"
# all 250 (three). A few hold consumers, on every page.
PAGED_QUEUES = [f"paged_a_{i:03}" for i in range(150)] + [f"paged_b_{i:03}" for i in range(100)]
PAGED_CONSUMERS = {"paged_a_007": 1, "paged_a_120": 2, "paged_b_042": 1, "paged_b_099": 3}
BROKER_USER, BROKER_PASSWORD = "monitor", "s3cret-pw"


def promtool_accepts(test, text):
    """promtool parses the text; the only complaint it may have is the missing help text, which the
    exposition format allows and the service never writes."""
    status, report = promtool_check(text)
    complaints = [line for line in report.splitlines() if line.strip()]
    test.assertIn(status, (0, 3), report)
    test.assertTrue(all(line.endswith(" no help text") for line in complaints), report)


class RealBroker(ExporterTestCase):
    """One private broker for the class: its start-up is the slow part of the suite."""

    @classmethod
    def setUpClass(cls):
        cls.start_class_broker(BROKER_USER, BROKER_PASSWORD)
        for name, consumers in {**REAL_QUEUES, **OTHER_QUEUES}.items():
            cls.broker.declare_queue(name)
            cls.broker.attach_consumers(name, consumers)
        for name in PAGED_QUEUES:
            cls.broker.declare_queue(name)
        for name, consumers in PAGED_CONSUMERS.items():
            cls.broker.attach_consumers(name, consumers)
        cls.listed = cls.broker.wait_for_consumers(REAL_QUEUES, METRIC)

    def expected_body(self):
        # The broker's order and node; the counts are the ones this harness made.
        return b"".join(metric_line(name, node, REAL_QUEUES[name]) for name, node, _ in self.listed)

    def scraping_exporter(self, password=BROKER_PASSWORD):
        run = self.run_dir()
        logger = self.syslog(run)
        return self.exporter(run, self.broker.url, username=BROKER_USER, password=password), logger

    def test_lines_carry_the_consumers_attached_to_each_matching_queue(self):
        exporter, logger = self.scraping_exporter()
        response = exporter.get("/metrics")
        self.assertEqual(response.status, 200, response)
        self.assertEqual(response.header("Content-Type"), EXPOSITION_TYPE)
        self.assertEqual(response.body, self.expected_body())
        self.assertEqual(len(response.body.splitlines()), len(REAL_QUEUES))
        exporter.stop()
        self.assertEqual(exporter.stdout(), b"")
        self.assertEqual(logger.messages(), [])

    def test_logging_to_stderr_needs_no_system_logger(self):
        # No logger anywhere the service would look: the scrape gets its response all the same.
        exporter = self.exporter(self.run_dir(), self.broker.url, username=BROKER_USER,
                                 password=BROKER_PASSWORD, args=["-log.target=stderr"])
        for _ in range(2):
            response = exporter.get("/metrics")
            self.assertEqual(response.status, 200, response)
            self.assertEqual(response.body, self.expected_body())
        exporter.stop()
        self.assertEqual(exporter.stderr(), b"")

    def test_promtool_accepts_a_real_scrape(self):
        exporter, _ = self.scraping_exporter()
        response = exporter.get("/metrics")
        self.assertEqual(response.status, 200, response)
        self.assertIn(b'quote\\"d', response.body)
        self.assertIn(b"back\\\\slash", response.body)
        promtool_accepts(self, response.body)

    def test_prometheus_scrapes_the_service_and_stores_every_queue(self):
        exporter, _ = self.scraping_exporter()
        prometheus = PrivatePrometheus(self.workdir.path, exporter.port)
        self.addCleanup(prometheus.stop)

        def up():
            result = prometheus.query('up{job="quenlor"}')
            return result and result[0]["value"][1] == "1"

        wait_until(up, 60, lambda: f"up == 1 in Prometheus; its log: {prometheus.log()}", interval=0.5)
        series = wait_until(lambda: prometheus.query(METRIC), 30, "the series in Prometheus", interval=0.5)
        stored = {(s["metric"]["conference_name"], s["metric"]["node_name"], int(s["value"][1])) for s in series}
        self.assertEqual(stored, {(name, node, REAL_QUEUES[name]) for name, node, _ in self.listed})

    def whole_listing(self, name_filter):
        """Every matching queue in one page of the broker's own, as (name, node, consumers)."""
        expected = {name: PAGED_CONSUMERS.get(name, 0) for name in PAGED_QUEUES if name_filter in name}

        def settled():
            query = urllib.parse.urlencode({"page": 1, "page_size": 500, "name": name_filter})
            _, response = self.broker.api("GET", f"/api/queues?{query}")
            listed = [(item["name"], item["node"], item.get("consumers")) for item in response["items"]]
            return listed if {n: c for n, _, c in listed} == expected else None

        return wait_until(settled, 30, f"{len(expected)} queues with their consumers", interval=0.2)

    def test_every_page_of_matching_queues_once(self):
        run = self.run_dir()
        self.syslog(run)
        for name_filter, pages in (("paged_a", 2), ("paged_", 3)):
            listed = self.whole_listing(name_filter)
            exporter = self.exporter(run, self.broker.url, username=BROKER_USER, password=BROKER_PASSWORD,
                                     consumer=name_filter)
            response = exporter.get("/metrics")
            self.assertEqual(response.status, 200, response)
            lines = response.body.splitlines(keepends=True)
            self.assertEqual(len(lines), len(listed), f"{name_filter}: {pages} pages")
            self.assertEqual(sorted(lines), sorted(metric_line(n, node, c) for n, node, c in listed))
            promtool_accepts(self, response.body)
            exporter.stop()

    def test_the_broker_gzips_a_large_listing_and_the_scrape_inflates_it(self):
        query = urllib.parse.urlencode({"page": 1, "name": "paged_"})
        auth = base64.b64encode(f"{BROKER_USER}:{BROKER_PASSWORD}".encode()).decode()
        request = urllib.request.Request(f"{self.broker.url}/api/queues?{query}",
                                         headers={"Authorization": "Basic " + auth, "Accept-Encoding": "gzip"})
        with urllib.request.urlopen(request, timeout=30) as resp:
            self.assertEqual(resp.headers.get("Content-Encoding"), "gzip")
        run = self.run_dir()
        logger = self.syslog(run)
        exporter = self.exporter(run, self.broker.url, username=BROKER_USER, password=BROKER_PASSWORD,
                                 consumer="paged_")
        response = exporter.get("/metrics")
        self.assertEqual(response.status, 200, response)
        self.assertEqual(len(response.body.splitlines()), len(PAGED_QUEUES))
        exporter.stop()
        self.assertEqual(logger.messages(), [])

    def test_prometheus_stores_every_series_of_every_page(self):
        listed = self.whole_listing("paged_")
        run = self.run_dir()
        self.syslog(run)
        exporter = self.exporter(run, self.broker.url, username=BROKER_USER, password=BROKER_PASSWORD,
                                 consumer="paged_")
        prometheus = PrivatePrometheus(self.workdir.path, exporter.port)
        self.addCleanup(prometheus.stop)

        def every_series():
            result = prometheus.query(METRIC)
            return result if result and len(result) == len(listed) else None

        series = wait_until(every_series, 60, lambda: f"{len(listed)} series; Prometheus log: {prometheus.log()}",
                            interval=0.5)
        stored = {(s["metric"]["conference_name"], s["metric"]["node_name"], int(s["value"][1])) for s in series}
        self.assertEqual(stored, set(listed))

    def test_a_wrong_password_responds_with_502_and_logs_the_broker_status(self):
        exporter, logger = self.scraping_exporter(password="not-the-password")
        response = exporter.get("/metrics")
        self.assert_failure_response(response, 502, "not-the-password")
        uri = f"{self.broker.url}/api/queues?page=1&name={METRIC}"
        # The broker's own reason, from its error body, follows the status.
        self.assert_syslog_line(logger, exporter, re.escape(
            f'Get "{uri}": unexpected status 401 Unauthorized: "Login failed"'.encode()))
        exporter.stop()
        self.assertEqual(exporter.stdout(), b"")


class FakeBrokerResponses(ExporterTestCase):
    """What a scrape responds with for each kind of broker response."""

    CASES = [
        # name, broker status, broker body, our status, our body, decode notice expected
        ("not JSON", 200, b"<html><body>Bad Gateway</body></html>", 502, None, True),
        ("type error", 200, golden("type-error.json"), 200, golden("type-error.metrics"), True),
        ("empty items", 200, listing([]), 200, b"", False),
        ("no items key", 200, b'{"page": 1}', 200, b"", False),
        ("escaped names", 200, golden("escaped-names.json"), 200, golden("escaped-names.metrics"), False),
        ("unauthorized", 401, b'{"error":"not_authorized","reason":"Login failed"}', 502, None, False),
    ]

    def test_each_kind_of_broker_response(self):
        for name, broker_status, broker_body, status, body, notice in self.CASES:
            with self.subTest(name):
                broker = self.fake_broker(lambda i, path, s=broker_status, b=broker_body: (s, b))
                run = self.run_dir(name.replace(" ", "-"))
                logger = self.syslog(run)
                exporter = self.exporter(run, broker.url)
                response = exporter.get("/metrics")
                if body is None:
                    self.assert_failure_response(response, status)
                else:
                    self.assertEqual(response.status, status, response)
                    self.assertEqual(response.header("Content-Type"), EXPOSITION_TYPE, response)
                    self.assertEqual(response.body, body)
                # The element that is no queue has no count, so the broker is asked once more, for its
                # overview: whether its statistics are off.
                self.assertEqual(broker.request_count(), 2 if name == "type error" else 1)
                if broker_status == 401:
                    uri = f"{broker.url}/api/queues?page=1&name={METRIC}"
                    self.assert_syslog_line(logger, exporter, re.escape(
                        f'Get "{uri}": unexpected status 401 Unauthorized: "Login failed"'.encode()))
                exporter.stop()
                self.assertEqual(exporter.stdout(), b"Can not unmarshal JSON\n" if notice else b"")
                if name == "type error":
                    self.assert_syslog_line(logger, exporter, re.escape(
                        b'1 queue has no line: the broker lists it without a consumer count') + b'.*')
                elif broker_status != 401:
                    self.assertEqual(logger.messages(), [])

    def test_promtool_accepts_names_with_quote_backslash_and_line_feed(self):
        broker = self.fake_broker(lambda i, path: (200, golden("escaped-names.json")))
        run = self.run_dir()
        self.syslog(run)
        response = self.exporter(run, broker.url).get("/metrics")
        promtool_accepts(self, response.body)
        self.assertEqual(response.body, golden("escaped-names.metrics"))

    def test_every_method_runs_the_scrape_and_head_gets_no_body(self):
        items = [(f"{METRIC}_a", "rabbit@h", 2)]
        broker = self.fake_broker(lambda i, path: (200, listing(items)))
        run = self.run_dir()
        self.syslog(run)
        exporter = self.exporter(run, broker.url, username="monitor", password="secret")
        for method, body in [("HEAD", b""), ("POST", metric_line(*items[0])), ("GET", metric_line(*items[0]))]:
            with self.subTest(method):
                before = broker.request_count()
                response = exporter.get("/metrics", method=method)
                self.assertEqual(response.status, 200, response)
                self.assertEqual(response.header("Content-Type"), EXPOSITION_TYPE)
                self.assertEqual(response.body, body)
                self.assertEqual(broker.request_count(), before + 1)
        for got_method, path, headers in broker.requests:
            self.assertEqual(got_method, "GET")
            self.assertEqual(path, f"/api/queues?page=1&name={METRIC}")
            self.assertEqual(headers.get("Authorization"), "Basic bW9uaXRvcjpzZWNyZXQ=")  # monitor:secret


class SystemLogger(ExporterTestCase):
    """Where the process log goes: standard error, then the system logger the scrapes connect to."""

    def test_broker_down_responds_with_502_and_the_logger_gets_the_get_line(self):
        port = free_port()  # nothing listens there
        uri = f"http://127.0.0.1:{port}/api/queues?page=1&name={METRIC}"
        # The datagram socket at /var/run/syslog, and a stream one alone at /var/run/log.
        for socket_name, kind in [("syslog", "dgram"), ("log", "stream")]:
            with self.subTest(kind):
                run = self.run_dir(kind)
                logger = self.syslog(run, socket_name, kind)
                exporter = self.exporter(run, f"http://127.0.0.1:{port}")
                response = exporter.get("/metrics")
                self.assert_failure_response(response, 502)
                self.assert_syslog_line(logger, exporter, re.escape(f'Get "{uri}": '.encode()) + b"[^\n]+")
                exporter.stop()
                self.assertEqual(exporter.stderr(), b"")

    def test_a_password_in_the_url_never_reaches_the_response(self):
        secret = "url-s3cret"
        broker = self.fake_broker(lambda i, path: (401, b"{}"))
        down = free_port()
        query = f"/api/queues?page=1&name={METRIC}"
        cases = [
            # url, how the response's line (also the logger's line) begins
            (f"http://mon:{secret}@127.0.0.1:{down}", f'Get "http://mon:***@127.0.0.1:{down}{query}": '),
            (broker.url.replace("http://", f"http://mon:{secret}@"),
             f'Get "{broker.url.replace("http://", "http://mon:***@")}{query}": unexpected status 401 Unauthorized'),
        ]
        for index, (url, begins) in enumerate(cases):
            with self.subTest(url):
                run = self.run_dir(f"case{index}")
                logger = self.syslog(run)
                exporter = self.exporter(run, url)
                response = exporter.get("/metrics")
                self.assert_failure_response(response, 502, secret)
                self.assertTrue(response.body.startswith(begins.encode()), response)
                self.assert_syslog_line(logger, exporter, re.escape(response.body.rstrip(b"\n")))

    def test_a_url_that_does_not_parse_stops_the_start_with_its_password_masked(self):
        secret = "url-s3cret"
        cases = [
            (f"http://mon:{secret}@127.0.0.1:port", '-url "http://mon:***@127.0.0.1:port": '),
            (f'http://mon:a"b\\{secret}@[::1', '-url "http://mon:***@[::1": '),
        ]
        for url, begins in cases:
            with self.subTest(url):
                # It ends before it serves or looks for a logger: no namespace is needed.
                done = subprocess.run([harness.EXECUTABLE, "-listen-port", "127.0.0.1:0", "-url", url],
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
                self.assertEqual(done.returncode, 2, done)
                self.assertRegex(done.stderr, b"^" + LOG_HEADER + re.escape(begins.encode()) + b"[^\n]+\n$")
                self.assertNotIn(secret.encode(), done.stderr)

    def test_no_system_logger_responds_with_503_on_stderr_without_asking_the_broker(self):
        broker = self.fake_broker(lambda i, path: (200, listing([])))
        exporter = self.exporter(self.run_dir(), broker.url)
        for scrape in (1, 2):
            response = exporter.get("/metrics")
            self.assert_failure_response(response, 503)
            wait_until(lambda n=scrape: exporter.stderr().count(b"\n") >= n, 10, "the stderr line")
        self.assertRegex(exporter.stderr(), re.compile(b"(" + LOG_HEADER + b"Unix syslog delivery error\n){2}\\Z"))
        self.assertEqual(broker.request_count(), 0)

    def test_logging_to_stderr_leaves_the_system_logger_alone(self):
        # A logger is there, but the log target says standard error: every failure line goes there,
        # in the log's own form, and the logger is never written to.
        responses = {0: (200, listing([("conf_a", "rabbit@h", 2)])), 1: (401, b"{}")}
        broker = self.fake_broker(lambda i, path: responses.get(i, (500, b"{}")))
        run = self.run_dir()
        logger = self.syslog(run)
        exporter = self.exporter(run, broker.url, args=["-log.target", "stderr"])
        response = exporter.get("/metrics")
        self.assertEqual(response.status, 200, response)
        self.assertEqual(response.body, metric_line("conf_a", "rabbit@h", 2))
        for status in (401, 500):
            response = exporter.get("/metrics")
            self.assert_failure_response(response, 502)
            self.assertIn(f"unexpected status {status}".encode(), response.body)
        wait_until(lambda: exporter.stderr().count(b"\n") >= 2, 10, "two stderr lines")
        lines = exporter.stderr().splitlines(keepends=True)
        self.assertEqual(len(lines), 2, lines)
        uri = f"{broker.url}/api/queues?page=1&name={METRIC}"
        for line, status in zip(lines, (401, 500)):
            expected = re.escape(f'Get "{uri}": unexpected status {status}'.encode())
            self.assertRegex(line, re.compile(LOG_HEADER + expected))
        exporter.stop()
        self.assertEqual(logger.messages(), [])

    def test_a_later_failure_goes_to_the_writer_of_an_earlier_scrape(self):
        broker = self.fake_broker(lambda i, path: (200, listing([])))
        run = self.run_dir()
        logger = self.syslog(run)
        exporter = self.exporter(run, broker.url)
        self.assertEqual(exporter.get("/metrics").status, 200)
        # The path goes, the socket stays: the next scrape cannot connect, but the first one's
        # connection, still the log's destination, can deliver.
        logger.unlink()
        self.assert_failure_response(exporter.get("/metrics"), 503)
        self.assert_syslog_line(logger, exporter, b"Unix syslog delivery error")
        exporter.stop()
        self.assertEqual(exporter.stderr(), b"")
        self.assertEqual(broker.request_count(), 1)


class Frame(ExporterTestCase):
    def test_every_other_path_responds_with_the_welcome_page(self):
        exporter = self.exporter(self.run_dir(), "http://127.0.0.1:9")
        for path in ["/", "/anything/else", "/metrics/"]:
            with self.subTest(path):
                response = exporter.get(path)
                self.assertEqual(response.status, 200, response)
                self.assertEqual(response.header("Content-Type"), PLAIN_TEXT_TYPE)
                self.assertEqual(response.body, WELCOME)

    def test_the_password_is_scrubbed_from_the_command_line(self):
        password = "p4ss-word-in-argv"
        exporter = self.exporter(self.run_dir(), "http://127.0.0.1:9", password=password)
        cmdline = exporter.cmdline()
        self.assertEqual(len(cmdline), len(exporter.args))
        shown = cmdline[cmdline.index(b"-password") + 1]
        self.assertEqual(shown, b"x" * len(password))
        self.assertNotIn(password.encode(), b"\0".join(cmdline))
        # Everything else is left as given.
        self.assertEqual(cmdline[-2:], [b"-consumer", METRIC.encode()])
        self.assertEqual(os.path.basename(cmdline[0]), b"quenlor-exporter")


if __name__ == "__main__":
    harness.main()
