#!/usr/bin/env bash
# Scrape benchmark: the real service against a private static broker (nginx on loopback serving the
# real first page of 100 queues), driven by wrk over loopback.
#
#   bench/scrape/run.sh [BUILD_DIR]        (default build/release; builds the two targets it needs)
#
# Measures scrapes/s and latency percentiles at 1, 8 and 64 connections; the service's resident
# memory idle, under load and after; its CPU time per 1,000 scrapes; resident memory over 100,000
# scrapes; the scrape split into fetch, decode and write beside a bare libcurl loop; and the 1-connection
# scrape against that bare loop, alternated so both see the same machine load.
#
# Runs the service in a private mount namespace whose /run holds this run's own system-logger socket
# (root, or an unprivileged user namespace otherwise). Touches nothing of the machine's own.
#
# Environment: DURATION (8s per wrk run), SCRAPES (100000), ROUND (10000 scrapes per memory sample),
# MIN_TIME (0.5, seconds per split benchmark and repetition), FIXTURE (the listing served, default the
# real first page), PROFILE=1 (adds a perf profile of the service at 1 connection).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../../scripts/private-syslog.sh
. "$root/scripts/private-syslog.sh"
build=${1:-$root/build/release}
duration=${DURATION:-8s}
scrapes=${SCRAPES:-100000}
round=${ROUND:-10000}
min_time=${MIN_TIME:-0.5}
fixture=${FIXTURE:-$root/../shared/fixtures/queues-page1-default.json}
consumer=ecallmgr_fs_conferences_shared

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target quenlor-exporter bench_scrape_split -j2 >/dev/null
exe=$build/src/quenlor-exporter
split=$build/bench/scrape/bench_scrape_split

work=$(mktemp -d /tmp/quenlor-bench-scrape.XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Bounded wait: wait_for TRIES COMMAND... (0.1 s between tries).
wait_for() {
  local tries=$1 i
  shift
  for ((i = 0; i < tries; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "run.sh: gave up waiting for: $*" >&2
  return 1
}

section() { printf '\n== %s\n' "$*"; }

# --- The broker: one nginx, two ports. GZIP answers the listing gzip-encoded to a client that asks
# (as the real broker does; the service always asks), PLAIN always sends the 184 KB as they are.
mkdir -p "$work/www" "$work/nginx/logs"
cp "$fixture" "$work/www/listing.json"
[ -f "$fixture.gz" ] && cp "$fixture.gz" "$work/www/listing.json.gz"
chmod -R a+rX "$work"
gzip_port=$(free_port)
plain_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 120s;
  server {
    listen 127.0.0.1:$gzip_port;
    root $work/www;
    location = /api/queues { default_type application/json; gzip_static on; try_files /listing.json =404; }
  }
  server {
    listen 127.0.0.1:$plain_port;
    root $work/www;
    location = /api/queues { default_type application/json; gzip_static off; try_files /listing.json =404; }
  }
}
EOF
nginx -p "$work/nginx/" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
pids+=($!)
broker_gzip=http://127.0.0.1:$gzip_port
broker_plain=http://127.0.0.1:$plain_port
wait_for 50 curl -fsS -o /dev/null "$broker_gzip/api/queues"
wait_for 50 curl -fsS -o /dev/null "$broker_plain/api/queues"

# --- The system logger: a datagram socket at <run>/syslog that keeps what it receives. A scrape that
# meets no failure only connects to it, so anything recorded here is a failure.
start_syslog_recorder "$work/run" "$work/syslog.txt"

# --- The service, in a private mount namespace whose /run (and so /var/run) is $work/run. unshare
# and the shell exec, so $! is the service's own PID.
start_service() { # PORT BROKER_URL NAME
  in_private_run "$work/run" \
    "$exe" -listen-port "127.0.0.1:$1" -url "$2" -username user -password trumel -consumer "$consumer" \
    >"$work/$3.out" 2>"$work/$3.err" &
  pids+=($!)
  service=$!
  wait_for 50 curl -fsS -o /dev/null "http://127.0.0.1:$1/"
}

rss() { awk '/^VmRSS/ {print $2}' "/proc/$service/status"; }
hwm() { awk '/^VmHWM/ {print $2}' "/proc/$service/status"; }
threads_of() { awk '/^Threads/ {print $2}' "/proc/$service/status"; }
# utime + stime in clock ticks (fields 14 and 15; the name in parentheses may hold blanks).
cpu_ticks() { sed 's/.*) //' "/proc/$service/stat" | awk '{print $12 + $13}'; }
tick_hz=$(getconf CLK_TCK)

port=$(free_port)
start_service "$port" "$broker_gzip" service
metrics=http://127.0.0.1:$port/metrics
rss_start=$(rss)
# Where the idle pages are: the process's own heap and stacks, or shared libraries' mapped pages.
idle_detail=$(awk '/^RssAnon|^RssFile/ {printf "%s %s kB; ", $1, $2}' "/proc/$service/status")
idle_detail+=$(awk '/^Pss:/ {printf "Pss: %s kB", $2}' "/proc/$service/smaps_rollup")
idle_libraries=$(awk '/^[0-9a-f]+-[0-9a-f]+ / {name = $6} /^Rss:/ {rss[name] += $2}
  END {for (n in rss) if (n ~ /\.so/) print rss[n], n}' "/proc/$service/smaps" | sort -rn |
  awk '{total += $1; if (NR <= 4) {sub(/.*\//, "", $2); top = top sprintf("%s %d kB, ", $2, $1)}}
       END {printf "%d kB in %d shared libraries (%s...)", total, NR, top}')

section "Check: one scrape"
curl -sS -D "$work/head.txt" -o "$work/body.txt" "$metrics"
head -1 "$work/head.txt" | tr -d '\r'
grep -i '^content-type' "$work/head.txt" | tr -d '\r'
lines=$(wc -l <"$work/body.txt")
echo "metric lines: $lines, answer bytes: $(wc -c <"$work/body.txt")"
[ "$lines" -eq "$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["items"]))' "$fixture")" ]
rss_first=$(rss)

# wrk prints its own report; this script adds one machine-readable line with the figures in us.
cat >"$work/stats.lua" <<'EOF'
function done(summary, latency, requests)
  io.write(string.format("STATS %d %d %.1f %d %d %d %d\n", summary.requests, summary.duration, latency.mean,
    latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max))
end
EOF

# wrk_run CONNECTIONS THREADS: prints wrk's report and adds a row to the summary.
summary=()
wrk_run() {
  local connections=$1 threads=$2 before after peak=0 now
  before=$(cpu_ticks)
  wrk -t"$threads" -c"$connections" -d"$duration" --latency -s "$work/stats.lua" "$metrics" >"$work/wrk.txt" &
  local wrk_pid=$!
  pids+=("$wrk_pid")
  while kill -0 "$wrk_pid" 2>/dev/null; do
    now=$(rss)
    [ "$now" -gt "$peak" ] && peak=$now
    sleep 0.5
  done
  wait "$wrk_pid"
  pids=("${pids[@]/#$wrk_pid/}")  # reaped: its number may be reused
  after=$(cpu_ticks)
  grep -v '^STATS' "$work/wrk.txt"
  if grep -q 'Non-2xx\|Socket errors' "$work/wrk.txt"; then
    echo "run.sh: failed or broken answers in this run" >&2
    exit 1
  fi
  summary+=("$(awk -v c="$connections" -v ticks=$((after - before)) -v hz="$tick_hz" -v peak="$peak" '
    /^STATS/ {printf "| %d | %.0f | %.0f | %d | %d | %d | %d | %.0f | %d |", c, $2 / ($3 / 1e6), $4, $5, $6,
              $7, $8, ticks * 1000 / hz / $2 * 1000, peak}' "$work/wrk.txt")")
}

for spec in "1 1" "8 2" "64 2"; do
  read -r connections threads <<<"$spec"
  section "wrk: $connections connection(s), $threads thread(s), $duration"
  wrk_run "$connections" "$threads"
done
rss_after_load=$(rss)
sleep 2
rss_after=$(rss)

# --- Memory over SCRAPES scrapes at 8 connections, about ROUND per sample. wrk runs for a time, not a
# count, so each round lasts as long as ROUND scrapes took in the 8-connection run above.
rate8=$(printf '%s\n' "${summary[1]}" | awk -F'|' '{print $3 + 0}')
# wrk takes whole seconds only.
round_s=$(awk -v r="$round" -v rate="$rate8" 'BEGIN {s = int(r / (rate > 0 ? rate : 1000) + 0.5);
  print s < 1 ? 1 : s}')
section "Resident memory over $scrapes scrapes (8 connections, a sample about every $round, ${round_s} s rounds)"
done_total=0
cpu_before=$(cpu_ticks)
mem_samples=("0:$(rss)")
echo "scrapes      VmRSS kB"
printf '%7d %10d\n' 0 "$(rss)"
for ((r = 0; r < 1000 && done_total < scrapes; r++)); do
  wrk -t2 -c8 -d"${round_s}s" -s "$work/stats.lua" "$metrics" >"$work/round.txt" &
  wrk_pid=$!
  pids+=("$wrk_pid")
  wait "$wrk_pid"
  pids=("${pids[@]/#$wrk_pid/}")
  if grep -q 'Non-2xx\|Socket errors' "$work/round.txt"; then
    echo "run.sh: failed or broken answers in a memory round" >&2
    exit 1
  fi
  n=$(awk '/^STATS/ {print $2}' "$work/round.txt")
  done_total=$((done_total + n))
  mem_samples+=("$done_total:$(rss)")
  printf '%7d %10d\n' "$done_total" "$(rss)"
done
cpu_long=$(($(cpu_ticks) - cpu_before))
rss_long_after=$(rss)

# --- The split: fetch, decode and write apart, the whole handler in process, and the bare loop.
section "Split: fetch, decode, write; whole handler in process; bare libcurl loop"
QUENLOR_BENCH_BROKER_GZIP=$broker_gzip QUENLOR_BENCH_BROKER_PLAIN=$broker_plain QUENLOR_BENCH_FIXTURE=$fixture \
  timeout 180 "$split" --benchmark_min_time="$min_time" --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true 2>&1 | grep -v '_mean\|_stddev\|_cv\|^\*\*\*WARNING'

# --- The target: the 1-connection scrape against the bare loop fetching the same URL, three times
# alternated (2 s each of bare loop, then wrk), so load from elsewhere falls on both alike.
section "Scrape at 1 connection against the bare libcurl loop (same URL, gzip), alternated"
bare_runs=()
scrape_runs=()
for i in 1 2 3; do
  bare=$(QUENLOR_BENCH_BROKER_GZIP=$broker_gzip timeout 60 "$split" --benchmark_filter='BM_BareLibcurl/1/' \
    --benchmark_min_time=2 --benchmark_format=csv 2>/dev/null | awk -F, '/BM_BareLibcurl/ {printf "%.1f", $3}')
  # Wall time per scrape: one connection, so one scrape after the other.
  scrape=$(wrk -t1 -c1 -d4s -s "$work/stats.lua" "$metrics" | awk '/^STATS/ {printf "%.1f", $3 / $2}')
  echo "round $i: bare fetch $bare us, scrape $scrape us (wall time per scrape)"
  bare_runs+=("$bare")
  scrape_runs+=("$scrape")
done
median() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
bare_median=$(median "${bare_runs[@]}")
scrape_median=$(median "${scrape_runs[@]}")
ratio=$(awk -v b="$bare_median" -v s="$scrape_median" 'BEGIN {printf "%+.0f%%", (s / b - 1) * 100}')

# --- Optional: where the service's time goes at 1 connection (perf, when present and allowed).
if [ "${PROFILE:-0}" = 1 ] && command -v perf >/dev/null; then
  section "Profile of the service at 1 connection (perf, 5 s)"
  timeout 20 perf record -g -p "$service" -o "$work/perf.data" -- sleep 6 >/dev/null 2>&1 &
  perf_pid=$!
  sleep 0.5
  wrk -t1 -c1 -d5s "$metrics" >/dev/null
  wait "$perf_pid" || true
  perf report -i "$work/perf.data" --no-children --sort dso,sym --stdio -g none 2>/dev/null |
    grep '%' | head -20 || true
fi

section "Summary"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); broker answers gzip ($(stat -c %s "$work/www/listing.json.gz" 2>/dev/null || echo -) bytes for $(stat -c %s "$work/www/listing.json") bytes)"
echo
echo "| connections | scrapes/s | mean us | p50 us | p90 us | p99 us | max us | service CPU ms per 1,000 scrapes | VmRSS peak kB |"
echo "|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${summary[@]}"
echo
echo "idle VmRSS $rss_start kB: $idle_detail; $idle_libraries"
echo "VmRSS kB: at start (idle, no scrape yet) $rss_start; after the first scrape $rss_first;" \
  "right after the load runs $rss_after_load; 2 s later $rss_after; VmHWM $(hwm); threads now $(threads_of)"
echo "over $done_total scrapes: ${mem_samples[*]} (scrapes:kB); CPU" \
  "$(awk -v t="$cpu_long" -v hz="$tick_hz" -v n="$done_total" 'BEGIN {printf "%.1f", t * 1000 / hz / n * 1000}') ms per 1,000 scrapes"
echo "1 connection vs bare libcurl (medians of 3): scrape $scrape_median us, bare fetch $bare_median us: $ratio"
echo "system logger messages received (failures): $(python3 -c 'import sys; print(open(sys.argv[1],"rb").read().count(b"<190>"))' "$work/syslog.txt" 2>/dev/null || echo 0);" \
  "decode notices on standard output: $(grep -c 'Can not unmarshal' "$work/service.out" || true)"
