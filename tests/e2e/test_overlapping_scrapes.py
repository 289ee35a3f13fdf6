#!/usr/bin/python3
"""Scrapes that overlap in time each get a response with their own broker listing, and only with it.

The fake broker holds every request until all of them have arrived, so the scrapes are provably in
flight together (no sleeps), then responds to each with a listing of its own. Scrapes that could
share a read would: each collector here says it waits five seconds less than the one before it,
and starts once the one before is at the broker, so none may wait for a read that ends after its
own deadline.

    /usr/bin/python3 tests/e2e/test_overlapping_scrapes.py --exporter build/tsan/src/quenlor-exporter
"""

import http.client
import sys
import threading

sys.dont_write_bytecode = True

import harness  # noqa: E402
from harness import EXPOSITION_TYPE, METRIC, ExporterTestCase, HttpResponse, listing, metric_line, wait_until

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
            conn = http.client.HTTPConnection("127.0.0.1", exporter.port, timeout=60)
            try:
                conn.request("GET", "/metrics", headers={"X-Prometheus-Scrape-Timeout-Seconds": str(50 - 5 * slot)})
                got = conn.getresponse()
                responses[slot] = HttpResponse(got.status, got.reason, got.headers, got.read())
            finally:
                conn.close()

        clients = [threading.Thread(target=scrape, args=(slot,)) for slot in range(SCRAPES)]
        for slot, client in enumerate(clients):
            client.start()
            wait_until(lambda: broker.request_count() > slot, 20, f"scrape {slot} at the broker")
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
