#!/usr/bin/python3
"""The exporter's own metrics (-web.exporter-metrics) end to end: the real executable against the
private RabbitMQ. With the switch a successful scrape appends the families after its queue lines
and promtool finds nothing to say about the response; the counters move as scrapes succeed and fail in
each way a scrape can (a refused password, the collector's deadline, no system logger, a broker that
hangs, a client that leaves); without the switch the response is what it was, byte for byte.

    /usr/bin/python3 tests/e2e/test_exporter_metrics.py --exporter build/asan/src/quenlor-exporter [unittest args]
"""

import gzip
import http.client
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True

import harness  # noqa: E402
from harness import (  # noqa: E402
    EXPOSITION_TYPE, METRIC, ExporterTestCase, HttpResponse, http_request, metric_line,
    promtool_check, wait_until)

BROKER_ADMIN, ADMIN_PASSWORD = "admin", "metrics-admin-pw"
# The exporter's user, whose password the tests change to make the broker refuse it.
MONITOR, MONITOR_PASSWORD = "monitor", "metrics-pw"
QUEUES = {f"{METRIC}_m1": 2, f"{METRIC}_m2": 0}
SWITCH = "-web.exporter-metrics"
RESULTS = ("ok", "broker", "timeout", "refused", "logger", "abandoned")
SAMPLE = re.compile(rb"^([a-z_]+)(\{[^}]*\})? (\S+)$")


def families(body: bytes):
    """{series: value} of every sample but the queue lines, each a float; each family's TYPE line
    checked to come before its samples."""
    samples = {}
    typed = set()
    for line in body.split(b"\n")[:-1]:
        if line.startswith(METRIC.encode() + b"{"):
            continue
        if line.startswith(b"# TYPE "):
            typed.add(line.split()[2])
            continue
        if line.startswith(b"# HELP "):
            continue
        match = SAMPLE.match(line)
        if match is None:
            raise AssertionError(f"not a sample: {line!r}")
        if match.group(1) not in typed:
            raise AssertionError(f"a sample before its TYPE line: {line!r}")
        samples[(match.group(1) + (match.group(2) or b"")).decode()] = float(match.group(3))
    return samples


def scrapes(samples, result):
    return samples[f'quenlor_exporter_scrapes_total{{result="{result}"}}']


def get(port, headers=None, timeout=30.0):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", "/metrics", headers=headers or {})
        resp = conn.getresponse()
        return HttpResponse(resp.status, resp.reason, resp.headers, resp.read())
    finally:
        conn.close()


class ExporterMetrics(ExporterTestCase):
    @classmethod
    def setUpClass(cls):
        broker = cls.start_class_broker(BROKER_ADMIN, ADMIN_PASSWORD)
        for name, consumers in QUEUES.items():
            broker.declare_queue(name)
            broker.attach_consumers(name, consumers)
        broker.api("PUT", f"/api/users/{MONITOR}", {"password": MONITOR_PASSWORD, "tags": "monitoring"})
        broker.api("PUT", f"/api/permissions/%2F/{MONITOR}", {"configure": "", "write": "", "read": ".*"})
        cls.listed = broker.wait_for_consumers(QUEUES, METRIC)

    def queue_lines(self):
        return b"".join(metric_line(name, node, QUEUES[name]) for name, node, _ in self.listed)

    def start(self, *args, run="run"):
        """The exporter as the monitoring user, with its logger; (exporter, logger)."""
        folder = self.run_dir(run)
        logger = self.syslog(folder)
        exporter = self.exporter(folder, self.broker.url, username=MONITOR, password=MONITOR_PASSWORD,
                                 args=list(args))
        return exporter, logger

    def set_monitor_password(self, password):
        self.broker.api("PUT", f"/api/users/{MONITOR}", {"password": password, "tags": "monitoring"})

    def responded(self, exporter, headers=None):
        """A 200 response's families, checked to follow the queue lines exactly."""
        response = get(exporter.port, headers)
        self.assertEqual(response.status, 200, response)
        self.assertEqual(response.header("Content-Type"), EXPOSITION_TYPE)
        body = gzip.decompress(response.body) if response.header("Content-Encoding") == "gzip" else response.body
        self.assertTrue(body.startswith(self.queue_lines()), body)
        return families(body)

    # --- the response ---

    def test_without_the_switch_the_response_is_todays_and_with_it_the_families_follow(self):
        without, _ = self.start(run="without")
        with_switch, _ = self.start(SWITCH, run="with")
        plain, packed = without.get("/metrics"), get(without.port, {"Accept-Encoding": "gzip"})
        self.assertEqual((plain.status, plain.header("Content-Type"), plain.body),
                         (200, EXPOSITION_TYPE, self.queue_lines()))
        self.assertEqual(gzip.decompress(packed.body), self.queue_lines())
        self.assertNotIn(b"#", plain.body)

        response = with_switch.get("/metrics")
        self.assertEqual((response.status, response.header("Content-Type")), (200, EXPOSITION_TYPE))
        self.assertEqual(response.body[:len(plain.body)], plain.body)
        rest = response.body[len(plain.body):]
        self.assertTrue(rest.startswith(b"# HELP " + METRIC.encode() + b" "), rest)
        self.assertNotIn(METRIC.encode() + b"{", rest)
        names = {series.split("{")[0] for series in families(response.body)}
        self.assertEqual(names, {
            "quenlor_exporter_build_info", "quenlor_exporter_scrapes_total",
            "quenlor_exporter_broker_requests_total", "quenlor_exporter_broker_failovers_total",
            "quenlor_exporter_queues_uncounted", "quenlor_exporter_last_scrape_duration_seconds",
            "quenlor_exporter_log_lines_dropped_total", "quenlor_exporter_connections",
            "quenlor_exporter_connections_evicted_total", "process_cpu_seconds_total",
            "process_resident_memory_bytes", "process_virtual_memory_bytes", "process_open_fds",
            "process_max_fds", "process_start_time_seconds"})
        # gzip responses carry them too.
        self.assertEqual(set(self.responded(with_switch, {"Accept-Encoding": "gzip"})), set(families(response.body)))

        # A failed scrape is the same one line either way.
        self.set_monitor_password("changed-pw")
        self.addCleanup(self.set_monitor_password, MONITOR_PASSWORD)
        failed = [exporter.get("/metrics") for exporter in (without, with_switch)]
        self.assertEqual([a.status for a in failed], [502, 502])
        self.assertEqual(failed[0].body, failed[1].body)
        self.assertEqual(failed[0].body.count(b"\n"), 1)

    def test_promtool_finds_nothing_to_say(self):
        exporter, _ = self.start(SWITCH)
        for headers in ({}, {"Accept-Encoding": "gzip"}):
            response = get(exporter.port, headers)
            self.assertEqual(response.status, 200, response)
            body = gzip.decompress(response.body) if headers else response.body
            status, report = promtool_check(body)
            self.assertEqual((status, report.strip()), (0, ""), body)

    def test_build_info_names_the_version_and_a_commit_of_this_repository(self):
        exporter, _ = self.start(SWITCH)
        [info] = [series for series in self.responded(exporter) if series.startswith("quenlor_exporter_build_info")]
        match = re.fullmatch(r'quenlor_exporter_build_info\{version="1\.0",revision="([0-9a-f]{40}|unknown)"\}', info)
        self.assertIsNotNone(match, info)
        revision = match.group(1)
        if revision != "unknown" and os.path.exists(os.path.join(harness.REPO, ".git")):
            known = subprocess.run(["git", "-C", harness.REPO, "cat-file", "-e", revision + "^{commit}"],
                                   capture_output=True, timeout=30)
            self.assertEqual(known.returncode, 0, f"{revision} is no commit of {harness.REPO}")

    # --- the counters ---

    def test_counters_move_as_scrapes_succeed_and_fail(self):
        # A read whose client left keeps its slot until its deadline: 3 s here, not a minute.
        exporter, logger = self.start(SWITCH, "-web.max-requests=1", "-scrape.timeout=3s")
        counted = dict.fromkeys(RESULTS, 0)
        requests = 0

        def check(samples, what):
            with self.subTest(after=what):
                self.assertEqual({r: scrapes(samples, r) for r in RESULTS}, counted)
                self.assertEqual(samples["quenlor_exporter_broker_requests_total"], requests)
                self.assertEqual(samples["quenlor_exporter_log_lines_dropped_total"], 0)

        # A response's figures are those of the scrapes before it; its own page request is counted.
        requests += 1
        first = self.responded(exporter)
        check(first, "the first scrape")
        self.assertEqual(first["quenlor_exporter_last_scrape_duration_seconds"], 0)
        counted["ok"] += 1
        requests += 1
        second = self.responded(exporter)
        check(second, "one good scrape")
        self.assertGreater(second["quenlor_exporter_last_scrape_duration_seconds"], 0)
        self.assertLess(second["quenlor_exporter_last_scrape_duration_seconds"], 30)
        counted["ok"] += 1

        # The broker refuses the password: 502, and no figures in it.
        self.set_monitor_password("changed-pw")
        self.addCleanup(self.set_monitor_password, MONITOR_PASSWORD)
        failed = exporter.get("/metrics")
        self.set_monitor_password(MONITOR_PASSWORD)
        self.assertEqual(failed.status, 502, failed)
        self.assertNotIn(b"quenlor_exporter", failed.body)
        counted["broker"] += 1
        requests += 2
        check(self.responded(exporter), "a refused password")
        counted["ok"] += 1

        # A deadline that has run out before the broker could respond: 504.
        late = get(exporter.port, {"X-Prometheus-Scrape-Timeout-Seconds": "0.000001"})
        self.assertEqual(late.status, 504, late)
        counted["timeout"] += 1
        requests += 2
        check(self.responded(exporter), "a deadline")
        counted["ok"] += 1

        # No system logger where the service looks: 503, and the broker is not asked.
        logger.unlink()
        unlogged = exporter.get("/metrics")
        self.assertEqual((unlogged.status, unlogged.body), (503, b"Unix syslog delivery error\n"))
        counted["logger"] += 1
        logger = self.syslog(os.path.dirname(logger.path))
        requests += 1
        check(self.responded(exporter), "no system logger")
        counted["ok"] += 1

        # A broker that hangs holds the one scrape place: another scrape is refused; the first one's
        # client gives up, and the scrape is abandoned.
        group = broker_process_group(self.broker)
        os.killpg(group, signal.SIGSTOP)
        resumed = threading.Event()

        def resume():
            if not resumed.is_set():
                os.killpg(group, signal.SIGCONT)
                resumed.set()
        self.addCleanup(resume)
        holder = threading.Thread(target=give_up_after, args=(exporter.port, 1.5))
        held_from = time.monotonic()
        holder.start()
        wait_until(lambda: request_waiting_at(self.broker.mgmt_port), 10, "the held scrape's request at the broker")
        refused = exporter.get("/metrics")
        self.assertEqual(refused.status, 503, refused)
        self.assertEqual(refused.header("Retry-After"), "1")
        holder.join(30)
        # The scrape is counted as its line is queued, before the logger has it.
        wait_until(lambda: any(b"scrape abandoned: " in m for m in logger.messages()), 15,
                   "the abandoned scrape's log line")
        resume()
        # The stopped read holds the one place until its deadline, as the broker may still be at work.
        time.sleep(max(0.0, held_from + 3.3 - time.monotonic()))
        counted["refused"] += 1
        counted["abandoned"] += 1
        requests += 2
        after_hang = self.responded(exporter)
        check(after_hang, "a hung broker")
        # The last scrape that finished before this one is the abandoned one: at least as long as its
        # client waited.
        self.assertGreaterEqual(after_hang["quenlor_exporter_last_scrape_duration_seconds"], 1.4)

    def test_connections_open_now_and_those_evicted_at_the_bound(self):
        bound = 4
        exporter, _ = self.start(SWITCH, f"-web.max-connections={bound}")
        # The harness's own check for a listening port may still be closing: until only this one is.
        wait_until(lambda: self.responded(exporter)["quenlor_exporter_connections"] == 1, 10,
                   "the scrape's own connection alone")
        self.assertEqual(self.responded(exporter)["quenlor_exporter_connections_evicted_total"], 0)
        silent = []
        self.addCleanup(lambda: [s.close() for s in silent])
        for _ in range(bound + 2):
            silent.append(socket.create_connection(("127.0.0.1", exporter.port), timeout=5))
        # Each newcomer beyond the bound closed a silent one; the scrape's own made room as well.
        samples = wait_until(lambda: self.responded(exporter), 10, "a scrape past the bound")
        self.assertGreaterEqual(samples["quenlor_exporter_connections_evicted_total"], 3)
        self.assertLessEqual(samples["quenlor_exporter_connections"], bound)
        self.assertGreaterEqual(samples["quenlor_exporter_connections"], 1)

    def test_the_process_family_is_the_services_own(self):
        exporter, _ = self.start(SWITCH)
        before = time.time()
        samples = self.responded(exporter)
        with open(f"/proc/{exporter.pid}/status") as f:
            status = f.read()
        open_now = len(os.listdir(f"/proc/{exporter.pid}/fd"))
        self.assertLessEqual(abs(samples["process_open_fds"] - open_now), 2)
        with open(f"/proc/{exporter.pid}/limits") as f:
            soft = int(re.search(r"^Max open files\s+(\d+)", f.read(), re.M).group(1))
        self.assertEqual(samples["process_max_fds"], soft)
        virtual = int(re.search(r"^VmSize:\s+(\d+) kB", status, re.M).group(1)) * 1024
        resident = int(re.search(r"^VmRSS:\s+(\d+) kB", status, re.M).group(1)) * 1024
        self.assertLess(abs(samples["process_virtual_memory_bytes"] - virtual), virtual * 0.1)
        self.assertLess(abs(samples["process_resident_memory_bytes"] - resident), resident * 0.5)
        started = samples["process_start_time_seconds"]
        self.assertLess(started, before + 1)
        self.assertGreater(started, before - 60)
        self.assertGreater(samples["process_cpu_seconds_total"], 0)


def broker_process_group(broker):
    """The process group the private broker's start script leads."""
    with open(os.path.join(broker.dir, "broker.env")) as f:
        return int(dict(line.split("=", 1) for line in f.read().split())["BROKER_PID"])


def give_up_after(port, seconds):
    try:
        http_request(port, "/metrics", timeout=seconds)
    except OSError:
        pass


def request_waiting_at(port):
    """Whether a connection to the local port holds bytes its (stopped) owner has not read: the
    kernel's table of TCP sockets, whose queues are "tx:rx" in hexadecimal."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in f.read().splitlines()[1:]:
                fields = row.split()
                local_port = int(fields[1].rsplit(":", 1)[1], 16)
                if local_port == port and int(fields[4].split(":")[1], 16) > 0:
                    return True
    return False


if __name__ == "__main__":
    harness.main()
