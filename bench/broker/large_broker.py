#!/usr/bin/python3
"""Broker CPU per scrape on a large broker: a private RabbitMQ (scripts/private-rabbitmq.sh) with
3,000 queues, 1,500 of them matching the filter, scraped through the real service in each request
shape of the management source: today's (no option), -broker.page-size 500, -broker.columns, and
both (the recommended); and from the node's own Prometheus endpoint (-broker.metrics-url; the
broker runs the rabbitmq_prometheus plugin for every shape).

For every shape, alternated over ROUNDS rounds of SCRAPES scrapes: the broker's CPU time (every
process of its process group, from /proc) and the wall time a scrape, the service's own CPU time a
scrape (every thread's, from /proc/PID/task/*/schedstat) and its peak resident memory over the
round (its VmHWM, reset before each round through /proc/PID/clear_refs) with how far that peak
rose above its resident memory at the round's start, and, fetched directly in the same shape with Accept-Encoding: gzip, the
requests a scrape makes and the bytes the broker sends. The broker's idle CPU is measured too, as
the floor under every figure; each shape has a service process of its own.

    /usr/bin/python3 bench/broker/large_broker.py --exporter build/release/src/quenlor-exporter [--rounds 5] [--scrapes 3]

Root is needed (the service runs in a private mount namespace with its own system-logger socket, as
in tests/e2e). Everything listens on loopback and is stopped by its PID at the end.
"""

import argparse
import base64
import concurrent.futures
import gzip
import json
import os
import statistics
import sys
import time
import urllib.parse
import urllib.request

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import harness  # noqa: E402

METRIC = harness.METRIC
MATCHING = [f"{METRIC}_{i:04}" for i in range(1500)]
OTHERS = [f"other_queue_{i:04}" for i in range(1500)]
# One consumer on every 30th matching queue: 50 AMQP clients, so the listing carries consumer
# details without a process per queue.
CONSUMERS = {name: 1 for name in MATCHING[::30]}
USER, PASSWORD = "monitor", "bench-pw"

SHAPES = [  # name, options, query parameters after page (None: the node's endpoint, not the listing)
    ("today (`?page=N&name=X`, the broker's 100 per page)", [], {}),
    ("`-broker.page-size 500`", ["-broker.page-size", "500"], {"page_size": 500}),
    ("`-broker.columns`", ["-broker.columns"], {"columns": "name,node,consumers"}),
    ("both (recommended)", ["-broker.page-size", "500", "-broker.columns"],
     {"page_size": 500, "columns": "name,node,consumers"}),
    ("the node's Prometheus endpoint (`-broker.metrics-url`)", ["-broker.metrics-url"], None),
]
TODAY, RECOMMENDED, NODE_ENDPOINT = 0, 3, 4
NODE_FAMILY_PATH = "/metrics/detailed?family=queue_consumer_count"


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name (state first), or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None


def cpu_seconds(fields):
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime


def group_cpu_seconds(leader):
    """utime + stime of every process in the process group `leader` leads."""
    seconds = 0.0
    for entry in os.listdir("/proc"):
        if entry.isdigit() and (fields := stat_fields(entry)) is not None and int(fields[2]) == leader:  # pgrp
            seconds += cpu_seconds(fields)
    return seconds


def process_cpu_seconds(pid):
    """The CPU time of every thread of the process, to the nanosecond (the clock ticks of
    /proc/PID/stat are 10 ms, about what a scrape costs the service)."""
    nanoseconds = 0
    for thread in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{thread}/schedstat") as f:
                nanoseconds += int(f.read().split()[0])
        except OSError:
            continue  # a thread that ended
    return nanoseconds / 1e9


def memory_kib(pid, field):
    """VmHWM (peak resident) or VmRSS of the process, in KiB."""
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))


def reset_peak(pid):
    """Starts the process's VmHWM again from its resident size now."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def broker_leader(broker):
    with open(os.path.join(broker.dir, "broker.env")) as f:
        env = dict(line.strip().split("=", 1) for line in f if "=" in line)
    return int(env["BROKER_PID"])


def direct_walk(broker, params):
    """Requests and gzip bytes of one walk of the listing in this shape, as the service walks it."""
    auth = base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
    requests, packed, page, pages = 0, 0, 1, 1
    while page <= pages:
        query = "page=%d" % page + "".join(f"&{k}={v}" for k, v in params.items()) + f"&name={METRIC}"
        req = urllib.request.Request(f"{broker.url}/api/queues?{query}",
                                     headers={"Authorization": "Basic " + auth, "Accept-Encoding": "gzip"})
        with urllib.request.urlopen(req, timeout=60) as resp:
            body = resp.read()
            assert resp.headers.get("Content-Encoding") == "gzip", resp.headers
        answer = json.loads(gzip.decompress(body))
        if page == 1:
            pages = answer["page_count"]
        requests += 1
        packed += len(body)
        page += 1
    return requests, packed


def direct_endpoint(broker):
    """Requests and bytes (gzip when the node compresses) of one read of the node's endpoint."""
    req = urllib.request.Request(f"http://127.0.0.1:{broker.prometheus_port}{NODE_FAMILY_PATH}",
                                 headers={"Accept-Encoding": "gzip"})
    with urllib.request.urlopen(req, timeout=60) as resp:
        return 1, len(resp.read()), resp.headers.get("Content-Encoding") == "gzip"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exporter", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--scrapes", type=int, default=3)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("large_broker.py: root is needed for the private mount namespace")

    workdir = harness.WorkDir(prefix="quenlor-bench-large-")
    broker = harness.PrivateBroker(workdir.path, USER, PASSWORD, ["--prometheus"])
    started = []
    try:
        t = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
            list(pool.map(broker.declare_queue, MATCHING + OTHERS))
        for name, count in CONSUMERS.items():
            broker.attach_consumers(name, count)
        print(f"3,000 queues declared and {len(CONSUMERS)} consumers attached in {time.monotonic() - t:.0f} s",
              flush=True)

        run = workdir.sub("run")
        logger = harness.SyslogSocket(os.path.join(run, "syslog"))
        started.append(logger)
        exporters = []
        endpoint = f"http://127.0.0.1:{broker.prometheus_port}"
        for _, options, params in SHAPES:
            exporter = harness.Exporter(os.path.abspath(args.exporter), run, broker.url, username=USER,
                                        password=PASSWORD, args=options + ([endpoint] if params is None else []))
            started.append(exporter)
            exporters.append(exporter)

        def scrape(exporter):
            answer = exporter.get("/metrics", timeout=120)
            assert answer.status == 200, answer
            lines = answer.body.count(b"\n")
            assert lines == 1500, f"{lines} lines"

        # Every consumer counted by both sources before measuring, and every shape warmed up once.
        for exporter in (exporters[TODAY], exporters[NODE_ENDPOINT]):
            harness.wait_until(lambda e=exporter: sum(int(line.rsplit(b" ", 1)[1]) for line in
                                                      e.get("/metrics", timeout=120).body.splitlines())
                               == len(CONSUMERS), 60, "the consumers to be counted", interval=0.5)
        for exporter in exporters:
            scrape(exporter)

        leader = broker_leader(broker)
        idle_start, t = group_cpu_seconds(leader), time.monotonic()
        time.sleep(5)
        idle_rate = (group_cpu_seconds(leader) - idle_start) / (time.monotonic() - t)

        cpu, wall, own_cpu, peak, rise = ({i: [] for i in range(len(SHAPES))} for _ in range(5))
        for r in range(args.rounds):
            order = list(range(len(SHAPES)))
            if r % 2:
                order.reverse()
            for i in order:
                pid = exporters[i].pid
                reset_peak(pid)
                resident = memory_kib(pid, "VmRSS")
                c0, o0, t0 = group_cpu_seconds(leader), process_cpu_seconds(pid), time.monotonic()
                for _ in range(args.scrapes):
                    scrape(exporters[i])
                cpu[i].append((group_cpu_seconds(leader) - c0) / args.scrapes)
                own_cpu[i].append((process_cpu_seconds(pid) - o0) / args.scrapes)
                wall[i].append((time.monotonic() - t0) / args.scrapes)
                peak[i].append(memory_kib(pid, "VmHWM"))
                rise[i].append(peak[i][-1] - resident)
            print(f"round {r + 1}: " + ", ".join(f"{cpu[i][-1] * 1000:.0f} ms" for i in range(len(SHAPES))),
                  flush=True)

        walks = [direct_walk(broker, params) + (True,) if params is not None else direct_endpoint(broker)
                 for _, _, params in SHAPES]
        print(f"\nmachine: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}; broker idle "
              f"{idle_rate * 1000:.0f} ms CPU a second; medians of {args.rounds} alternated rounds of "
              f"{args.scrapes} scrapes (min-max)\n")
        print("| request shape | requests per scrape | bytes from the broker | broker CPU per scrape | wall per scrape "
              "| exporter CPU per scrape | exporter peak resident (rise in the round) |")
        print("|---|---|---|---|---|---|---|")
        for i, (name, _, _) in enumerate(SHAPES):
            requests, packed, zipped = walks[i]
            print(f"| {name} | {requests} | {packed:,}{'' if zipped else ' (not compressed)'} "
                  f"| {statistics.median(cpu[i]) * 1000:,.0f} ms ({min(cpu[i]) * 1000:,.0f}-{max(cpu[i]) * 1000:,.0f}) "
                  f"| {statistics.median(wall[i]) * 1000:,.0f} ms "
                  f"| {statistics.median(own_cpu[i]) * 1000:,.1f} ms ({min(own_cpu[i]) * 1000:,.1f}-"
                  f"{max(own_cpu[i]) * 1000:,.1f}) "
                  f"| {statistics.median(peak[i]):,.0f} KiB (+{statistics.median(rise[i]):,.0f}) |")
        for label, i in (("recommended", RECOMMENDED), ("node endpoint", NODE_ENDPOINT)):
            print(f"\n{label} / today, broker CPU: {statistics.median(cpu[i]) / statistics.median(cpu[TODAY]):.2f}")
        print(f"node endpoint / recommended, broker CPU: "
              f"{statistics.median(cpu[NODE_ENDPOINT]) / statistics.median(cpu[RECOMMENDED]):.2f}")
        if logger.messages():
            print(f"log lines during the run: {logger.messages()!r}")
    finally:
        for owner in reversed(started):
            owner.stop()
        broker.stop()
        workdir.stop()


if __name__ == "__main__":
    main()
