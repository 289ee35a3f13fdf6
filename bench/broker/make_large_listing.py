#!/usr/bin/env python3
"""Writes a queue listing of about SIZE megabytes (the real first page's items, repeated with new
names) and its gzip twin, for bench_broker_fetch_once.

    bench/broker/make_large_listing.py OUT.json [SIZE_MB]
"""
import gzip
import json
import pathlib
import shutil
import sys

out = pathlib.Path(sys.argv[1])
size = int(sys.argv[2]) * 1_000_000 if len(sys.argv) > 2 else 200_000_000
fixture = pathlib.Path(__file__).resolve().parents[2] / ".." / "shared" / "fixtures" / "queues-page1-default.json"
items = json.loads(fixture.read_text())["items"]
with out.open("w") as listing:
    listing.write('{"items":[')
    written, n = 0, 0
    while written < size:
        item = dict(items[n % len(items)], name=f"ecallmgr_fs_conferences_shared_{n:08d}")
        text = ("," if n else "") + json.dumps(item, separators=(",", ":"))
        listing.write(text)
        written += len(text)
        n += 1
    listing.write(f'],"page":1,"page_count":1,"page_size":{n},"filtered_count":{n},"item_count":{n}}}')
with out.open("rb") as plain, gzip.open(f"{out}.gz", "wb", compresslevel=6) as packed:
    shutil.copyfileobj(plain, packed)
