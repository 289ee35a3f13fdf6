#!/usr/bin/python3
"""The service's image under podman with runc, against a private RabbitMQ: the image as `make image`
saved it, loaded into a private podman storage that is removed afterwards.

    /usr/bin/python3 tests/e2e/test_image.py --image build/image/quenlor-exporter-1.0.oci.tar [unittest args]

The containers share the test's network (a namespace of its own, as every suite's), so the service
listens on a loopback port there and reaches the private broker on loopback. Every container is
removed by its id.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True

from harness import (  # noqa: E402
    EXPOSITION_TYPE, LOG_HEADER, METRIC, WELCOME, PrivateBroker, WorkDir, free_port, http_request,
    metric_line, private_ports, wait_until)
from podman import NOBODY, Podman, podman_cannot_run, private_run_folder  # noqa: E402

IMAGE_ARCHIVE = None
SKIPPED = 77
QUEUES = {f"{METRIC}_alpha": 0, f"{METRIC}_bravo": 2, f"{METRIC}_charlie": 1}
OTHER_QUEUES = {"other_queue": 1}
BROKER_USER, BROKER_PASSWORD = "monitor", "image-s3cret"


class Image(unittest.TestCase):
    """One private broker and one loaded image for the class."""

    @classmethod
    def setUpClass(cls):
        cls.podman = Podman(tempfile.mkdtemp(prefix="quenlor-podman-"))
        cls.class_dir = WorkDir()
        try:
            loaded = cls.podman("load", "--input", IMAGE_ARCHIVE).stdout.decode()
            cls.image = re.search(r"Loaded image(?:\(s\))?: *(\S+)", loaded).group(1)
            cls.broker = PrivateBroker(cls.class_dir.path, BROKER_USER, BROKER_PASSWORD)
            for name, consumers in {**QUEUES, **OTHER_QUEUES}.items():
                cls.broker.declare_queue(name)
                cls.broker.attach_consumers(name, consumers)
            cls.listed = cls.broker.wait_for_consumers(QUEUES, METRIC)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if hasattr(cls, "broker"):
            cls.broker.stop()
        cls.podman.remove_everything()
        cls.class_dir.stop()

    def secret_file(self, content):
        """A password file the container's user may read, as an operator would mount it."""
        path = os.path.join(self.class_dir.path, f"password-{len(self.podman.containers)}")
        with open(path, "w") as f:
            f.write(content + "\n")
        os.chown(path, NOBODY, NOBODY)
        os.chmod(path, 0o400)
        return path

    def start(self, password, *args):
        """A container of the image with the password mounted read-only where the image expects it."""
        port = free_port()
        secret = self.secret_file(password)
        cid = self.podman.run(self.image, "-listen-port", f"127.0.0.1:{port}", "-url", self.broker.url,
                              "-username", BROKER_USER, "-password-file", "/run/secrets/broker-password", *args,
                              options=["--volume", f"{secret}:/run/secrets/broker-password:ro"])

        def listening():
            if self.podman.inspect(cid, "{{.State.Running}}") != "true":
                raise AssertionError("the container ended: " + self.podman.logs(cid).decode(errors="replace"))
            try:
                return http_request(port, "/", timeout=2.0)
            except OSError:
                return None

        wait_until(listening, 30, "the service in the container to listen", interval=0.2)
        return cid, port

    def test_the_image_is_what_operators_are_told(self):
        config = json.loads(self.podman.inspect(self.image, "{{json .Config}}"))
        self.assertEqual(config["User"], f"{NOBODY}:{NOBODY}")
        self.assertEqual(list(config["ExposedPorts"]), ["9201/tcp"])
        self.assertEqual(config["Entrypoint"][-2:], ["/usr/bin/quenlor-exporter", "-log.target=stderr"])
        labels = config["Labels"]
        for key in ("title", "description", "version", "source"):
            self.assertTrue(labels.get(f"org.opencontainers.image.{key}"), labels)
        self.assertEqual(labels["org.opencontainers.image.title"], "quenlor-exporter")
        self.assertEqual(labels["org.opencontainers.image.version"], "1.0")

    def test_a_scrape_from_the_host_responds_with_the_brokers_counts(self):
        cid, port = self.start(BROKER_PASSWORD)
        response = http_request(port, "/metrics")
        self.assertEqual(response.status, 200, response)
        self.assertEqual(response.header("Content-Type"), EXPOSITION_TYPE)
        expected = b"".join(metric_line(name, node, QUEUES[name]) for name, node, _ in self.listed)
        self.assertEqual(response.body, expected)
        self.assertEqual(http_request(port, "/").body, WELCOME)
        # Nothing failed, so nothing was logged.
        self.assertEqual(self.podman.logs(cid), b"")

    def test_a_failed_scrape_is_in_podman_logs(self):
        cid, port = self.start("not-the-password")
        response = http_request(port, "/metrics")
        self.assertEqual(response.status, 502, response)
        line = re.escape(response.body.rstrip(b"\n"))
        self.assertIn(b"unexpected status 401 Unauthorized", response.body)
        wait_until(lambda: self.podman.logs(cid), 10, "the log line")
        self.assertRegex(self.podman.logs(cid), re.compile(b"\\A" + LOG_HEADER + line + b"\n\\Z"))

    def test_no_process_in_the_container_is_root(self):
        cid, _ = self.start(BROKER_PASSWORD)
        pids = self.podman.processes(cid)
        self.assertEqual(len(pids), 2, "an init and the service")
        names = []
        for pid in pids:
            with open(f"/proc/{pid}/status") as f:
                status = dict(line.rstrip("\n").split(":\t", 1) for line in f)
            names.append(status["Name"])
            self.assertEqual(status["Uid"].split(), [str(NOBODY)] * 4, status["Name"])
            self.assertEqual(status["Gid"].split(), [str(NOBODY)] * 4, status["Name"])
            self.assertEqual(status["CapEff"], "0000000000000000", status["Name"])
        self.assertEqual(names[1], "quenlor-exporte")  # the kernel keeps 15 bytes of the name

    def test_stop_ends_the_service_by_its_sigterm_not_the_runtimes_kill(self):
        # A service that ignored SIGTERM would be killed after the grace: status 137, not 143.
        cid, port = self.start(BROKER_PASSWORD)
        self.assertEqual(http_request(port, "/metrics").status, 200)
        self.podman("stop", "--time", "30", cid)
        self.assertEqual(self.podman.inspect(cid, "{{.State.ExitCode}}"), "143")
        self.assertEqual(self.podman.logs(cid), b"")

    def test_a_bad_command_line_stops_the_container_with_status_2(self):
        port = free_port()
        cid = self.podman.run(self.image, "-listen-port", f"127.0.0.1:{port}", "-log.target=journal")
        wait_until(lambda: self.podman.inspect(cid, "{{.State.Running}}") == "false", 30, "the container to end")
        self.assertEqual(self.podman.inspect(cid, "{{.State.ExitCode}}"), "2")
        self.assertIn(b'invalid value "journal" for flag -log.target', self.podman.logs(cid))


def main():
    global IMAGE_ARCHIVE
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--image", required=True)
    args, rest = parser.parse_known_args()
    IMAGE_ARCHIVE = os.path.abspath(args.image)
    if os.geteuid() != 0:
        print("skipped: the image test needs root for podman's storage and runc", file=sys.stderr)
        sys.exit(SKIPPED)
    private_run_folder(__file__)
    private_ports.enter_private_network()
    probe = Podman(tempfile.mkdtemp(prefix="quenlor-podman-probe-"))
    why = podman_cannot_run(probe)
    probe.remove_everything()
    if why:
        print(f"skipped: podman cannot run here: {why}", file=sys.stderr)
        sys.exit(SKIPPED)
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
