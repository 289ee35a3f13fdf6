#!/usr/bin/python3
"""The real executable on a large broker: 1,500 matching queues among 3,000 on a private RabbitMQ,
asked for in pages of 500 with only the columns a line needs, a base address written with a
trailing slash, compressed responses; and a real Prometheus whose scrape timeout is shorter than a
stalled broker's response.

    /usr/bin/python3 tests/e2e/test_large_brokers.py --exporter build/asan/src/quenlor-exporter [unittest args]
"""

import concurrent.futures
import gzip
import http.client
import re
import sys
import urllib.parse

sys.dont_write_bytecode = True

import harness  # noqa: E402
from harness import (  # noqa: E402
    EXPOSITION_TYPE, LOG_HEADER, METRIC, PLAIN_TEXT_TYPE, SYSLOG_HEADER, ExporterTestCase,
    PrivatePrometheus, metric_line, wait_until)
from test_bad_days import HungBroker  # noqa: E402

MATCHING = [f"{METRIC}_{i:04}" for i in range(1500)]
OTHERS = [f"other_queue_{i:04}" for i in range(1500)]
# A few consumers, spread over the pages of 500 and of 100.
CONSUMERS = {MATCHING[0]: 1, MATCHING[99]: 2, MATCHING[100]: 1, MATCHING[777]: 3, MATCHING[1499]: 1,
             OTHERS[5]: 1}
RECOMMENDED = ["-broker.page-size", "500", "-broker.columns"]
BROKER_USER, BROKER_PASSWORD = "monitor", "s3cret-pw"


def get(port, path="/metrics", headers=None, timeout=60.0):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path, headers=headers or {})
        resp = conn.getresponse()
        return harness.HttpResponse(resp.status, resp.reason, resp.headers, resp.read())
    finally:
        conn.close()


class LargeBroker(ExporterTestCase):
    """One private broker with 3,000 queues for the class: making them is the slow part."""

    @classmethod
    def setUpClass(cls):
        cls.start_class_broker(BROKER_USER, BROKER_PASSWORD)
        # A few declarations at once; each is a bounded HTTP request.
        with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
            list(pool.map(cls.broker.declare_queue, MATCHING + OTHERS))
        for name, consumers in CONSUMERS.items():
            cls.broker.attach_consumers(name, consumers)
        cls.listed = cls.whole_listing()

    @classmethod
    def whole_listing(cls):
        """Every matching queue as the broker lists it, once its consumers are counted."""
        expected = {name: CONSUMERS.get(name, 0) for name in MATCHING}

        def settled():
            listed = []
            for page in (1, 2, 3):
                query = urllib.parse.urlencode({"page": page, "page_size": 500, "name": METRIC})
                _, response = cls.broker.api("GET", f"/api/queues?{query}")
                listed += [(item["name"], item["node"], item.get("consumers")) for item in response["items"]]
            return listed if {n: c for n, _, c in listed} == expected and len(listed) == 1500 else None

        return wait_until(settled, 60, "1,500 queues with their consumers", interval=0.5)

    def expected_lines(self):
        return sorted(metric_line(name, node, consumers) for name, node, consumers in self.listed)

    def test_every_queue_once_with_the_recommended_options_and_a_trailing_slash(self):
        run = self.run_dir()
        logger = self.syslog(run)
        exporter = self.exporter(run, self.broker.url + "/", username=BROKER_USER, password=BROKER_PASSWORD,
                                 args=RECOMMENDED)
        plain = get(exporter.port)
        self.assertEqual(plain.status, 200, plain)
        self.assertEqual(plain.header("Content-Type"), EXPOSITION_TYPE)
        self.assertIsNone(plain.header("Content-Encoding"))
        lines = plain.body.splitlines(keepends=True)
        self.assertEqual(len(lines), 1500)
        self.assertEqual(sorted(lines), self.expected_lines())

        packed = get(exporter.port, headers={"Accept-Encoding": "gzip"})
        self.assertEqual(packed.status, 200, packed)
        self.assertEqual(packed.header("Content-Encoding"), "gzip")
        self.assertEqual(packed.header("Vary"), "Accept-Encoding")
        self.assertEqual(packed.header("Content-Type"), EXPOSITION_TYPE)
        self.assertLess(len(packed.body), len(plain.body) // 4)
        self.assertEqual(sorted(gzip.decompress(packed.body).splitlines(keepends=True)), self.expected_lines())
        exporter.stop()
        self.assertEqual(logger.messages(), [])

    def test_todays_request_lists_the_same_queues(self):
        run = self.run_dir()
        self.syslog(run)
        exporter = self.exporter(run, self.broker.url, username=BROKER_USER, password=BROKER_PASSWORD)
        response = get(exporter.port)
        self.assertEqual(response.status, 200, response)
        self.assertEqual(sorted(response.body.splitlines(keepends=True)), self.expected_lines())


class CollectorDeadline(ExporterTestCase):
    def test_prometheus_with_a_shorter_timeout_stores_up_0_and_the_line_is_logged(self):
        hung = HungBroker("silent")
        self.addCleanup(hung.stop)
        run = self.run_dir()
        logger = self.syslog(run)
        exporter = self.exporter(run, hung.url, args=RECOMMENDED)

        # The collector's own header, as it sends it: the response comes at its time less the offset.
        response = get(exporter.port, headers={"X-Prometheus-Scrape-Timeout-Seconds": "2"})
        url = f"{hung.url}/api/queues?page=1&page_size=500&columns=name,node,consumers,vhost&name={METRIC}"
        line = f'scrape timed out: Get "{url}": the collector\'s 2s ran out'
        self.assertEqual(response.status, 504, response)
        self.assertEqual(response.header("Content-Type"), PLAIN_TEXT_TYPE)
        self.assertEqual(response.body, line.encode() + b"\n")
        self.assert_syslog_line(logger, exporter, re.escape(line.encode()))
        wait_until(lambda: hung.closes() >= 1, 10, "the stalled broker connection to be closed")

        # Prometheus waits 1 s: the scrape ends before it gives up, and the target is down.
        prometheus = PrivatePrometheus(self.workdir.path, exporter.port)
        self.addCleanup(prometheus.stop)
        wait_until(lambda: prometheus.query('up{job="quenlor"} == 0'), 60, "up 0 for the service")
        told = re.escape(f'scrape timed out: Get "{url}": the collector\'s 1s ran out'.encode())
        self.assert_syslog_line(logger, exporter, told)
        # Every stalled broker connection is closed by the service, none left waiting.
        wait_until(lambda: hung.closes() >= len(re.findall(rb"collector's 1s", b"".join(logger.messages()))),
                   10, "every stalled connection closed")


if __name__ == "__main__":
    harness.main()
