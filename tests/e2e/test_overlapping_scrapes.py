#!/usr/bin/python3
"""Scrapes that overlap in time each get a response with their own broker listing, and only with it.

The fake broker holds every request until all of them have arrived, so the scrapes are provably in
flight together (no sleeps), then responds to each with a listing of its own.

    /usr/bin/python3 tests/e2e/test_overlapping_scrapes.py --exporter build/tsan/src/quenlor-exporter
"""

import sys
import threading

sys.dont_write_bytecode = True

import harness  # noqa: E402
from harness import EXPOSITION_TYPE, METRIC, ExporterTestCase, listing, metric_line

SCRAPES = 4
LINES_PER_LISTING = 30


def items_of(index):
    return [(f"{METRIC}_scrape{index}_{k:02}", f"rabbit@node{index}", index * 100 + k)
            for k in range(LINES_PER_LISTING)]


class OverlappingScrapes(ExporterTestCase):
    def test_each_scrape_responds_with_its_own_listing(self):
        everyone_asked = threading.Barrier(SCRAPES, timeout=20)

        def response(index, path):
            try:
                everyone_asked.wait()
            except threading.BrokenBarrierError:
                return 500, b'{"error":"the scrapes did not overlap"}'
            return 200, listing(items_of(index))

        broker = self.fake_broker(response)
        run = self.run_dir()
        logger = self.syslog(run)
        exporter = self.exporter(run, broker.url)

        responses = [None] * SCRAPES

        def scrape(slot):
            responses[slot] = exporter.get("/metrics", timeout=60)

        clients = [threading.Thread(target=scrape, args=(slot,)) for slot in range(SCRAPES)]
        for client in clients:
            client.start()
        for client in clients:
            client.join(90)
        self.assertFalse(any(client.is_alive() for client in clients), "a scrape did not finish")

        expected = {b"".join(metric_line(*item) for item in items_of(i)) for i in range(SCRAPES)}
        for got in responses:
            self.assertEqual(got.status, 200, got)
            self.assertEqual(got.header("Content-Type"), EXPOSITION_TYPE)
        # Each response is one whole listing, in its order, and no listing went to two scrapes.
        self.assertEqual({got.body for got in responses}, expected)
        self.assertEqual(broker.request_count(), SCRAPES)
        exporter.stop()
        self.assertEqual(exporter.stdout(), b"")
        self.assertEqual(logger.messages(), [])


if __name__ == "__main__":
    harness.main()
