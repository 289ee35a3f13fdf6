#!/usr/bin/env bash
# Load benchmark of the welcome page with wrk on loopback:
#   1. plain HTTP, keep-alive, 1 and 8 connections: this build, and a "before" build when given,
#      run in turns in the same run;
#   2. TLS, keep-alive, 1 and 8 connections;
#   3. a new connection per request (handshake and one request), TLS and plain;
#   4. with MEMORY=1, the server's resident memory over about 1,000,000 plain requests.
#
#   bench/http/run.sh [BUILD_DIR [BEFORE_BUILD_DIR]]
#
# BUILD_DIR defaults to build/http-release (configured here if missing). BEFORE_BUILD_DIR holds
# another build of bench_http_welcome_server (see README.md for building one from an older
# commit); without it the before/after turns are skipped.
# Environment: PORT (9291; the before server takes PORT+1), DURATION (10s per wrk run), ROUNDS
# (turns of before/after, 2), MEMORY (0).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/http-release}
before_build=${2:-}
port=${PORT:-9291}
duration=${DURATION:-10s}
rounds=${ROUNDS:-2}

if [ ! -x "$build/bench/http/bench_http_welcome_server" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENLOR_BENCH=ON -DQUENLOR_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target bench_http_welcome_server -j2 >/dev/null

work=$(mktemp -d)
servers=()
cleanup() {
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A throwaway certificate for the TLS server.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

# start NAME BINARY PORT [CERT KEY]: the server in the background, up within 5 s.
start() {
  local name=$1 binary=$2 at=$3
  shift 3
  "$binary" "$at" "$@" &
  servers+=($!)
  eval "${name}_pid=$!"
  local scheme=http
  [ $# -gt 0 ] && scheme=https
  for _ in $(seq 50); do
    curl -ksfS -o /dev/null "$scheme://127.0.0.1:$at/" 2>/dev/null && return
    sleep 0.1
  done
  curl -ksfS -o /dev/null "$scheme://127.0.0.1:$at/"
}

# One wrk run: requests per second, and the server's CPU time per request (user and system, from
# /proc), which the machine's other load disturbs less than the rate.
run() {
  local url=$1 connections=$2 pid=$3
  shift 3
  local hz ticks_before ticks_after requests
  hz=$(getconf CLK_TCK)
  ticks_before=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  requests=$(wrk -t"$connections" -c"$connections" -d"$duration" "$@" "$url" | awk '/requests in/ {print $1}')
  ticks_after=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  awk -v n="$requests" -v t=$((ticks_after - ticks_before)) -v hz="$hz" -v d="${duration%s}" \
    'BEGIN {printf "%8.0f requests/s, %6.1f us CPU/request", n / d, t * 1e6 / hz / n}'
}

start after "$build/bench/http/bench_http_welcome_server" "$port"
start tls "$build/bench/http/bench_http_welcome_server" $((port + 2)) "$work/cert.pem" "$work/key.pem"
if [ -n "$before_build" ]; then
  start before "$before_build/bench/http/bench_http_welcome_server" $((port + 1))
fi

after() { echo "  $1 connection(s), after:  $(run "http://127.0.0.1:$port/" "$1" "$after_pid")"; }
before() {
  [ -n "$before_build" ] || return 0
  echo "  $1 connection(s), before: $(run "http://127.0.0.1:$((port + 1))/" "$1" "$before_pid")"
}
# Turns in ABBA order, so a drift of the machine's load favours neither.
echo "== plain HTTP, keep-alive ($duration per run)"
for connections in 1 8; do
  for round in $(seq "$rounds"); do
    if [ $((round % 2)) = 1 ]; then
      before "$connections"
      after "$connections"
    else
      after "$connections"
      before "$connections"
    fi
  done
done

echo "== TLS, keep-alive"
for connections in 1 8; do
  echo "  $connections connection(s): $(run "https://127.0.0.1:$((port + 2))/" "$connections" "$tls_pid")"
done

# wrk opens a new connection after each answer that says Connection: close.
echo "== a new connection per request (connect, handshake, one request), 1 connection"
echo "  TLS:   $(run "https://127.0.0.1:$((port + 2))/" 1 "$tls_pid" -H 'Connection: close')"
echo "  plain: $(run "http://127.0.0.1:$port/" 1 "$after_pid" -H 'Connection: close')"

echo "== resident memory"
rss() { awk '/^VmRSS/ {print $2 " " $3}' "/proc/$1/status"; }
echo "  plain server: $(rss "$after_pid"), TLS server: $(rss "$tls_pid")"

if [ "${MEMORY:-0}" = 1 ]; then
  # About 1,000,000 requests at 64 connections: wrk runs by time, so fixed runs are repeated until
  # the requests it reports add up. "before" is taken once the allocator has set up its
  # per-thread arenas, so any growth left is per request.
  echo "== plain server's resident memory over ~1,000,000 requests (64 connections)"
  echo "  before: $(rss "$after_pid")"
  total=0
  for _ in $(seq 40); do
    done_now=$(wrk -t2 -c64 -d5s "http://127.0.0.1:$port/" | awk '/requests in/ {print $1}')
    total=$((total + done_now))
    echo "  requests so far: $total, VmRSS: $(rss "$after_pid")"
    [ "$total" -ge 1000000 ] && break
  done
fi
