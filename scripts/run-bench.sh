#!/usr/bin/env bash
# Runs every benchmark against a release build, one after another (they share the machine's cores,
# so running them together would only measure each other).
#
#   scripts/run-bench.sh [BUILD_DIR]      (default build/release; `make bench` builds it first)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)

section() { printf '\n== %s ==\n' "$1"; }

section "queue listing decoder (bench/listing)"
"$root/bench/listing/run.sh" "$build"

section "node metrics decoder (bench/exposition)"
cmake --build "$build" --target bench_exposition_decode -j "$(nproc)" >/dev/null
"$build/bench/exposition/bench_exposition_decode" --benchmark_min_time=1 --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true

section "broker query (bench/broker)"
cmake --build "$build" --target bench_broker_fetch -j "$(nproc)" >/dev/null
"$build/bench/broker/bench_broker_fetch" --benchmark_min_time=1 --benchmark_repetitions=3 \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true

section "HTTP server, welcome page (bench/http)"
"$root/bench/http/run.sh" "$build"

if [ -x "$root/bench/scrape/run.sh" ]; then
  section "whole scrape (bench/scrape)"
  "$root/bench/scrape/run.sh" "$build"
fi
