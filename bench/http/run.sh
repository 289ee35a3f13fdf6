#!/usr/bin/env bash
# Load benchmark of the welcome page: wrk on loopback, keep-alive, 1 and 64 connections, then the
# resident memory of the server before and after a run of about 1,000,000 requests.
#
#   bench/http/run.sh [BUILD_DIR]     (default build/http-release, configured here if missing)
#
# Environment: PORT (9291), DURATION (10s per wrk run), THREADS (wrk threads, 2).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/http-release}
port=${PORT:-9291}
duration=${DURATION:-10s}
threads=${THREADS:-2}
url="http://127.0.0.1:$port/"

if [ ! -x "$build/bench/http/bench_http_welcome_server" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENLOR_BENCH=ON -DQUENLOR_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target bench_http_welcome_server -j2 >/dev/null

"$build/bench/http/bench_http_welcome_server" "$port" &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT

rss() { awk '/^VmRSS/ {print $2 " " $3}' "/proc/$server/status"; }
threadsOf() { awk '/^Threads/ {print $2}' "/proc/$server/status"; }

# Up within 5 s or give up.
for _ in $(seq 50); do
  curl -fsS -o /dev/null "$url" 2>/dev/null && break
  sleep 0.1
done
curl -fsS -o /dev/null "$url"

echo "VmRSS idle: $(rss)"
echo
echo "== 1 connection, $duration"
wrk -t1 -c1 -d"$duration" "$url"
echo
echo "== 64 connections, $duration"
wrk -t"$threads" -c64 -d"$duration" "$url"
echo

# About 1,000,000 requests: wrk runs by time, so fixed runs are repeated until the requests wrk
# reports add up. "before" is taken after the runs above, once the allocator has set up its
# per-thread arenas (a page each, up to 8 per core), so any growth left is per request.
echo "== resident memory over ~1,000,000 requests (64 connections)"
before=$(rss)
echo "VmRSS before: $before (threads: $(threadsOf))"
total=0
for _ in $(seq 40); do
  done_now=$(wrk -t"$threads" -c64 -d5s "$url" | awk '/requests in/ {print $1}')
  total=$((total + done_now))
  echo "  requests so far: $total, VmRSS: $(rss)"
  [ "$total" -ge 1000000 ] && break
done
echo "VmRSS after:  $(rss) (threads: $(threadsOf)) after $total requests"
