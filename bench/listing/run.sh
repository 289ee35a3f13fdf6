#!/usr/bin/env bash
# Decoding speed of the queue listing, ours (the body whole and in libcurl's 16 KiB pieces) beside
# simdjson, on the broker's first page and on a generated listing of 20,000 queues (about 50 MB);
# peak_extra_MB is the heap a decode needs beyond the body.
#
#   bench/listing/run.sh [BUILD_DIR] [benchmark options...]     (default build/release)
#
# Environment: BEFORE_BUILD, the release build of another commit (for instance of a git worktree):
# its decoder and ours then run in turns, ROUNDS times (8), and the least CPU time of each benchmark
# is shown. The machine is shared and noisy; the least time is the least disturbed one.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
shift || true
bench=bench/listing/bench_listing_decode

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENLOR_BENCH=ON >/dev/null
fi
cmake --build "$build" --target bench_listing_decode -j2 >/dev/null

if [ -n "${BEFORE_BUILD:-}" ]; then
  cmake --build "$BEFORE_BUILD" --target bench_listing_decode -j2 >/dev/null
  for _ in $(seq "${ROUNDS:-8}"); do
    for side in before after; do
      dir=$build
      [ "$side" = before ] && dir=$BEFORE_BUILD
      "$dir/$bench" --benchmark_filter=Ours --benchmark_min_time=0.3 2>/dev/null |
        awk -v side="$side" '/^BM_/ { print side, $1, $4, $5 }'
    done
  done | awk '{ key = $1 " " $2; if (!(key in best) || $3 < best[key]) { best[key] = $3; unit[key] = $4 } }
              END { for (key in best) print key, best[key], unit[key] }' | sort -k2,2 -k1,1r |
    awk 'BEGIN { print "least CPU time per decode, before and after:" } { printf "  %-6s %-34s %10s %s\n", $1, $2, $3, $4 }'
  exit 0
fi

"$build/$bench" --benchmark_min_time=1 "$@"

# The whole process with only our decoder on the large listing: the body, the items and the program.
if [ -x /usr/bin/time ]; then
  /usr/bin/time -v "$build/$bench" --benchmark_filter='Ours_20000Queues$' \
    --benchmark_min_time=0.5 2>&1 >/dev/null | grep -E 'Maximum resident set size' | sed 's/^\s*/ours on 20,000 queues: /'
fi
