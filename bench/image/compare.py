#!/usr/bin/python3
"""The service in its image beside the same binary outside it, in the same run, against one private
RabbitMQ on loopback: the image's size, each one's resident memory at idle and after the scrapes,
and the time of one scrape (keep-alive, one client), the two scraped in alternation.

    /usr/bin/python3 bench/image/compare.py --image ARCHIVE --exporter BINARY [--scrapes N]

ARCHIVE is the image `make image` saved; BINARY is the one it holds (build/service/src/...).
Both log to standard error, so neither needs a system logger.
"""

import argparse
import http.client
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))

from harness import METRIC, PrivateBroker, WorkDir, free_port, http_request, wait_until  # noqa: E402
from podman import Podman, private_run_folder  # noqa: E402

USER, PASSWORD = "monitor", "bench-s3cret"
QUEUES = 20


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmRSS for {pid}")


def listening(port):
    try:
        return http_request(port, "/", timeout=2.0).status == 200
    except OSError:
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--image", required=True)
    parser.add_argument("--exporter", required=True)
    parser.add_argument("--scrapes", type=int, default=2000)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("compare: needs root for podman")
    private_run_folder(__file__)

    workdir = WorkDir("quenlor-bench-image-")
    podman = Podman(tempfile.mkdtemp(prefix="quenlor-podman-"))
    outside = broker = None
    try:
        broker = PrivateBroker(workdir.path, USER, PASSWORD)
        for i in range(QUEUES):
            broker.declare_queue(f"{METRIC}_{i:02}")
        secret = os.path.join(workdir.path, "password")
        with open(secret, "w") as f:
            f.write(PASSWORD + "\n")
        os.chmod(secret, 0o444)
        options = ["-url", broker.url, "-username", USER, "-password-file", "/run/secrets/broker-password"]

        image = podman("load", "--input", os.path.abspath(args.image)).stdout.decode().split()[-1]
        size = int(podman.inspect(image, "{{.Size}}"))

        inside_port, outside_port = free_port(), free_port()
        cid = podman.run(image, "-listen-port", f"127.0.0.1:{inside_port}", *options,
                         options=["--volume", f"{secret}:/run/secrets/broker-password:ro"])
        outside_options = [o if o != "/run/secrets/broker-password" else secret for o in options]
        outside = subprocess.Popen([os.path.abspath(args.exporter), "-log.target=stderr", "-listen-port",
                                    f"127.0.0.1:{outside_port}", *outside_options],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        wait_until(lambda: listening(inside_port) and listening(outside_port), 30, "both services to listen")
        inside_pid = podman.processes(cid)[-1]
        idle = {"inside": resident_kib(inside_pid), "outside": resident_kib(outside.pid)}

        connections = {name: http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                       for name, port in (("inside", inside_port), ("outside", outside_port))}
        times = {"inside": [], "outside": []}
        for round_ in range(args.scrapes):
            order = ("inside", "outside") if round_ % 2 == 0 else ("outside", "inside")
            for name in order:
                conn = connections[name]
                started = time.perf_counter()
                conn.request("GET", "/metrics")
                answer = conn.getresponse()
                body = answer.read()
                times[name].append(time.perf_counter() - started)
                if answer.status != 200 or body.count(b"\n") != QUEUES:
                    raise AssertionError(f"{name}: {answer.status} {body[:200]!r}")
        busy = {"inside": resident_kib(inside_pid), "outside": resident_kib(outside.pid)}
        for conn in connections.values():
            conn.close()

        archive = os.path.getsize(args.image)
        print(f"image: {size / 1e6:.1f} MB unpacked, {archive / 1e6:.1f} MB as the saved archive")
        print(f"{'':8} {'idle RSS':>10} {'RSS after':>10} {'median':>9} {'p90':>9}  ({args.scrapes} scrapes each, "
              f"{QUEUES} queues, keep-alive)")
        for name in ("outside", "inside"):
            spent = sorted(times[name])
            print(f"{name:8} {idle[name] / 1024:>7.1f} MB {busy[name] / 1024:>7.1f} MB "
                  f"{statistics.median(spent) * 1e6:>6.0f} µs {spent[int(len(spent) * 0.9)] * 1e6:>6.0f} µs")
    finally:
        if outside is not None and outside.poll() is None:
            outside.terminate()
            outside.wait(10)
        podman.remove_everything()
        if broker is not None:
            broker.stop()
        workdir.stop()


if __name__ == "__main__":
    main()
