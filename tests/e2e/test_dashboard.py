#!/usr/bin/python3
"""The shipped Grafana dashboard against real data: a private RabbitMQ with matching queues (one
without consumers), the real exporter, and a private Prometheus scraping it. Every panel's query,
with the dashboard's variables filled in as Grafana would, must return data; the counting panels
must return the counts the broker holds.

    /usr/bin/python3 tests/e2e/test_dashboard.py --exporter build/asan/src/quenlor-exporter [unittest args]
"""

import json
import os
import re
import sys
import urllib.parse
import urllib.request

sys.dont_write_bytecode = True

import harness  # noqa: E402
from harness import METRIC, ExporterTestCase, PrivatePrometheus, wait_until  # noqa: E402

DASHBOARD = os.path.join(harness.REPO, "packaging", "grafana", "quenlor-exporter.json")
JOB = "quenlor-exporter"
QUEUES = {f"{METRIC}_room1": 2, f"{METRIC}_room2": 1, f"{METRIC}_room3": 0}
OTHER_QUEUES = {"other_queue": 1}
BROKER_USER, BROKER_PASSWORD = "monitor", "dashboard-pw"

# What a panel must show, by title, beyond returning data; the rest must only return data.
EXPECTED = {
    "Exporter up": 1,
    "Matching queues": len(QUEUES),
    "Queues without consumers": sum(1 for c in QUEUES.values() if c == 0),
    "Consumers": sum(QUEUES.values()),
    "Log lines dropped": 0,
}

# Grafana's own variables, as a query over the last minutes would see them.
BUILT_IN = {"__interval": "1m", "__rate_interval": "1m", "__range": "5m"}
VARIABLE = re.compile(r"\$\{(\w+)(?::\w+)?\}|\[\[(\w+)\]\]|\$(\w+)")


def panels(dashboard):
    """Every panel, those inside rows included."""
    for panel in dashboard["panels"]:
        yield panel
        yield from panel.get("panels", [])


def variable_values(dashboard):
    """The value each template variable takes when every instance is chosen."""
    values = dict(BUILT_IN)
    for variable in dashboard["templating"]["list"]:
        name = variable["name"]
        if variable["type"] == "datasource":
            continue
        if name == "job":
            values[name] = JOB
        elif variable.get("includeAll"):
            values[name] = variable.get("allValue") or ".*"
        else:
            raise AssertionError(f"the test does not know how to fill the variable {name}")
    return values


def fill(expr, values):
    def value(match):
        name = next(group for group in match.groups() if group)
        if name not in values:
            raise AssertionError(f"{expr!r} uses ${name}, which the dashboard does not define")
        return values[name]

    return VARIABLE.sub(value, expr)


class Dashboard(ExporterTestCase):
    @classmethod
    def setUpClass(cls):
        with open(DASHBOARD, encoding="utf-8") as f:
            cls.dashboard = json.load(f)
        cls.start_class_broker(BROKER_USER, BROKER_PASSWORD)
        for name, consumers in {**QUEUES, **OTHER_QUEUES}.items():
            cls.broker.declare_queue(name)
            cls.broker.attach_consumers(name, consumers)
        cls.broker.wait_for_consumers(QUEUES, METRIC)

    def scraped(self):
        """A private Prometheus that has scraped the exporter successfully twice, so that range and
        instant queries both see the queues."""
        run = self.run_dir()
        self.syslog(run)
        # The exporter's own metrics feed the dashboard's last row.
        exporter = self.exporter(run, self.broker.url, username=BROKER_USER, password=BROKER_PASSWORD,
                                 args=["-web.exporter-metrics"])
        prometheus = PrivatePrometheus(self.workdir.path, exporter.port, job=JOB)
        self.addCleanup(prometheus.stop)

        def two_good_scrapes():
            got = prometheus.query(f'count_over_time(up{{job="{JOB}"}}[1m]) >= 2 and '
                                   f'min_over_time(up{{job="{JOB}"}}[1m]) == 1')
            return got and prometheus.query(f'count({METRIC}{{job="{JOB}"}}) == {len(QUEUES)}')

        wait_until(two_good_scrapes, 60.0, lambda: f"two good scrapes; Prometheus log: {prometheus.log()}",
                   interval=0.5)
        return exporter, prometheus

    def test_every_panel_query_returns_data(self):
        _, prometheus = self.scraped()
        values = variable_values(self.dashboard)
        queried = set()
        for panel in panels(self.dashboard):
            for target in panel.get("targets", []):
                expr = fill(target["expr"], values)
                with self.subTest(panel=panel["title"], expr=expr):
                    result = prometheus.query(expr)
                    self.assertTrue(result, f"no data for {expr!r}")
                    if panel["title"] in EXPECTED:
                        self.assertEqual([float(sample["value"][1]) for sample in result],
                                         [EXPECTED[panel["title"]]])
                queried.add(panel["title"])
        # A renamed panel must not slip out of the checks above.
        self.assertLessEqual(set(EXPECTED), queried)

    def test_variables_offer_the_exporters_job_and_instance(self):
        exporter, prometheus = self.scraped()
        values = variable_values(self.dashboard)
        for variable in self.dashboard["templating"]["list"]:
            if variable["type"] != "query":
                continue
            query = variable["query"]["query"] if isinstance(variable["query"], dict) else variable["query"]
            match = re.fullmatch(r"label_values\((.+),\s*(\w+)\)", query)
            self.assertIsNotNone(match, f"variable {variable['name']}: {query!r}")
            selector, label = fill(match.group(1), values), match.group(2)
            url = (f"http://127.0.0.1:{prometheus.port}/api/v1/label/{label}/values?" +
                   urllib.parse.urlencode({"match[]": selector}))
            with urllib.request.urlopen(url, timeout=5) as resp:
                offered = json.load(resp)["data"]
            with self.subTest(variable=variable["name"]):
                self.assertIn({"job": JOB, "instance": f"127.0.0.1:{exporter.port}"}[label], offered)

    def test_panels_are_laid_out_and_use_the_chosen_data_source(self):
        ids = [panel["id"] for panel in panels(self.dashboard)]
        self.assertEqual(len(ids), len(set(ids)), "panel ids repeat")
        for panel in panels(self.dashboard):
            with self.subTest(panel=panel["title"]):
                self.assertLessEqual(panel["gridPos"]["x"] + panel["gridPos"]["w"], 24)
                for target in panel.get("targets", []):
                    self.assertEqual(target["datasource"]["uid"], "${datasource}")

    def test_import_asks_for_a_prometheus_data_source_that_becomes_the_default(self):
        inputs = {entry["name"]: entry for entry in self.dashboard["__inputs"]}
        self.assertEqual([(e["type"], e["pluginId"]) for e in inputs.values()], [("datasource", "prometheus")])
        # The import replaces ${NAME} of each input everywhere; a name it does not declare stays as text.
        used = set(re.findall(r"\$\{(DS_\w+)\}", json.dumps(self.dashboard)))
        self.assertEqual(used, set(inputs))
        [name] = inputs
        [variable] = [v for v in self.dashboard["templating"]["list"] if v["type"] == "datasource"]
        self.assertEqual((variable["query"], variable["current"]["value"]), ("prometheus", f"${{{name}}}"))
        required = {(r["type"], r["id"]) for r in self.dashboard["__requires"]}
        self.assertIn(("datasource", "prometheus"), required)


if __name__ == "__main__":
    harness.main()
