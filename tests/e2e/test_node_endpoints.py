#!/usr/bin/python3
"""Each node's own Prometheus endpoint as the source (-broker.metrics-url), end to end: the real
executable against private RabbitMQ clusters whose nodes serve their own metrics (the
rabbitmq_prometheus plugin), each answer compared with what the broker itself says (its management
API's listing with the statistics on, rabbitmqctl list_queues with them off). Classic queues on
either node, a quorum queue, queues that do not match, two vhosts; a node killed, then every node
gone; and, against a fake endpoint that records what it is asked, the path, the vhost and the
credentials sent.

    /usr/bin/python3 tests/e2e/test_node_endpoints.py --exporter build/asan/src/quenlor-exporter [unittest args]
"""

import base64
import gzip
import json
import re
import sys
import urllib.parse
import urllib.request

sys.dont_write_bytecode = True

import harness  # noqa: E402
from harness import METRIC, ExporterTestCase, metric_line, promtool_check, wait_until  # noqa: E402
from test_exporter_metrics import families  # noqa: E402
from test_large_brokers import get  # noqa: E402
from test_true_counts import (  # noqa: E402
    EXPORTER_METRICS, PASSWORD, STATISTICS_OFF, USER, VHOST_LABEL, ClusterTestCase, lines_of, queue_lines)

FAMILY_PATH = "/metrics/detailed?family=queue_consumer_count"
ENDPOINT_UP = "quenlor_exporter_metrics_endpoint_up"
COUNT_SAMPLE = re.compile(rb'rabbitmq_detailed_queue_consumers\{([^}]*)\} \S+')
LABEL = re.compile(rb'(\w+)="((?:[^"\\]|\\.)*)"')


def served_order(node, vhost=None):
    """[(vhost, queue)] in the order the node's own endpoint serves its consumer counts now."""
    url = endpoint_url(node) + FAMILY_PATH
    if vhost is not None:
        url += "&vhost=" + harness.quote_vhost(vhost)
    with urllib.request.urlopen(url, timeout=30) as response:
        body = response.read()
    order = []
    for match in COUNT_SAMPLE.finditer(body):
        labels = {k.decode(): v.decode() for k, v in LABEL.findall(match.group(1))}
        order.append((labels["vhost"], labels["queue"]))
    return order


def by_node(items, nodes, vhost=None):
    """The listing's items in the order the node source writes them: by node name, then as each
    node's endpoint serves its queues."""
    served = {node.node_name: served_order(node, vhost) for node in nodes}
    return sorted(items, key=lambda item: (item["node"], served[item["node"]].index((item["vhost"], item["name"]))))


def hosted_consumers(node):
    """{queue name: consumers} of vhost "/" as rabbitmqctl on the node says for the queues it hosts."""
    rows = json.loads(node.ctl("list_queues", "--local", "name", "consumers", "--formatter", "json", "-q"))
    return {row["name"]: row["consumers"] for row in rows}


def endpoint_url(node):
    return f"http://127.0.0.1:{node.prometheus_port}"


def refused(node):
    """An endpoint's part of the log line or the 502 when nothing listens on the node's port."""
    url = endpoint_url(node)
    return f'"{url}": Get "{url}{FAMILY_PATH}": connect to 127.0.0.1:{node.prometheus_port}: connection refused'


class NodeSourceCase(ClusterTestCase):
    def node_exporter(self, nodes, args=()):
        """An exporter reading every given node's endpoint; its -url (a node's management API) is
        not asked."""
        urls = [arg for node in nodes for arg in ("-broker.metrics-url", endpoint_url(node))]
        return self.scraping_exporter(nodes[0].url, urls + list(args))

    def assert_settles(self, exporter, expected, what):
        """Scrapes until the answer's queue lines are exactly expected: a node's endpoint shows a new
        consumer once the queue's next statistics event reaches it. Returns the last response."""
        last = []

        def settled():
            response = exporter.get()
            self.assertEqual(response.status, 200, response)
            last[:] = [response]
            return response if queue_lines(response.body) == expected else None

        response = wait_until(settled, 30, lambda: f"{what}: {expected}; the last answer: {last}", interval=0.5)
        self.assert_lines(response, expected)
        return response


class Cluster(NodeSourceCase):
    """Two nodes with their endpoints and the statistics on: classic queues on each, a quorum queue,
    a name in capitals, one name on vhosts "/" and "tenant-b", and queues that do not match."""

    ON_FIRST, IDLE, ON_SECOND = f"{METRIC}_first", f"{METRIC}_idle", f"{METRIC}_second"
    QUORUM, CAPITALS, OTHER = f"{METRIC}_quorum", f"Big_{METRIC.upper()}", "other_queue"
    # (vhost, name): (the node index that holds it, consumers); the quorum queue's leader is the
    # node its declaration reached.
    QUEUES = {("/", ON_FIRST): (0, 2), ("/", IDLE): (0, 0), ("/", ON_SECOND): (1, 3), ("/", QUORUM): (0, 1),
              ("/", CAPITALS): (1, 1), ("/", OTHER): (1, 2), ("tenant-b", ON_FIRST): (1, 4),
              ("tenant-b", OTHER): (0, 1)}

    @classmethod
    def setUpClass(cls):
        nodes = cls.start_class_cluster(USER, PASSWORD, size=2, options=["--prometheus"]).nodes
        nodes[0].create_vhost("tenant-b")
        for (vhost, name), (index, consumers) in cls.QUEUES.items():
            if name == cls.QUORUM:
                nodes[index].declare_quorum(name, vhost)
            else:
                nodes[index].declare_classic_here(name, vhost)
            nodes[index].attach_consumers(name, consumers, vhost)
        cls.items = nodes[0].wait_for_counts({key: c for key, (_, c) in cls.QUEUES.items()}, "")

    def test_the_brokers_own_counts_and_placement(self):
        first, second = self.cluster.nodes
        for vhost in ("/", "tenant-b"):
            self.assertEqual(second.listed_consumers(vhost),
                             {name: c for (v, name), (_, c) in self.QUEUES.items() if v == vhost})
        placed = {(item["vhost"], item["name"]): item["node"] for item in self.items}
        self.assertEqual(placed, {key: self.cluster.nodes[i].node_name for key, (i, _) in self.QUEUES.items()})
        # Each node serves the queues it hosts, the quorum queue on its leader only.
        for node in (first, second):
            self.assertCountEqual(served_order(node), [key for key, where in placed.items() if where == node.node_name])

    def test_the_lines_are_the_management_sources_by_node(self):
        nodes = self.cluster.nodes
        cases = [
            # the options both sources get, the management API's own filter and vhost for them
            ([], METRIC, None),
            ([VHOST_LABEL], METRIC, None),
            (["-broker.vhost", "tenant-b"], METRIC, "tenant-b"),
            (["-broker.vhost", "tenant-b", VHOST_LABEL], METRIC, "tenant-b"),
            (["-broker.vhost", "/", VHOST_LABEL], METRIC, "/"),
            (["-consumer", "", VHOST_LABEL], "", None),
            (["-consumer", "_SECOND"], "_SECOND", None),
        ]
        for args, name_filter, vhost in cases:
            with self.subTest(args):
                items = nodes[0].listing_items(name_filter, vhost)
                self.assertTrue(items)
                label = VHOST_LABEL in args
                management, _ = self.scraping_exporter(nodes[0].url, args)
                listed = management.get()
                self.assert_lines(listed, lines_of(items, label))
                exporter, logger = self.node_exporter(nodes, args)
                answer = self.assert_settles(exporter, lines_of(by_node(items, nodes, vhost), label),
                                             "the node source's lines")
                self.assertCountEqual(queue_lines(answer.body), queue_lines(listed.body))
                # Compressed, the same bytes.
                packed = get(exporter.port, headers={"Accept-Encoding": "gzip"})
                self.assertEqual(packed.header("Content-Encoding"), "gzip")
                self.assertEqual(gzip.decompress(packed.body), answer.body)
                exporter.stop()
                self.assertEqual(logger.messages(), [])
                self.assertIn(b"-broker.metrics-url: the counts come from the nodes' Prometheus endpoints, "
                              b"so -url is not used\n", exporter.stderr())

    def test_the_exporters_metrics_name_each_endpoint_and_pass_promtool(self):
        nodes = self.cluster.nodes
        exporter, _ = self.node_exporter(nodes, [EXPORTER_METRICS])
        expected = lines_of(by_node(nodes[0].listing_items(METRIC), nodes))
        self.assert_settles(exporter, expected, "the node source's lines")
        response = exporter.get()
        self.assert_lines(response, expected)
        status, report = promtool_check(response.body)
        self.assertEqual(status, 0, report)
        samples = families(response.body)
        for node in nodes:
            self.assertEqual(samples[f'{ENDPOINT_UP}{{url="{endpoint_url(node)}"}}'], 1)
        self.assertEqual(samples["quenlor_exporter_queues_uncounted"], 0)


class StatisticsOff(NodeSourceCase):
    """Two nodes with the management statistics off: the listing has no counts, the endpoints do."""

    ON_FIRST, ON_SECOND, QUORUM = f"{METRIC}_first", f"{METRIC}_second", f"{METRIC}_quorum"
    QUEUES = {ON_FIRST: (0, 2), ON_SECOND: (1, 1), QUORUM: (1, 3), "other_queue": (0, 1)}

    @classmethod
    def setUpClass(cls):
        nodes = cls.start_class_cluster(USER, PASSWORD, size=2, options=["--no-stats", "--prometheus"]).nodes
        for name, (index, consumers) in cls.QUEUES.items():
            (nodes[index].declare_quorum if name == cls.QUORUM else nodes[index].declare_classic_here)(name)
            nodes[index].attach_consumers(name, consumers)
        counts = {name: c for name, (_, c) in cls.QUEUES.items()}
        wait_until(lambda: nodes[0].listed_consumers() == counts, 30, f"rabbitmqctl to count {counts}", interval=0.2)

    def test_the_lines_are_rabbitmqctls_where_the_management_source_fails(self):
        nodes = self.cluster.nodes
        management, _ = self.scraping_exporter(nodes[0].url)
        response = management.get()
        self.assert_failure_response(response, 502, PASSWORD)
        self.assertEqual(response.body, STATISTICS_OFF.encode() + b"\n")

        # The listing counts no queue (nor names a quorum queue's node); each node's rabbitmqctl says
        # which queues it hosts (the quorum queue: its leader) and their consumers.
        listed = nodes[0].listing_items(METRIC)
        self.assertEqual(len(listed), 3)
        self.assertEqual([item for item in listed if "consumers" in item], [])
        items = [{"vhost": "/", "name": name, "node": node.node_name, "consumers": consumers}
                 for node in nodes for name, consumers in hosted_consumers(node).items() if METRIC in name]
        self.assertEqual({item["name"]: item["node"] for item in items},
                         {name: nodes[i].node_name for name, (i, _) in self.QUEUES.items() if METRIC in name})
        expected = lines_of(by_node(items, nodes))
        exporter, logger = self.node_exporter(nodes)
        self.assert_settles(exporter, expected, "rabbitmqctl's counts")
        exporter.stop()
        self.assertEqual(logger.messages(), [])


class NodesGone(NodeSourceCase):
    """Two nodes: the second, which holds a classic queue with 3 consumers, is killed; then the
    first stops too."""

    HERE, IDLE, GONE = f"{METRIC}_here", f"{METRIC}_idle", f"{METRIC}_gone"
    QUEUES = {HERE: (0, 2), IDLE: (0, 0), GONE: (1, 3), "other_queue": (1, 1)}

    @classmethod
    def setUpClass(cls):
        nodes = cls.start_class_cluster(USER, PASSWORD, size=2, options=["--prometheus"]).nodes
        for name, (index, consumers) in cls.QUEUES.items():
            nodes[index].declare_classic_here(name)
            nodes[index].attach_consumers(name, consumers)
        cls.items = nodes[0].wait_for_counts({("/", n): c for n, (_, c) in cls.QUEUES.items()}, "")

    def test_a_node_gone_leaves_its_queues_out_and_every_node_gone_fails(self):
        first, second = self.cluster.nodes
        exporter, logger = self.node_exporter([first, second], [EXPORTER_METRICS])
        ours = [item for item in self.items if METRIC in item["name"]]
        self.assert_settles(exporter, lines_of(by_node(ours, self.cluster.nodes)), "both nodes' lines")

        second.kill()
        # The first node's lines as before, and one log line a scrape naming the endpoint not read.
        line = f"1 of 2 nodes' Prometheus endpoints read; not read: {refused(second)}"
        remaining = lines_of(by_node([item for item in ours if item["node"] == first.node_name], [first]))
        for scrape in (1, 2, 3):
            response = exporter.get()
            self.assert_lines(response, remaining)
            samples = families(response.body)
            self.assertEqual((samples[f'{ENDPOINT_UP}{{url="{endpoint_url(first)}"}}'],
                              samples[f'{ENDPOINT_UP}{{url="{endpoint_url(second)}"}}']), (1, 0))
            wait_until(lambda n=scrape: len(logger.messages()) == n, 10,
                       lambda: f"a line naming the endpoint not read; got {logger.messages()!r}")
        # The first read after the kill may find the kept connection reset instead; from then on the
        # port refuses.
        self.assertIn(f'1 of 2 nodes\' Prometheus endpoints read; not read: "{endpoint_url(second)}": '.encode(),
                      logger.messages()[0])
        self.assertGreaterEqual(self.logged(logger, line), 2, logger.messages())
        # The broker itself has no count for the killed node's queue.
        wait_until(lambda: first.listed_consumers()[self.GONE] is None, 60,
                   "rabbitmqctl on the first node to list the second's queue without a count", interval=0.5)

        first.stop()
        told = f"no node's Prometheus endpoint could be read: {refused(first)}; {refused(second)}"
        for scrape in (1, 2):
            response = exporter.get()
            self.assert_failure_response(response, 502, PASSWORD)
            self.assertTrue(response.body.startswith(b"no node's Prometheus endpoint could be read: "), response)
        self.assertEqual(response.body, told.encode() + b"\n")
        wait_until(lambda: self.logged(logger, told) >= 1, 10, lambda: f"the line {told!r}; got {logger.messages()!r}")
        exporter.stop()
        self.assertEqual(len(logger.messages()), 5, logger.messages())


class FakeEndpoint(NodeSourceCase):
    """An endpoint that records each request: the path asked for, the vhost, and the credentials
    sent only when told to."""

    QUEUE = f"{METRIC}_fake"

    @classmethod
    def served(cls, index, path):
        """The counts of the vhost asked for ("/" when none is), as a node serves them."""
        vhost = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query).get("vhost", ["/"])[0].encode()
        return 200, (b"# TYPE rabbitmq_identity_info untyped\n"
                     b'rabbitmq_identity_info{rabbitmq_node="rabbit@fake",rabbitmq_cluster="fake"} 1\n'
                     b"# TYPE rabbitmq_detailed_queue_consumers gauge\n"
                     b'rabbitmq_detailed_queue_consumers{vhost="' + vhost + b'",queue="' + cls.QUEUE.encode() +
                     b'"} 4\n'
                     b'rabbitmq_detailed_queue_consumers{vhost="' + vhost + b'",queue="other_queue"} 1\n')

    def test_the_request_and_its_credentials(self):
        def basic(user, password):
            return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()

        endpoint = self.fake_broker(self.served)
        host = f"127.0.0.1:{endpoint.port}"
        cases = [
            # the endpoint's URL, further options, the path asked for, the Authorization header sent
            (f"http://{host}", [], FAMILY_PATH, None),
            (f"http://{host}/", ["-broker.vhost", "tenant-b"], FAMILY_PATH + "&vhost=tenant-b", None),
            (f"http://{host}/node/1", ["-broker.vhost", "/"], "/node/1" + FAMILY_PATH + "&vhost=%2F", None),
            (f"http://{host}", ["-broker.metrics-credentials"], FAMILY_PATH, basic(USER, PASSWORD)),
            (f"http://reader:pw2@{host}", [], FAMILY_PATH, basic("reader", "pw2")),
        ]
        for url, args, path, authorization in cases:
            with self.subTest(url=url, args=args):
                exporter, logger = self.scraping_exporter(endpoint.url, ["-broker.metrics-url", url, *args])
                asked = endpoint.request_count()
                self.assert_lines(exporter.get(), [metric_line(self.QUEUE, "rabbit@fake", 4)])
                self.assertEqual(endpoint.request_count(), asked + 1)
                method, got, headers = endpoint.requests[asked]
                self.assertEqual((method, got, headers.get("Authorization")), ("GET", path, authorization))
                exporter.stop()
                self.assertEqual(logger.messages(), [])


if __name__ == "__main__":
    harness.main()
