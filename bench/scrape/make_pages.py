#!/usr/bin/env python3
"""Writes a paged queue listing as the broker answers it: OUT_DIR/page-N.json (and its gzip twin
page-N.json.gz) for N = 1 .. ceil(QUEUES / PAGE_SIZE), each with the broker's paging keys. Items are
the real pages' items (the fixtures' 150 queues, then the same again under new names), in name order.

    bench/scrape/make_pages.py OUT_DIR [QUEUES [PAGE_SIZE]]      (defaults 250 and 100)
"""
import gzip
import json
import pathlib
import sys

out = pathlib.Path(sys.argv[1])
queues = int(sys.argv[2]) if len(sys.argv) > 2 else 250
page_size = int(sys.argv[3]) if len(sys.argv) > 3 else 100
fixtures = pathlib.Path(__file__).resolve().parents[2] / ".." / "shared" / "fixtures"
models = []
for name in ("queues-page1-default.json", "queues-page2-default.json"):
    models += json.loads((fixtures / name).read_text())["items"]

items = [dict(models[n % len(models)], name=f"ecallmgr_fs_conferences_shared_{n + 1:04d}") for n in range(queues)]
page_count = (queues + page_size - 1) // page_size
out.mkdir(parents=True, exist_ok=True)
for page in range(1, page_count + 1):
    chunk = items[(page - 1) * page_size : page * page_size]
    # Keys in the broker's order (sorted), compact as it sends them.
    answer = {
        "filtered_count": queues,
        "item_count": len(chunk),
        "items": chunk,
        "page": page,
        "page_count": page_count,
        "page_size": page_size,
        "total_count": queues + 20,
    }
    text = json.dumps(answer, separators=(",", ":"), sort_keys=True).encode()
    (out / f"page-{page}.json").write_bytes(text)
    (out / f"page-{page}.json.gz").write_bytes(gzip.compress(text, compresslevel=6))
print(page_count)
