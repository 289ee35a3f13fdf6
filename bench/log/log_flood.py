#!/usr/bin/python3
"""The log during a failure flood: the broker down (nothing listens at its port), clients scraping
as fast as they can, a datagram system logger that takes about 2,000 lines a second. Reports the
502 responses, the messages the logger received, how many failures they tell of (a folded line
counts the ones it stands for), the drop notices, and the service's descriptors before and at most
during the flood. With --sigterm the service is sent SIGTERM the moment the clients stop, and how it
ended is reported too. Everything is the harness's: a private mount namespace (root), loopback only.

    sudo /usr/bin/python3 bench/log/log_flood.py --exporter build/release/src/quenlor-exporter [--seconds 10] [--sigterm]
"""

import argparse
import os
import signal
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))

from harness import Exporter, SlowLogger, descriptors, folded, free_port, scrape_flood  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exporter", required=True)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--sigterm", action="store_true")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root for the private mount namespace")
    with tempfile.TemporaryDirectory(prefix="quenlor-log-flood-") as run:
        logger = SlowLogger(os.path.join(run, "syslog"))
        url = f"http://127.0.0.1:{free_port()}"
        exporter = Exporter(os.path.abspath(args.exporter), run, url)
        try:
            statuses = [exporter.get("/metrics").status]  # connects the logger
            baseline = descriptors(exporter.pid)
            flooded, most = scrape_flood(exporter, args.seconds, args.clients)
            statuses += flooded
            during = len(logger.messages())
            ended = None
            if args.sigterm:
                exporter.proc.send_signal(signal.SIGTERM)
                started = time.monotonic()
                ended = (exporter.proc.wait(30), time.monotonic() - started)
            # What the queue still held, until the logger has had nothing for 2 s (at most 60 s).
            last, quiet_since, give_up = during, time.monotonic(), time.monotonic() + 60
            while time.monotonic() - quiet_since < 2 and time.monotonic() < give_up:
                time.sleep(0.1)
                now = len(logger.messages())
                if now != last:
                    last, quiet_since = now, time.monotonic()
            messages = logger.messages()
            failure = b'Get "' + url.encode() + rb"/api/queues[^\n]+?"
            lines, told = folded(messages, failure)
            print(f"exporter {args.exporter}")
            print(f"  {args.clients} clients, {args.seconds:g} s: {statuses.count(502)} responses 502, "
                  f"{len(statuses) - statuses.count(502)} other")
            print(f"  logger: {during} messages during the flood, {len(messages)} in all, "
                  f"{sum(len(m) for m in messages)} bytes; failure lines {len(lines)} telling of {told}; "
                  f"drop notices {sum(1 for m in messages if b'log lines dropped' in m)}")
            print(f"  descriptors: {baseline} before, at most {most} during")
            if ended:
                print(f"  SIGTERM: wait status {ended[0]} after {ended[1]:.2f} s")
        finally:
            exporter.stop()
            logger.stop()


if __name__ == "__main__":
    main()
