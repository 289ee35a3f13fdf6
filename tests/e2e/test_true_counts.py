#!/usr/bin/python3
"""True counts end to end, tried as an operator would: the real executable against private RabbitMQ
nodes and clusters (scripts/private-rabbitmq.sh), each line compared with what the broker itself
says (rabbitmqctl list_queues, or the management API with its statistics on). Statistics off; the
node of a durable queue killed; one queue name on two vhosts; fail-over from a dead address and from
a stopped node; a hung broker and a client without the collector's header; the options' bad values.

    /usr/bin/python3 tests/e2e/test_true_counts.py --exporter build/asan/src/quenlor-exporter [unittest args]
"""

import re
import subprocess
import sys
import time
import urllib.request

sys.dont_write_bytecode = True

import harness  # noqa: E402
from harness import (  # noqa: E402
    EXPOSITION_TYPE, LOG_HEADER, METRIC, ClosedPort, ExporterTestCase, metric_line, wait_until)
from test_bad_days import HungBroker  # noqa: E402
from test_exporter_metrics import families  # noqa: E402
from test_large_brokers import get  # noqa: E402

USER, PASSWORD = "monitor", "true-counts-pw"
VHOST_LABEL = "-metric.vhost-label"
EXPORTER_METRICS = "-web.exporter-metrics"
UNCOUNTED = "quenlor_exporter_queues_uncounted"
FAILOVERS = "quenlor_exporter_broker_failovers_total"
STATISTICS_OFF = ("the broker's queue listing has no consumer counts: its management statistics are off "
                  "(management_agent.disable_metrics_collector); read the counts from each node's Prometheus "
                  "endpoint with -broker.metrics-url")


def queue_lines(body: bytes):
    """The queue lines of a response, in its order, without the exporter's own families."""
    return [line for line in body.splitlines(keepends=True) if line.startswith(METRIC.encode() + b"{")]


def lines_of(items, vhost_label=False):
    """The lines the broker's items call for, in their order: a line for each item with a count."""
    return [metric_line(item["name"], item["node"], item["consumers"], item["vhost"] if vhost_label else None)
            for item in items if "consumers" in item]


def query(name=METRIC):
    return f"/api/queues?page=1&name={name}"


def uncounted(name):
    """The once-a-minute line for one queue listed without a count, its node up."""
    return ('1 queue has no line: the broker lists it without a consumer count (its node is down, or it is too '
            f'new to be counted): "{name}"')


def refused(url, port, next_url):
    """The fail-over line for a request to url that found nothing listening on port."""
    return (f'fail-over to "{next_url}": Get "{url}{query()}": connect to 127.0.0.1:{port}: '
            f"connection refused")


class ClusterTestCase(ExporterTestCase):
    def setUp(self):
        super().setUp()
        self._runs = 0

    def scraping_exporter(self, url, args=()):
        """An exporter with a system logger of its own (its own /run), as this suite's user."""
        self._runs += 1
        run = self.run_dir(f"run{self._runs}")
        logger = self.syslog(run)
        return self.exporter(run, url, username=USER, password=PASSWORD, args=list(args)), logger

    def assert_lines(self, response, expected):
        self.assertEqual(response.status, 200, response)
        self.assertEqual(response.header("Content-Type"), EXPOSITION_TYPE)
        self.assertEqual(queue_lines(response.body), expected)

    def logged(self, logger, text):
        """How many log lines carry exactly this message."""
        line = re.compile(harness.SYSLOG_HEADER + LOG_HEADER + re.escape(text.encode()) + b"\n")
        return sum(1 for message in logger.messages() if line.fullmatch(message))


class StatisticsOff(ClusterTestCase):
    """One node whose management statistics are off: its listing has no counts, though the broker
    counts the consumers (rabbitmqctl, its own Prometheus endpoint)."""

    QUEUE = f"{METRIC}_counted"

    @classmethod
    def setUpClass(cls):
        broker = cls.start_class_broker(USER, PASSWORD, ["--no-stats", "--prometheus"])
        broker.declare_queue(cls.QUEUE)
        broker.attach_consumers(cls.QUEUE, 2)
        wait_until(lambda: broker.listed_consumers() == {cls.QUEUE: 2}, 30, "rabbitmqctl to count 2 consumers",
                   interval=0.2)

    def test_the_broker_counts_but_its_listing_does_not(self):
        self.assertTrue(self.broker.api("GET", "/api/overview")[1]["disable_stats"])
        items = self.broker.listing_items(METRIC)
        self.assertEqual([item["name"] for item in items], [self.QUEUE])
        self.assertNotIn("consumers", items[0])
        # The broker's own endpoint has the count once the queue's next statistics event reaches it.
        url = f"http://127.0.0.1:{self.broker.prometheus_port}/metrics/per-object"
        sample = f'rabbitmq_queue_consumers{{vhost="/",queue="{self.QUEUE}"}} 2\n'.encode()

        def counted():
            with urllib.request.urlopen(url, timeout=30) as response:
                return sample in response.read()

        wait_until(counted, 30, f"{sample!r} on the broker's Prometheus endpoint", interval=0.2)

    def test_the_scrape_fails_naming_the_cause_and_the_way_out(self):
        for args in ([], ["-broker.columns"], ["-broker.page-size", "1"]):
            with self.subTest(args):
                exporter, logger = self.scraping_exporter(self.broker.url, args)
                # The second scrape, which may use what the first learned of the broker, says the same.
                for scrape in (1, 2):
                    response = exporter.get()
                    self.assert_failure_response(response, 502, PASSWORD)
                    self.assertEqual(response.body, STATISTICS_OFF.encode() + b"\n")
                    wait_until(lambda n=scrape: self.logged(logger, STATISTICS_OFF) == n, 10,
                               lambda: f"the line logged per scrape; got {logger.messages()!r}")


class KilledNode(ClusterTestCase):
    """Two nodes; the second holds a durable classic queue with 3 consumers, and is killed."""

    GONE, HERE, IDLE = f"{METRIC}_second", f"{METRIC}_first", f"{METRIC}_idle"

    @classmethod
    def setUpClass(cls):
        first, second = cls.start_class_cluster(USER, PASSWORD, size=2).nodes
        second.declare_classic_here(cls.GONE)
        second.attach_consumers(cls.GONE, 3)
        first.declare_classic_here(cls.HERE)
        first.attach_consumers(cls.HERE, 2)
        first.declare_classic_here(cls.IDLE)
        cls.before = first.wait_for_counts({("/", cls.GONE): 3, ("/", cls.HERE): 2, ("/", cls.IDLE): 0}, METRIC)

    def test_the_queue_of_a_killed_node_has_no_line_and_the_others_keep_theirs(self):
        first, second = self.cluster.nodes
        self.assertEqual({item["name"]: item["node"] for item in self.before},
                         {self.GONE: second.node_name, self.HERE: first.node_name, self.IDLE: first.node_name})
        self.assertEqual(first.listed_consumers(), {self.GONE: 3, self.HERE: 2, self.IDLE: 0})
        option_sets = ([EXPORTER_METRICS], [EXPORTER_METRICS, "-broker.columns", "-broker.page-size", "1"])
        exporters = [self.scraping_exporter(first.url, args) for args in option_sets]
        for exporter, _ in exporters:
            response = exporter.get()
            self.assert_lines(response, lines_of(self.before))
            self.assertEqual(families(response.body)[UNCOUNTED], 0)

        second.kill()
        counts = {("/", self.GONE): None, ("/", self.HERE): 2, ("/", self.IDLE): 0}

        def gone_down():
            items = first.wait_for_counts(counts, METRIC)
            state = next(item.get("state") for item in items if item["name"] == self.GONE)
            return items if state == "down" else None

        after = wait_until(gone_down, 30, "the first node to list the second's queue as down", interval=0.2)
        # The broker itself has no count for it either.
        self.assertEqual(first.listed_consumers(), {self.GONE: None, self.HERE: 2, self.IDLE: 0})
        for exporter, logger in exporters:
            for scrape in (1, 2):
                response = exporter.get()
                self.assert_lines(response, lines_of(after))
                self.assertEqual(len(queue_lines(response.body)), 2)
                self.assertNotIn(self.GONE.encode(), response.body)
                self.assertEqual(families(response.body)[UNCOUNTED], 1)
            # Told once a minute, not once a scrape.
            wait_until(lambda: self.logged(logger, uncounted(self.GONE)) == 1, 10,
                       lambda: f"the line of the queue without a count; got {logger.messages()!r}")
            exporter.stop()
            self.assertEqual(len(logger.messages()), 1, logger.messages())


class Vhosts(ClusterTestCase):
    """One name on vhosts "/" (2 consumers) and "tenant-b" (5), another on three vhosts."""

    SHARED, THRICE = f"{METRIC}_shared", f"{METRIC}_thrice"
    COUNTS = {("/", SHARED): 2, ("tenant-b", SHARED): 5,
              ("/", THRICE): 1, ("tenant-b", THRICE): 0, ("tenant-c", THRICE): 3}

    @classmethod
    def setUpClass(cls):
        broker = cls.start_class_broker(USER, PASSWORD)
        for vhost in ("tenant-b", "tenant-c"):
            broker.create_vhost(vhost)
        for (vhost, name), consumers in cls.COUNTS.items():
            broker.declare_queue(name, vhost)
            broker.attach_consumers(name, consumers, vhost)
        cls.items = broker.wait_for_counts(cls.COUNTS, METRIC)

    def duplicate_line(self, name, vhosts):
        listed = " and ".join([", ".join(f'"{v}"' for v in vhosts[:-1]), f'"{vhosts[-1]}"'])
        return f'queue "{name}" is listed on vhosts {listed} under the same labels: {VHOST_LABEL} tells them apart'

    def test_the_listing_is_the_brokers_own(self):
        for vhost in ("/", "tenant-b", "tenant-c"):
            counted = self.broker.listed_consumers(vhost)
            self.assertEqual(counted, {name: c for (v, name), c in self.COUNTS.items() if v == vhost})

    def test_every_vhosts_line_whatever_the_page_size(self):
        # Without the switch the two lines of a name carry the same labels; with it, their vhosts.
        for vhost_label in (False, True):
            expected = lines_of(self.items, vhost_label)
            labels = {line.rsplit(b" ", 1)[0] for line in expected}
            self.assertEqual((len(expected), len(labels)), (5, 5 if vhost_label else 2))
            for paging in ([], ["-broker.page-size", "1"], ["-broker.page-size", "100"], ["-broker.columns"],
                           ["-broker.columns", "-broker.page-size", "1"]):
                args = paging + ([VHOST_LABEL] if vhost_label else [])
                with self.subTest(args):
                    exporter, _ = self.scraping_exporter(self.broker.url, args)
                    self.assert_lines(exporter.get(), expected)

    def test_lines_with_the_same_labels_are_logged_once_a_minute(self):
        cases = [(self.SHARED, ["/", "tenant-b"]), (self.THRICE, ["/", "tenant-b", "tenant-c"])]
        for name, vhosts in cases:
            with self.subTest(name):
                exporter, logger = self.scraping_exporter(self.broker.url, ["-consumer", name])
                line = self.duplicate_line(name, vhosts)
                for _ in range(3):
                    self.assert_lines(exporter.get(), lines_of([i for i in self.items if i["name"] == name]))
                    wait_until(lambda: self.logged(logger, line) >= 1, 10,
                               lambda: f"the duplicate line {line!r}; got {logger.messages()!r}")
                # Any later line of the three scrapes would have come with its response.
                time.sleep(0.5)
                self.assertEqual(self.logged(logger, line), 1, logger.messages())
                self.assertEqual(len(logger.messages()), 1, logger.messages())

        with self.subTest("both names"):
            # One line a minute for the whole listing: the first name whose labels repeat, and a count
            # of the other repeated lines.
            first = next(i for i in self.items if [j["name"] for j in self.items].count(i["name"]) > 1)["name"]
            vhosts = [i["vhost"] for i in self.items if i["name"] == first]
            others = sum(1 for i in self.items if i["name"] != first) - 1
            line = f"{self.duplicate_line(first, vhosts)} (and {others} more lines alike)"
            exporter, logger = self.scraping_exporter(self.broker.url)
            for _ in range(2):
                self.assert_lines(exporter.get(), lines_of(self.items))
            wait_until(lambda: self.logged(logger, line) >= 1, 10,
                       lambda: f"the duplicate line {line!r}; got {logger.messages()!r}")
            time.sleep(0.5)
            self.assertEqual(len(logger.messages()), 1, logger.messages())

        with self.subTest("with the switch"):
            exporter, logger = self.scraping_exporter(self.broker.url, [VHOST_LABEL])
            self.assert_lines(exporter.get(), lines_of(self.items, vhost_label=True))
            exporter.stop()
            self.assertEqual(logger.messages(), [])

    def test_one_vhost_only(self):
        for vhost in ("tenant-b", "/"):
            own = [item for item in self.items if item["vhost"] == vhost]
            self.assertEqual(own, self.broker.listing_items(METRIC, vhost))
            for vhost_label in (False, True):
                args = ["-broker.vhost", vhost] + ([VHOST_LABEL] if vhost_label else [])
                with self.subTest(args):
                    exporter, logger = self.scraping_exporter(self.broker.url, args)
                    self.assert_lines(exporter.get(), lines_of(own, vhost_label))
                    exporter.stop()
                    self.assertEqual(logger.messages(), [])


class DeadFirstUrl(ClusterTestCase):
    """A -url where nothing listens (a loopback port this test holds, bound but not listening) and a
    fallback naming a live node."""

    QUEUES = {f"{METRIC}_a": 2, f"{METRIC}_b": 0}

    @classmethod
    def setUpClass(cls):
        broker = cls.start_class_broker(USER, PASSWORD)
        for name, consumers in cls.QUEUES.items():
            broker.declare_queue(name)
            broker.attach_consumers(name, consumers)
        cls.items = broker.wait_for_counts({("/", n): c for n, c in cls.QUEUES.items()}, METRIC)

    def test_the_fallback_answers_and_is_asked_first_next_time(self):
        with ClosedPort() as dead:
            exporter, logger = self.scraping_exporter(dead.url, ["-broker.fallback-url", self.broker.url,
                                                                 EXPORTER_METRICS])
            line = refused(dead.url, dead.port, self.broker.url)
            for scrape in (1, 2, 3):
                response = exporter.get()
                self.assert_lines(response, lines_of(self.items))
                self.assertEqual(families(response.body)[FAILOVERS], 1)
            wait_until(lambda: self.logged(logger, line) == 1, 10,
                       lambda: f"the fail-over line {line!r}; got {logger.messages()!r}")
            exporter.stop()
            self.assertEqual(len(logger.messages()), 1, logger.messages())

    def test_every_address_down_fails_with_the_last_ones_reason(self):
        with ClosedPort() as first, ClosedPort() as second:
            exporter, logger = self.scraping_exporter(first.url, ["-broker.fallback-url", second.url])
            response = exporter.get()
            self.assert_failure_response(response, 502, PASSWORD)
            self.assertEqual(response.body, f'Get "{second.url}{query()}": connect to 127.0.0.1:{second.port}: '
                                            f"connection refused\n".encode())
            wait_until(lambda: self.logged(logger, refused(first.url, first.port, second.url)) == 1, 10,
                       lambda: f"the fail-over line; got {logger.messages()!r}")


class StoppedNode(ClusterTestCase):
    """Three nodes, a classic queue on each and a quorum queue; -url names the first, which stops."""

    ON = [f"{METRIC}_on1", f"{METRIC}_on2", f"{METRIC}_on3"]
    QUORUM = f"{METRIC}_quorum"
    CONSUMERS = {ON[0]: 2, ON[1]: 1, ON[2]: 0, QUORUM: 1}

    @classmethod
    def setUpClass(cls):
        nodes = cls.start_class_cluster(USER, PASSWORD, size=3).nodes
        for node, name in zip(nodes, cls.ON):
            node.declare_classic_here(name)
            node.attach_consumers(name, cls.CONSUMERS[name])
        nodes[0].declare_quorum(cls.QUORUM)
        # Through the second node, so the consumer outlives the first.
        nodes[1].attach_consumers(cls.QUORUM, 1)
        cls.before = nodes[0].wait_for_counts({("/", n): c for n, c in cls.CONSUMERS.items()}, METRIC)

    def test_the_next_scrape_answers_from_the_fallback_which_stays_first(self):
        first, second, third = self.cluster.nodes
        placed = {item["name"]: item["node"] for item in self.before}
        self.assertEqual([placed[name] for name in self.ON], [n.node_name for n in self.cluster.nodes])
        exporter, logger = self.scraping_exporter(first.url, ["-broker.fallback-url", second.url,
                                                              "-broker.fallback-url", third.url, EXPORTER_METRICS])
        response = exporter.get()
        self.assert_lines(response, lines_of(self.before))
        self.assertEqual(families(response.body)[FAILOVERS], 0)

        first.stop()
        # The survivors say so: the first node's queue is down, the quorum queue has a new leader.
        expected = {("/", n): c for n, c in self.CONSUMERS.items()}
        expected[("/", self.ON[0])] = None
        after = second.wait_for_counts(expected, METRIC, timeout=60)
        leader = next(item["node"] for item in after if item["name"] == self.QUORUM)
        self.assertIn(leader, (second.node_name, third.node_name))
        self.assertEqual(second.listed_consumers(), {**self.CONSUMERS, self.ON[0]: None})

        line = refused(first.url, first.mgmt_port, second.url)
        for scrape in (1, 2):
            response = exporter.get()
            self.assert_lines(response, lines_of(after))
            self.assertEqual(families(response.body)[FAILOVERS], 1)
            self.assertEqual(families(response.body)[UNCOUNTED], 1)
        self.assertIn(metric_line(self.QUORUM, leader, 1), response.body)
        for told in (line, uncounted(self.ON[0])):
            wait_until(lambda: self.logged(logger, told) == 1, 10,
                       lambda: f"the line {told!r}; got {logger.messages()!r}")
        exporter.stop()
        self.assertEqual(len(logger.messages()), 2, logger.messages())


class ScrapeTimeout(ClusterTestCase):
    """A broker that accepts and never answers (a real one cannot be made to)."""

    def test_a_client_without_the_collectors_header_gets_504_and_frees_its_slot(self):
        hung = HungBroker("silent")
        self.addCleanup(hung.stop)
        # One slot: a scrape that kept it would make the next one 503.
        exporter, logger = self.scraping_exporter(hung.url, ["-scrape.timeout", "2s", "-web.max-requests", "1"])
        line = f'scrape timed out: Get "{hung.url}{query()}": the scrape\'s 2s ran out'
        for scrape in (1, 2):
            started = time.monotonic()
            response = exporter.get(timeout=30)
            elapsed = time.monotonic() - started
            self.assert_failure_response(response, 504, PASSWORD)
            self.assertEqual(response.body, line.encode() + b"\n")
            self.assertGreaterEqual(elapsed, 1.9)
            self.assertLess(elapsed, 10)
            wait_until(lambda n=scrape: hung.closes() >= n, 10, "the stalled broker connection closed")
            wait_until(lambda n=scrape: self.logged(logger, line) == n, 10,
                       lambda: f"the line {line!r}; got {logger.messages()!r}")

    def test_the_shorter_of_the_header_and_the_option_holds(self):
        hung = HungBroker("silent")
        self.addCleanup(hung.stop)
        cases = [
            # -scrape.timeout, the collector's header, how the line ends
            ("2s", "30", "the scrape's 2s ran out"),
            ("30s", "2", "the collector's 2s ran out"),
            ("0", "2", "the collector's 2s ran out"),
        ]
        for option, header, ends in cases:
            with self.subTest(option=option, header=header):
                exporter, _ = self.scraping_exporter(hung.url, ["-scrape.timeout", option])
                response = get(exporter.port, headers={"X-Prometheus-Scrape-Timeout-Seconds": header})
                self.assert_failure_response(response, 504, PASSWORD)
                self.assertEqual(response.body, f'scrape timed out: Get "{hung.url}{query()}": {ends}\n'.encode())


class BadOptions(ExporterTestCase):
    def test_a_bad_value_stops_the_start_with_a_clear_line_and_status_2(self):
        usage = [
            # the options, the line before the usage listing
            (["-scrape.timeout", "x"], 'invalid value "x" for flag -scrape.timeout: parse error'),
            (["-scrape.timeout", "-1s"], 'invalid value "-1s" for flag -scrape.timeout: value out of range'),
            (["-broker.fallback-url"], "flag needs an argument: -broker.fallback-url"),
            (["-broker.vhost="], 'invalid value "" for flag -broker.vhost: empty vhost name'),
            (["-metric.vhost-label=maybe"], 'invalid boolean value "maybe" for -metric.vhost-label: parse error'),
        ]
        # An address that does not parse is told as -url's is: one log line, no listing.
        logged = [
            (["-broker.fallback-url", "ftp://x"],
             '-broker.fallback-url "ftp://x": unsupported protocol scheme "ftp"; only http and https'),
            (["-broker.fallback-url", "http://127.0.0.1:9", "-broker.fallback-url", "http://a:b"],
             '-broker.fallback-url "http://a:b": port number was not a decimal number between 0 and 65535'),
        ]
        cases = ([(args, re.escape(line.encode()) + b"\nUsage of ") for args, line in usage] +
                 [(args, LOG_HEADER + re.escape(line.encode()) + b"\n\\Z") for args, line in logged])
        for args, told in cases:
            with self.subTest(args):
                # It ends before it serves or looks for a logger: no namespace is needed.
                done = subprocess.run([harness.EXECUTABLE, "-listen-port", "127.0.0.1:0", *args],
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
                self.assertEqual(done.returncode, 2, done)
                self.assertEqual(done.stdout, b"")
                self.assertRegex(done.stderr, re.compile(b"\\A" + told))


if __name__ == "__main__":
    harness.main()
