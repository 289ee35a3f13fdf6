#!/usr/bin/env bash
# Scrape benchmark: the real service against private brokers on loopback (nginx serving real-looking
# listings, gzip-encoded as the real broker answers; a Python broker that answers late or never),
# driven by wrk, curl and small Python clients over loopback.
#
#   bench/scrape/run.sh [BUILD_DIR]        (default build/release; builds the targets it needs)
#   BEFORE_REV=5878b3e bench/scrape/run.sh  (also builds that commit from a git worktree in /tmp and
#                                           compares; BEFORE=PATH takes an executable instead)
#
# MODE picks the parts, in this order (default all of them, about 10 minutes):
#   check    one scrape of the real first page checked (status, content type, one line per queue)
#   compare  scrapes/s at 1, 8 and 64 connections, before and after alternated (needs a "before")
#   gzip     scrapes/s at 1 and 8 connections of the same service with and without
#            Accept-Encoding: gzip, alternated
#   metrics  scrapes/s at 1 and 8 connections of the service with and without
#            -web.exporter-metrics (two services, the same build and broker), alternated
#   load     latency at 1, 8, 64 connections, CPU per scrape, resident memory over SCRAPES scrapes,
#            the split benchmark, the 1-connection scrape against a bare libcurl loop
#   pages    a 250-queue listing in three pages against the one-page listing, 1 and 8 connections
#   tls      keep-alive over https against http, a new TLS connection per scrape, basic
#            authentication remembered and not (bcrypt cost 10)
#   slow     descriptors and threads around a burst of 300 scrapes that give up after 1 s against a
#            broker that answers after 2 s or never
#   memory   peak resident memory of one 200 MB listing (plain and gzip), a gzip bomb, four
#            concurrent 20 MB listings, and idle memory after them (before and after)
#
# Every service runs in a private mount namespace whose /run holds this run's own system-logger
# socket (root, or an unprivileged user namespace otherwise). Touches nothing of the machine's own.
# Everything started is stopped by its PID, on exit too.
#
# Environment: MODE ("check compare ..."), DURATION (5s per wrk run), ROUNDS (5 alternated rounds in
# compare, 3 elsewhere), SCRAPES (100000), ROUND (10000 scrapes per memory sample in load), MIN_TIME
# (0.5 s per split benchmark), FIXTURE (the one-page listing), MEMORY_REPS (2), PROFILE=1 (perf
# profile of the service at 1 connection, in load), KEEP_BEFORE=1 (keep the before worktree).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/bench/scrape
# shellcheck source=../../scripts/private-syslog.sh
. "$root/scripts/private-syslog.sh"
# shellcheck source=../common/processes.sh
. "$root/bench/common/processes.sh"
# shellcheck source=../common/figures.sh
. "$root/bench/common/figures.sh"
build=${1:-$root/build/release}
modes=${MODE:-all}
[ "$modes" = all ] && modes="check compare gzip metrics load pages tls slow memory"
duration=${DURATION:-5s}
rounds=${ROUNDS:-3}
compare_rounds=${ROUNDS:-5}
scrapes=${SCRAPES:-100000}
round=${ROUND:-10000}
min_time=${MIN_TIME:-0.5}
memory_reps=${MEMORY_REPS:-2}
memory_cases=${MEMORY_CASES:-big big_gzip bomb four}
fixture=${FIXTURE:-$root/../shared/fixtures/queues-page1-default.json}
consumer=ecallmgr_fs_conferences_shared
python=/usr/bin/python3 # Debian's, which has python3-bcrypt

wants() { [[ " $modes " == *" $1 "* ]]; }
section() { printf '\n== %s\n' "$*"; }
note() { printf '%s\n' "$*" | tee -a "$work/summary.txt"; }

work=$(mktemp -d /tmp/quenlor-bench-scrape.XXXXXX)
pids=()
before_tree=
cleanup() {
  stop_started
  rm -rf "$work"
  if [ -n "$before_tree" ] && [ "${KEEP_BEFORE:-0}" != 1 ]; then
    git -C "$root" worktree remove --force "$before_tree" >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# --- The builds.
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target quenlor-exporter bench_scrape_split -j2 >/dev/null
after_exe=$build/src/quenlor-exporter
split=$build/bench/scrape/bench_scrape_split

before_exe=${BEFORE:-}
if [ -z "$before_exe" ] && [ -n "${BEFORE_REV:-}" ]; then
  before_tree=/tmp/quenlor-bench-before-$BEFORE_REV
  [ -d "$before_tree" ] || git -C "$root" worktree add --detach "$before_tree" "$BEFORE_REV" >/dev/null 2>&1
  if [ ! -f "$before_tree/build/release/build.ninja" ]; then
    cmake -S "$before_tree" -B "$before_tree/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DQUENLOR_TESTS=OFF -DQUENLOR_BENCH=OFF >/dev/null
  fi
  echo "building $BEFORE_REV in $before_tree ..."
  cmake --build "$before_tree/build/release" --target quenlor-exporter -j2 >/dev/null
  before_exe=$before_tree/build/release/src/quenlor-exporter
fi
[ -d "$before_exe" ] && before_exe=$before_exe/src/quenlor-exporter
if [ -n "$before_exe" ] && [ ! -x "$before_exe" ]; then
  echo "run.sh: no executable at $before_exe" >&2
  exit 1
fi

# --- What the brokers serve, made before nginx starts.
mkdir -p "$work/sites" "$work/nginx/logs"
site_dir() { mkdir -p "$work/sites/$1" && echo "$work/sites/$1"; }
# The real first page says it is page 1 of 2, and the service now asks for page 2 as well, where
# the old one stopped at page 1. So that both do the same work, the broker serves that page as the
# whole listing: the same 100 items, "page_count" 1 and "filtered_count" its item count (the
# paging keys sit at the ends of the body). The real two pages are measured in "pages".
"$python" - "$fixture" "$(site_dir page)/listing.json" <<'PY'
import gzip, json, re, sys
body = open(sys.argv[1], "rb").read()
count = len(json.loads(body)["items"])
head, tail = body[:200], body[-200:]
head = re.sub(rb'"filtered_count":\d+', b'"filtered_count":%d' % count, head)
tail = re.sub(rb'"page_count":\d+', b'"page_count":1', tail)
body = head + body[200:-200] + tail
open(sys.argv[2], "wb").write(body)
open(sys.argv[2] + ".gz", "wb").write(gzip.compress(body, compresslevel=6, mtime=0))
PY
fixture=$work/sites/page/listing.json
if wants pages; then
  "$python" "$here/make_pages.py" "$(site_dir pages)" 250 100 >/dev/null
  # The real two pages of 150 queues, as captured.
  cp "$root/../shared/fixtures/queues-page1-default.json" "$(site_dir real_pages)/page-1.json"
  cp "$root/../shared/fixtures/queues-page2-default.json" "$work/sites/real_pages/page-2.json"
  gzip -6 -k -n "$work/sites/real_pages/page-1.json" "$work/sites/real_pages/page-2.json"
fi
if wants memory; then
  echo "making the memory listings (200 MB, 20 MB, a gzip bomb) ..."
  "$python" "$root/bench/broker/make_large_listing.py" "$(site_dir big)/listing.json" 200
  "$python" "$root/bench/broker/make_large_listing.py" "$(site_dir medium)/listing.json" 20
  # 200 MB of blanks inflate from about 200 KB: a valid gzip stream whose body is no listing.
  : >"$(site_dir bomb)/listing.json"
  head -c 200000000 /dev/zero | tr '\0' ' ' | gzip -9 >"$work/sites/bomb/listing.json.gz"
fi
chmod -R a+rX "$work"

# --- The static broker: one nginx, a port per site. gzip_static answers the .gz twin to a client
# that accepts gzip, as the real broker gzips its answers (the service always asks).
declare -A port_of
nginx_server() { # NAME GZIP_STATIC [TRY [SITE]]
  port_of[$1]=$(free_port)
  local log=off
  # Only the pages broker logs its requests (how many a scrape makes); the others would fill disk.
  [[ $1 == *pages ]] && log=$work/nginx/logs/$1.log
  cat <<EOF
  server {
    listen 127.0.0.1:${port_of[$1]};
    root $work/sites/${4:-$1};
    access_log $log;
    location = /api/queues { default_type application/json; gzip_static $2; try_files ${3:-/listing.json} =404; }
  }
EOF
}
{
  cat <<EOF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 120s;
  map \$arg_page \$page_file { default /page-1.json; "~^(?<number>[0-9]+)\$" /page-\$number.json; }
EOF
  nginx_server gzip on "" page
  nginx_server plain off "" page
  # shellcheck disable=SC2016 # nginx's variable
  wants pages && nginx_server pages on '$page_file'
  # shellcheck disable=SC2016 # nginx's variable
  wants pages && nginx_server real_pages on '$page_file'
  if wants memory; then
    nginx_server big off
    nginx_server big_gzip on "" big
    nginx_server bomb always
    nginx_server medium on
  fi
  echo "}"
} >"$work/nginx/nginx.conf"
nginx -p "$work/nginx/" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
pids+=($!)
broker() { echo "http://127.0.0.1:${port_of[$1]}"; }
for site in "${!port_of[@]}"; do wait_for 50 curl -fsS -o /dev/null "$(broker "$site")/api/queues"; done

# --- The system logger: a datagram socket at <run>/syslog that keeps what it receives. A scrape that
# meets no failure only connects to it, so anything recorded here is a failure.
start_syslog_recorder "$work/run" "$work/syslog.txt"
logged() { python3 -c 'import sys; print(open(sys.argv[1],"rb").read().count(b"<190>"))' "$work/syslog.txt"; }

# --- The services, each in a private mount namespace whose /run (and so /var/run) is $work/run.
# unshare and the shell exec, so $! is the service's own PID.
# start_service EXE PORT BROKER_URL NAME [OPTION...]; sets $service.
start_service() {
  local exe=$1 port=$2 url=$3 name=$4
  shift 4
  in_private_run "$work/run" \
    "$exe" -listen-port "127.0.0.1:$port" -url "$url" -username user -password trumel -consumer "$consumer" "$@" \
    >"$work/$name.out" 2>"$work/$name.err" &
  service=$!
  pids+=("$service")
  # Any answer will do: a TLS listener answers plain HTTP with 400, a gate with 401.
  wait_for 100 curl -sS -o /dev/null "http://127.0.0.1:$port/"
}

rss() { status_of "$1" VmRSS; }
hwm() { status_of "$1" VmHWM; }
threads_of() { status_of "$1" Threads; }
tick_hz=$(getconf CLK_TCK)

# wrk prints its own report; the script reads one machine-readable line with the figures in us.
cat >"$work/stats.lua" <<'EOF'
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("STATS %d %d %.1f %d %d %d %d %d %d\n", summary.requests, summary.duration,
    latency.mean, latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max,
    e.status, e.connect + e.read + e.write + e.timeout))
end
EOF

# wrk_stats CONNECTIONS THREADS DURATION URL [WRK_OPTION...]: runs wrk (its report in $work/wrk.txt)
# and sets W to (scrapes/s requests mean p50 p90 p99 max cpu), latencies in us, cpu the service's
# CPU time a scrape in us when $measured holds its PID; stops the run on any failed or broken
# answer. Not in a subshell, so an interrupt stops wrk too.
measured=
wrk_stats() {
  local connections=$1 threads=$2 length=$3 url=$4 ticks=0
  shift 4
  [ -n "$measured" ] && ticks=$(cpu_ticks "$measured")
  timeout $((${length%s} + 60)) wrk -t"$threads" -c"$connections" -d"$length" --latency \
    -s "$work/stats.lua" "$@" "$url" >"$work/wrk.txt" 2>&1 &
  pids+=($!)
  reap $!
  if ! awk '/^STATS/ {found = 1; bad = !($2 > 0 && $9 == 0 && $10 == 0)} END {exit !found || bad}' "$work/wrk.txt"; then
    echo "run.sh: wrk met failed or broken answers ($url):" >&2
    cat "$work/wrk.txt" >&2
    exit 1
  fi
  [ -n "$measured" ] && ticks=$(($(cpu_ticks "$measured") - ticks))
  read -r -a W <<<"$(awk -v t="$ticks" -v hz="$tick_hz" '/^STATS/ {printf "%.0f %d %.0f %d %d %d %d %.0f\n",
    $2 / ($3 / 1e6), $2, $4, $5, $6, $7, $8, t * 1e6 / hz / $2}' "$work/wrk.txt")"
}

# keep_alive_runs KEY PID URL [WRK_OPTION...]: one wrk run at each of $connection_specs
# ("connections threads", by default 1 and 8 connections), whose scrapes/s and service CPU a scrape
# are added to rates[KEY.1], cpus[KEY.1], rates[KEY.8], ...
declare -A rates cpus
connection_specs=("1 1" "8 2")
keep_alive_runs() {
  local key=$1 pid=$2 url=$3 spec connections threads
  shift 3
  for spec in "${connection_specs[@]}"; do
    read -r connections threads <<<"$spec"
    measured=$pid wrk_stats "$connections" "$threads" "$duration" "$url" "$@"
    rates[$key.$connections]+=" ${W[0]}"
    cpus[$key.$connections]+=" ${W[7]}"
    echo "round $r, $key, $connections connection(s): ${W[0]} scrapes/s, service CPU ${W[7]} us a scrape"
  done
}

: >"$work/summary.txt"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at start" | tee -a "$work/summary.txt"
echo "after: $after_exe; before: ${before_exe:-none}" | tee -a "$work/summary.txt"

# --- The long-lived pair against the real first page (gzip), used by check, compare and load.
after_port=$(free_port)
start_service "$after_exe" "$after_port" "$(broker gzip)" after
after_pid=$service
after_metrics=http://127.0.0.1:$after_port/metrics
after_idle=$(rss "$after_pid")
after_idle_detail=$(awk '/^RssAnon|^RssFile/ {printf "%s %s kB; ", $1, $2}' "/proc/$after_pid/status")
if [ -n "$before_exe" ]; then
  before_port=$(free_port)
  start_service "$before_exe" "$before_port" "$(broker gzip)" before
  before_pid=$service
  before_metrics=http://127.0.0.1:$before_port/metrics
fi

check_scrape() { # NAME URL EXPECTED_LINES
  curl -sS --max-time 30 -D "$work/head.txt" -o "$work/body.txt" "$2"
  local lines
  lines=$(wc -l <"$work/body.txt")
  echo "$1: $(head -1 "$work/head.txt" | tr -d '\r'); $(grep -i '^content-type' "$work/head.txt" | tr -d '\r');" \
    "metric lines $lines, answer bytes $(wc -c <"$work/body.txt")"
  if [ "$lines" -ne "$3" ]; then
    echo "run.sh: $1 answered $lines lines, not $3" >&2
    exit 1
  fi
}
items_in() { python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["items"]))' "$1"; }

if wants check; then
  section "Check: one scrape"
  check_scrape after "$after_metrics" "$(items_in "$fixture")"
  [ -n "$before_exe" ] && check_scrape before "$before_metrics" "$(items_in "$fixture")"
fi

# ----------------------------------------------------------------------------------------------
# Where a service's time goes at 1 connection: profile NAME PID URL (perf, 5 s).
profile() {
  section "Profile of $1 at 1 connection (perf, 5 s)"
  timeout 20 perf record -F 2000 -g -p "$2" -o "$work/perf-$1.data" -- sleep 6 >/dev/null 2>&1 &
  local perf_pid=$!
  pids+=("$perf_pid")
  sleep 0.5
  wrk_stats 1 1 5s "$3"
  reap "$perf_pid"
  # Samples at 2,000 Hz of CPU time, so each is 500 us; the service only worked for wrk's scrapes.
  echo "${W[1]} scrapes at ${W[0]} scrapes/s while profiled; service CPU us a scrape by symbol:"
  perf report -i "$work/perf-$1.data" -n --no-children --sort dso,sym --stdio -g none 2>/dev/null |
    awk -v n="${W[1]}" '/%/ && $2 ~ /^[0-9]+$/ {total += $2; if (++rows <= lines) {
        $1 = sprintf("%7.1f", $2 * 500 / n); $2 = ""; print}}
      END {printf "%7.1f  in all\n", total * 500 / n}' lines="${PROFILE_LINES:-30}" || true
}
if [ "${PROFILE:-0}" = 1 ] && command -v perf >/dev/null; then
  [ -n "$before_exe" ] && profile before "$before_pid" "$before_metrics"
  profile after "$after_pid" "$after_metrics"
fi

if wants compare && [ -n "$before_exe" ]; then
  section "Compare: scrapes/s before and after, 1, 8 and 64 connections, $compare_rounds rounds of $duration, alternated"
  connection_specs=("1 1" "8 2" "64 4")
  for ((r = 1; r <= compare_rounds; r++)); do
    order="before after"
    ((r % 2 == 0)) && order="after before"
    for version in $order; do
      if [ "$version" = before ]; then pid=$before_pid url=$before_metrics; else pid=$after_pid url=$after_metrics; fi
      keep_alive_runs "$version" "$pid" "$url"
    done
  done
  note ""
  note "compare (median (min-max) of $compare_rounds alternated ${duration} wrk runs, gzip real first page):"
  note "| connections | before scrapes/s | after scrapes/s | after/before | before CPU us/scrape | after CPU us/scrape |"
  note "|---|---|---|---|---|---|"
  connection_specs=("1 1" "8 2")
  for connections in 1 8 64; do
    # shellcheck disable=SC2086
    b=$(median ${rates[before.$connections]}) a=$(median ${rates[after.$connections]})
    # shellcheck disable=SC2086
    note "| $connections | $(spread ${rates[before.$connections]}) | $(spread ${rates[after.$connections]}) |" \
      "$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%+.1f%%", (a / b - 1) * 100}') |" \
      "$(spread ${cpus[before.$connections]}) | $(spread ${cpus[after.$connections]}) |"
  done
fi

# ----------------------------------------------------------------------------------------------
if wants gzip; then
  section "gzip: scrapes/s with and without Accept-Encoding: gzip, 1 and 8 connections, $compare_rounds rounds of $duration, alternated"
  for ((r = 1; r <= compare_rounds; r++)); do
    order="plain gzip"
    ((r % 2 == 0)) && order="gzip plain"
    for version in $order; do
      if [ "$version" = gzip ]; then
        keep_alive_runs gzip "$after_pid" "$after_metrics" -H "Accept-Encoding: gzip"
      else
        keep_alive_runs plain "$after_pid" "$after_metrics"
      fi
    done
  done
  plain_bytes=$(curl -sS --max-time 30 "$after_metrics" | wc -c)
  gzip_bytes=$(curl -sS --max-time 30 -H "Accept-Encoding: gzip" "$after_metrics" | wc -c)
  note ""
  note "gzip (median (min-max) of $compare_rounds alternated ${duration} wrk runs, the same service; answer $plain_bytes bytes plain, $gzip_bytes gzip):"
  note "| connections | plain scrapes/s | gzip scrapes/s | gzip/plain | plain CPU us/scrape | gzip CPU us/scrape |"
  note "|---|---|---|---|---|---|"
  for connections in 1 8; do
    # shellcheck disable=SC2086
    p=$(median ${rates[plain.$connections]}) g=$(median ${rates[gzip.$connections]})
    # shellcheck disable=SC2086
    note "| $connections | $(spread ${rates[plain.$connections]}) | $(spread ${rates[gzip.$connections]}) |" \
      "$(awk -v g="$g" -v p="$p" 'BEGIN {printf "%.0f%%", g / p * 100}') |" \
      "$(spread ${cpus[plain.$connections]}) | $(spread ${cpus[gzip.$connections]}) |"
  done
fi

# ----------------------------------------------------------------------------------------------
if wants metrics; then
  section "Exporter metrics: scrapes/s with and without -web.exporter-metrics, 1 and 8 connections, $compare_rounds rounds of $duration, alternated"
  # A fresh pair of services each round: one service can stay faster or slower than another of the
  # same build for its whole life (where its threads run, what its allocator holds), and fresh
  # pairs spread that over both sides.
  declare -A metrics_pid metrics_url
  start_pair() {
    local version port
    for version in without with; do
      port=$(free_port)
      if [ "$version" = with ]; then
        start_service "$after_exe" "$port" "$(broker gzip)" "metrics-$version" -web.exporter-metrics
      else
        start_service "$after_exe" "$port" "$(broker gzip)" "metrics-$version"
      fi
      metrics_pid[$version]=$service metrics_url[$version]=http://127.0.0.1:$port/metrics
    done
  }
  start_pair
  # The same queue lines, then the families: 13 of them, with their HELP and TYPE lines.
  plain_body=$(curl -sS --max-time 30 "${metrics_url[without]}")
  metrics_body=$(curl -sS --max-time 30 "${metrics_url[with]}")
  if [ "$(printf '%s\n' "$metrics_body" | head -n "$(printf '%s\n' "$plain_body" | wc -l)")" != "$plain_body" ] ||
    [ "$(printf '%s\n' "$metrics_body" | grep -c '^# TYPE ')" -ne 13 ]; then
    echo "run.sh: the -web.exporter-metrics answer is not the queue lines followed by 13 families" >&2
    exit 1
  fi
  for ((r = 1; r <= compare_rounds; r++)); do
    ((r > 1)) && start_pair
    order="without with"
    ((r % 2 == 0)) && order="with without"
    for version in $order; do
      keep_alive_runs "metrics.$version" "${metrics_pid[$version]}" "${metrics_url[$version]}"
    done
    stop_pid "${metrics_pid[with]}"
    stop_pid "${metrics_pid[without]}"
  done
  note ""
  note "exporter metrics (median (min-max) of $compare_rounds alternated ${duration} wrk runs, gzip real first page;" \
    "answer $(printf '%s\n' "$metrics_body" | wc -c) bytes with the families, $(printf '%s\n' "$plain_body" | wc -c) without; a fresh pair of services each round):"
  # Each round's two runs came one after the other, so their ratio is the least disturbed by the load
  # from elsewhere, which moves whole rounds.
  note "| connections | without scrapes/s | with scrapes/s | with/without (medians) | with/without (each round's, median) | without CPU us/scrape | with CPU us/scrape |"
  note "|---|---|---|---|---|---|---|"
  for connections in 1 8; do
    # shellcheck disable=SC2086
    w=$(median ${rates[metrics.with.$connections]}) o=$(median ${rates[metrics.without.$connections]})
    read -r -a with_runs <<<"${rates[metrics.with.$connections]}"
    read -r -a without_runs <<<"${rates[metrics.without.$connections]}"
    paired=()
    for ((i = 0; i < ${#with_runs[@]}; i++)); do
      paired+=("$(awk -v w="${with_runs[i]}" -v o="${without_runs[i]}" 'BEGIN {printf "%.1f", w / o * 100}')")
    done
    # shellcheck disable=SC2086
    note "| $connections | $(spread ${rates[metrics.without.$connections]}) | $(spread ${rates[metrics.with.$connections]}) |" \
      "$(awk -v w="$w" -v o="$o" 'BEGIN {printf "%.1f%%", w / o * 100}') | $(DECIMALS=1 spread "${paired[@]}")% |" \
      "$(spread ${cpus[metrics.without.$connections]}) | $(spread ${cpus[metrics.with.$connections]}) |"
  done
  # The families alone, in process: steadier than the rates on a shared machine.
  timeout 120 "$split" --benchmark_filter='BM_ExporterFamilies|BM_ProcessFigures' --benchmark_min_time="$min_time" \
    --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>&1 | grep -v '^\*\*\*WARNING' |
    tee "$work/families.txt"
  note "$(awk '/_median/ {printf "%s %s us (CPU) a call; ", $1, $4}' "$work/families.txt")"
  # User-space instructions a scrape under callgrind, with and without the switch: counted, not
  # timed, so the load from elsewhere does not move them. Runs of 20 and 20 + COUNT scrapes on one
  # kept-alive connection, the difference divided by COUNT.
  if command -v valgrind >/dev/null; then
    count=${COUNT:-200}
    declare -A instructions
    for version in without with; do
      options=()
      [ "$version" = with ] && options=(-web.exporter-metrics)
      declare -A total=()
      for n in 20 $((20 + count)); do
        port=$(free_port)
        in_private_run "$work/run" valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.$version.$n" \
          "$after_exe" -listen-port "127.0.0.1:$port" -url "$(broker gzip)" -username user -password trumel \
          -consumer "$consumer" "${options[@]}" >"$work/callgrind.$version.$n.out" 2>&1 &
        service=$!
        pids+=("$service")
        wait_for 300 curl -sS -o /dev/null "http://127.0.0.1:$port/"
        urls=()
        for ((i = 0; i < n; i++)); do urls+=("http://127.0.0.1:$port/metrics" -o /dev/null); done
        curl -fsS "${urls[@]}"
        stop_pid "$service"
        total[$n]=$(awk '/^(summary|totals):/ {print $2; exit}' "$work/callgrind.$version.$n")
      done
      instructions[$version]=$(((total[$((20 + count))] - total[20]) / count))
    done
    note "user-space instructions a scrape (callgrind, $count scrapes on one connection): without" \
      "${instructions[without]}, with ${instructions[with]}" \
      "($(awk -v w="${instructions[with]}" -v o="${instructions[without]}" 'BEGIN {printf "%+.2f%%", (w / o - 1) * 100}'))"
  fi
fi

# ----------------------------------------------------------------------------------------------
if wants load; then
  section "Load: latency at 1, 8, 64 connections ($duration each, after)"
  load_rows=()
  for spec in "1 1" "8 2" "64 2"; do
    read -r connections threads <<<"$spec"
    measured=$after_pid wrk_stats "$connections" "$threads" "$duration" "$after_metrics"
    load_rows+=("| $connections | ${W[0]} | ${W[2]} | ${W[3]} | ${W[4]} | ${W[5]} | ${W[6]} | ${W[7]} |")
    echo "${load_rows[-1]}"
  done
  rss_after_load=$(rss "$after_pid")

  # Memory over SCRAPES scrapes at 8 connections, about ROUND per sample. wrk runs for a time, not a
  # count, so each round lasts as long as ROUND scrapes took at 8 connections above.
  rate8=$(printf '%s\n' "${load_rows[1]}" | awk -F'|' '{print $3 + 0}')
  round_s=$(awk -v r="$round" -v rate="$rate8" 'BEGIN {s = int(r / (rate > 0 ? rate : 1000) + 0.5); print s < 1 ? 1 : s}')
  section "Resident memory over $scrapes scrapes (8 connections, a sample about every $round, ${round_s} s rounds)"
  done_total=0
  mem_samples=("0:$(rss "$after_pid")")
  for ((r = 0; r < 1000 && done_total < scrapes; r++)); do
    wrk_stats 8 2 "${round_s}s" "$after_metrics"
    done_total=$((done_total + W[1]))
    mem_samples+=("$done_total:$(rss "$after_pid")")
    echo "${mem_samples[-1]}"
  done

  section "Split: fetch, decode, write; whole handler in process; bare libcurl loop (after)"
  QUENLOR_BENCH_BROKER_GZIP=$(broker gzip) QUENLOR_BENCH_BROKER_PLAIN=$(broker plain) QUENLOR_BENCH_FIXTURE=$fixture \
    timeout 240 "$split" --benchmark_min_time="$min_time" --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true 2>&1 | grep -v '_mean\|_stddev\|_cv\|^\*\*\*WARNING' | tee "$work/split.txt"

  # The 1-connection scrape against the bare loop fetching the same URL, alternated so load from
  # elsewhere falls on both alike.
  section "Scrape at 1 connection against the bare libcurl loop (same URL, gzip), alternated"
  bare_runs=() scrape_runs=()
  for ((r = 1; r <= rounds; r++)); do
    bare=$(QUENLOR_BENCH_BROKER_GZIP=$(broker gzip) timeout 60 "$split" --benchmark_filter='BM_BareLibcurl/1/' \
      --benchmark_min_time=2 --benchmark_format=csv 2>/dev/null | awk -F, '/BM_BareLibcurl/ {printf "%.1f", $3}')
    wrk_stats 1 1 4s "$after_metrics"
    echo "round $r: bare fetch $bare us, scrape ${W[2]} us"
    bare_runs+=("$bare") scrape_runs+=("${W[2]}")
  done

  note ""
  note "load (after, ${duration} wrk runs, gzip real first page; latencies in us):"
  note "| connections | scrapes/s | mean | p50 | p90 | p99 | max | service CPU us/scrape |"
  note "|---|---|---|---|---|---|---|---|"
  for row in "${load_rows[@]}"; do note "$row"; done
  note "VmRSS kB: idle at start $after_idle ($after_idle_detail); right after the load $rss_after_load;" \
    "over $done_total scrapes: ${mem_samples[*]} (scrapes:kB); threads $(threads_of "$after_pid")"
  note "1 connection vs bare libcurl (medians of $rounds): scrape $(DECIMALS=1 spread "${scrape_runs[@]}") us," \
    "bare fetch $(DECIMALS=1 spread "${bare_runs[@]}") us"
fi

# ----------------------------------------------------------------------------------------------
if wants pages; then
  section "Pages: the listing in 1, 2 and 3 pages (after, gzip, $rounds rounds alternated)"
  declare -A page_url page_pid page_what
  page_url[one]=$after_metrics page_pid[one]=$after_pid
  page_what[one]="100 queues in 1 page (the real first page as the whole listing)"
  page_what[two]="150 queues in 2 pages of 100 and 50 (the real pages as captured)"
  page_what[three]="250 queues in 3 pages of 100, 100 and 50 (made from the real items)"
  for listing in two three; do
    site=real_pages lines=150
    [ "$listing" = three ] && site=pages lines=250
    port=$(free_port)
    start_service "$after_exe" "$port" "$(broker "$site")" "pages-$listing"
    page_url[$listing]=http://127.0.0.1:$port/metrics page_pid[$listing]=$service
    : >"$work/nginx/logs/$site.log"
    check_scrape "$listing pages" "${page_url[$listing]}" "$lines"
    sleep 0.2 # nginx writes its access log line after the answer
    echo "it asked: $(awk '{print $7}' "$work/nginx/logs/$site.log" | grep -o 'page=[0-9]*' | tr '\n' ' ')"
  done
  for ((r = 1; r <= rounds; r++)); do
    order="one two three"
    ((r % 2 == 0)) && order="three two one"
    for listing in $order; do
      keep_alive_runs "pages.$listing" "${page_pid[$listing]}" "${page_url[$listing]}"
    done
  done
  note ""
  note "pages (after, gzip, median (min-max) of $rounds alternated ${duration} runs; one request per page):"
  note "| listing | c1 scrapes/s | c1 wall us a scrape | c1 service CPU us a scrape | c8 scrapes/s | c8 service CPU us a scrape |"
  note "|---|---|---|---|---|---|"
  declare -A page_us page_cpu_us
  for listing in one two three; do
    # shellcheck disable=SC2086
    page_us[$listing]=$(awk -v r="$(median ${rates[pages.$listing.1]})" 'BEGIN {printf "%.0f", 1e6 / r}')
    # shellcheck disable=SC2086
    page_cpu_us[$listing]=$(median ${cpus[pages.$listing.1]})
    # shellcheck disable=SC2086
    note "| ${page_what[$listing]} | $(spread ${rates[pages.$listing.1]}) | ${page_us[$listing]} |" \
      "$(spread ${cpus[pages.$listing.1]}) | $(spread ${rates[pages.$listing.8]}) | $(spread ${cpus[pages.$listing.8]}) |"
  done
  note "at 1 connection, beside the one-page scrape: the second page (50 queues) adds $((page_us[two] - page_us[one])) us of wall" \
    "time and $((page_cpu_us[two] - page_cpu_us[one])) us of service CPU; pages 2 and 3 (150 queues) add" \
    "$((page_us[three] - page_us[one])) us of wall time and $((page_cpu_us[three] - page_cpu_us[one])) us of service CPU"
fi

# ----------------------------------------------------------------------------------------------
if wants tls; then
  section "TLS and basic authentication (after)"
  tls=$work/tls
  mkdir -p "$tls"
  openssl req -x509 -newkey "${TLS_KEY:-rsa:2048}" -nodes -keyout "$tls/key.pem" -out "$tls/cert.pem" -days 2 \
    -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1
  printf 'tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n' >"$tls/tls.yml"
  # Ten users, so ten first checks that nothing remembers yet.
  "$python" - "$tls/auth.yml" <<'PY'
import bcrypt, sys
with open(sys.argv[1], "w") as out:
    out.write("basic_auth_users:\n")
    for n in range(10):
        out.write(f"  user{n}: {bcrypt.hashpw(f'secret{n}'.encode(), bcrypt.gensalt(10)).decode()}\n")
PY
  tls_port=$(free_port) auth_port=$(free_port)
  start_service "$after_exe" "$tls_port" "$(broker gzip)" tls -web.config.file "$tls/tls.yml"
  tls_pid=$service
  declare -A scheme_pid=([http]=$after_pid [https]=$tls_pid)
  start_service "$after_exe" "$auth_port" "$(broker gzip)" auth -web.config.file "$tls/auth.yml"
  auth_pid=$service
  scheme_pid[auth]=$auth_pid
  https_metrics=https://127.0.0.1:$tls_port/metrics
  auth_metrics=http://127.0.0.1:$auth_port/metrics
  curl -sS --max-time 10 -k -o /dev/null -w 'https check: %{http_code} %{ssl_verify_result} %{size_download} bytes\n' "$https_metrics"

  # Basic authentication, before any other scrape with these users: each user's first scrape makes
  # the bcrypt check, the second finds it remembered; a scrape without the gate beside them.
  curl_time() { curl -sS --max-time 10 -o /dev/null -w '%{http_code} %{time_total}\n' "$@"; }
  first=() again=() none=() wrong=()
  for n in 0 1 2 3 4 5 6 7 8 9; do
    read -r code t <<<"$(curl_time -u "user$n:secret$n" "$auth_metrics")"
    [ "$code" = 200 ] || { echo "run.sh: authenticated scrape answered $code" >&2; exit 1; }
    first+=("$(awk -v t="$t" 'BEGIN {printf "%.2f", t * 1000}')")
    read -r code t <<<"$(curl_time -u "user$n:secret$n" "$auth_metrics")"
    again+=("$(awk -v t="$t" 'BEGIN {printf "%.2f", t * 1000}')")
    read -r code t <<<"$(curl_time "$after_metrics")"
    none+=("$(awk -v t="$t" 'BEGIN {printf "%.2f", t * 1000}')")
    read -r code t <<<"$(curl_time -u "user$n:wrong" "$auth_metrics")"
    [ "$code" = 401 ] || { echo "run.sh: a wrong password answered $code" >&2; exit 1; }
    wrong+=("$(awk -v t="$t" 'BEGIN {printf "%.2f", t * 1000}')")
  done
  for ((r = 1; r <= rounds; r++)); do
    order="http https auth"
    ((r % 2 == 0)) && order="auth https http"
    for scheme in $order; do
      url=$after_metrics options=()
      [ "$scheme" = https ] && url=$https_metrics
      [ "$scheme" = auth ] && url=$auth_metrics options=(-H "Authorization: Basic $(printf user0:secret0 | base64)")
      keep_alive_runs "tls.$scheme" "${scheme_pid[$scheme]}" "$url" "${options[@]}"
      [ "$scheme" = auth ] && continue
      # A new connection for every scrape: TCP (and TLS) set-up, one scrape, close.
      measured=${scheme_pid[$scheme]} wrk_stats 1 1 "$duration" "$url" -H 'Connection: close'
      rates[tls.$scheme.close]+=" ${W[0]}"
      cpus[tls.$scheme.close]+=" ${W[7]}"
      echo "round $r, $scheme new connection a scrape, c1: ${W[0]} scrapes/s, service CPU ${W[7]} us a scrape"
    done
  done

  stop_pid "$tls_pid"
  stop_pid "$auth_pid"

  note ""
  note "TLS (after, ${TLS_KEY:-rsa:2048} certificate, median (min-max) of $rounds alternated ${duration} runs, scrapes/s):"
  note "| connections | http scrapes/s | https scrapes/s | https/http | http CPU us a scrape | https CPU us a scrape |"
  note "|---|---|---|---|---|---|"
  for c in 1 8 close; do
    # shellcheck disable=SC2086
    h=$(median ${rates[tls.http.$c]}) s=$(median ${rates[tls.https.$c]})
    # shellcheck disable=SC2086
    note "| $([ $c = close ] && echo '1, a new connection a scrape' || echo "$c keep-alive") | $(spread ${rates[tls.http.$c]}) |" \
      "$(spread ${rates[tls.https.$c]}) | $(awk -v h="$h" -v s="$s" 'BEGIN {printf "%.0f%%", s / h * 100}') |" \
      "$(spread ${cpus[tls.http.$c]}) | $(spread ${cpus[tls.https.$c]}) |"
  done
  # shellcheck disable=SC2086
  note "a new TLS connection costs $(awk -v h="$(median ${rates[tls.http.close]})" -v s="$(median ${rates[tls.https.close]})" \
    'BEGIN {printf "%.0f", 1e6 / s - 1e6 / h}') us of wall time and" \
    "$(($(median ${cpus[tls.https.close]}) - $(median ${cpus[tls.http.close]}))) us of service CPU more than a new plain one (one scrape each)"
  note "basic auth (bcrypt cost 10; curl time_total in ms, median (min-max) of 10 users): first check $(DECIMALS=2 spread "${first[@]}");" \
    "remembered $(DECIMALS=2 spread "${again[@]}"); no gate $(DECIMALS=2 spread "${none[@]}"); wrong password (401) $(DECIMALS=2 spread "${wrong[@]}")"
  for c in 1 8; do
    # shellcheck disable=SC2086
    note "keep-alive at $c connection(s), http: remembered basic auth $(spread ${rates[tls.auth.$c]}) scrapes/s" \
      "($(spread ${cpus[tls.auth.$c]}) us CPU a scrape), no gate $(spread ${rates[tls.http.$c]}) ($(spread ${cpus[tls.http.$c]}) us)"
  done
fi

# ----------------------------------------------------------------------------------------------
if wants slow; then
  section "Slow broker: 300 scrapes that give up after 1 s (after)"
  note ""
  note "slow broker (after; descriptors / threads of the service; 300 clients at once, each gives up after 1 s):"
  note "| broker | cap | idle fd / threads | burst outcome | as the clients gave up | 10 s after | broker saw |"
  note "|---|---|---|---|---|---|---|"
  for delay in 2 never; do
    for cap in 64 0; do
      rm -f "$work/slow.port"
      "$python" "$here/slow_broker.py" "$work/slow.port" "$delay" "$fixture" >"$work/slow.events" 2>&1 &
      slow_pid=$!
      pids+=("$slow_pid")
      wait_for 50 test -s "$work/slow.port"
      slow_port=$(free_port)
      start_service "$after_exe" "$slow_port" "http://127.0.0.1:$(cat "$work/slow.port")" slow -web.max-requests "$cap"
      slow_service=$service
      idle="$(fds_of "$slow_service") / $(threads_of "$slow_service")"
      outcome=$(timeout 60 "$python" "$here/burst.py" "$slow_port" 300 1)
      soon="$(fds_of "$slow_service") / $(threads_of "$slow_service")"
      sleep 9
      later="$(fds_of "$slow_service") / $(threads_of "$slow_service")"
      saw=$(sort "$work/slow.events" | uniq -c | awk '{printf "%s %s, ", $2, $1}')
      row="| $delay | $cap | $idle | $outcome | $soon | $later | ${saw%, } |"
      note "$row"
      stop_pid "$slow_service"
      stop_pid "$slow_pid"
    done
  done
  note "abandoned scrapes logged: $(grep -c 'scrape abandoned' "$work/syslog.txt" || true)"
fi

# ----------------------------------------------------------------------------------------------
if wants memory; then
  section "Memory: peak resident memory (VmHWM) a scrape at a time, before and after alternated"
  versions=after
  [ -n "$before_exe" ] && versions="before after"
  declare -A peaks answers
  # memory_case VERSION CASE: a fresh service, its idle VmRSS, the case's scrapes, its VmHWM.
  memory_case() {
    local version=$1 name=$2 exe=$after_exe port url site n result
    [ "$version" = before ] && exe=$before_exe
    case $name in
      big) site=big ;;
      big_gzip) site=big_gzip ;;
      bomb) site=bomb ;;
      four) site=medium ;;
    esac
    port=$(free_port)
    start_service "$exe" "$port" "$(broker "$site")" "memory-$version-$name"
    url=http://127.0.0.1:$port/metrics
    local idle
    idle=$(rss "$service")
    if [ "$name" = four ]; then
      for n in 1 2 3 4; do
        curl -sS --max-time 120 -o /dev/null -w '%{http_code}:%{size_download} ' "$url" >"$work/four.$n" &
        pids+=($!)
      done
      for n in 1 2 3 4; do reap "${pids[-1]}"; done
      result=$(cat "$work"/four.*)
      sleep 2
      local after2 after10
      after2=$(rss "$service")
      sleep 8
      after10=$(rss "$service")
      # Where the memory kept after the load sits: the largest mappings by resident size.
      echo "$version, 10 s after the four: the largest resident mappings (kB):"
      awk '/^[0-9a-f]+-[0-9a-f]+ / {range = $1; name = $6 == "" ? "[anonymous]" : $6}
        /^Rss:/ && $2 > 0 {print $2, range, name}' "/proc/$service/smaps" | sort -rn | head -8
      answers[$version.idle]+=" $idle:$after2:$after10"
    else
      result=$(curl -sS --max-time 120 -o /dev/null -w '%{http_code}:%{size_download}' "$url" || echo failed)
    fi
    peaks[$version.$name]+=" $(($(hwm "$service") / 1024))"
    answers[$version.$name]=${result% }
    echo "$version $name: idle $idle kB, VmHWM $(hwm "$service") kB, answers (status:bytes) ${result% }"
    stop_pid "$service"
  }
  for ((r = 1; r <= memory_reps; r++)); do
    for name in $memory_cases; do
      order=$versions
      ((r % 2 == 0)) && order=$(echo "$versions" | awk '{for (i = NF; i > 0; i--) printf "%s ", $i}')
      for version in $order; do memory_case "$version" "$name"; done
    done
  done
  note ""
  note "memory (VmHWM MB, median (min-max) of $memory_reps fresh services each; the answers as status:bytes):"
  note "| case | before | after | after's answer |"
  note "|---|---|---|---|"
  for name in $memory_cases; do
    case $name in
      big) what="one 200 MB listing ($(tail -c 200 "$work/sites/big/listing.json" | grep -o '"item_count":[0-9]*' | cut -d: -f2) queues), plain" ;;
      big_gzip) what="the same, gzip ($(stat -c %s "$work/sites/big/listing.json.gz") bytes)" ;;
      bomb) what="gzip bomb ($(stat -c %s "$work/sites/bomb/listing.json.gz") bytes inflating to 200 MB of blanks)" ;;
      four) what="four concurrent scrapes of a 20 MB listing, gzip" ;;
    esac
    # shellcheck disable=SC2086
    note "| $what | $([ -n "$before_exe" ] && spread ${peaks[before.$name]} || echo -) | $(spread ${peaks[after.$name]}) | ${answers[after.$name]} |"
  done
  note "idle VmRSS kB before the four concurrent scrapes : 2 s after : 10 s after — before:${answers[before.idle]:- -}; after:${answers[after.idle]}"
fi

section "Summary"
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg); system logger messages received: $(logged)," \
  "of which scrapes abandoned by their client (wrk closes its connections at the end of each run, and the slow" \
  "broker's clients give up): $(grep -o 'scrape abandoned' "$work/syslog.txt" | wc -l); the others:"
tr '\0' '\n' <"$work/syslog.txt" | grep -o '<190>.*' | grep -v 'scrape abandoned' | cut -c1-200 | sed 's/^<190>[^:]*: [0-9/]* [0-9:]* //' |
  sort | uniq -c | sort -rn | head -10 || true
cat "$work/summary.txt"
