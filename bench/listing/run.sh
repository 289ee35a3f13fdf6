#!/usr/bin/env bash
# Decoding speed of the queue listing, ours beside simdjson, on the broker's first page and on a generated
# listing of 20,000 queues (about 50 MB); peak_extra_MB is the heap a decode needs beyond the body.
#
#   bench/listing/run.sh [BUILD_DIR] [benchmark options...]     (default build/release)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
shift || true

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENLOR_BENCH=ON >/dev/null
fi
cmake --build "$build" --target bench_listing_decode -j2 >/dev/null
"$build/bench/listing/bench_listing_decode" --benchmark_min_time=1 "$@"

# The whole process with only our decoder on the large listing: the body, the items and the program.
if [ -x /usr/bin/time ]; then
  /usr/bin/time -v "$build/bench/listing/bench_listing_decode" --benchmark_filter='Ours_20000' \
    --benchmark_min_time=0.5 2>&1 >/dev/null | grep -E 'Maximum resident set size' | sed 's/^\s*/ours on 20,000 queues: /'
fi
