#!/usr/bin/env bash
# The listener under load and under hostile clients: the real service, a "before" and an "after"
# executable, against one nginx broker on loopback (the real first page, gzip, as the whole listing).
#
#   bench/http/listener.sh AFTER_EXE BEFORE_EXE
#
# MODE picks the parts (default "rate memory silent flood"):
#   rate    wrk keep-alive: /metrics at 1, 8, 64 connections and GET / at 8; ROUNDS turns of
#           before and after, the order flipped every turn; requests/s and the service's CPU
#           (utime+stime from /proc/PID/stat) per request
#   probe   (only when asked) perf stat counters, threads, broker connections closed and system
#           calls per request of PROBE_PATH (/metrics) at 1 connection, each version alone
#   instructions (only when asked) user-space instructions per request of PROBE_PATH under
#           callgrind, over one keep-alive connection: runs of 20 and 20+COUNT (200) requests, the
#           difference divided by COUNT. Counted, not timed, so the machine's noise does not move it.
#   memory  idle VmRSS and threads of a fresh service, one scrape made
#   silent  SILENT (10000) TCP connections that never send a byte held open, from eight loopback
#           addresses: VmRSS, threads and descriptors of the service (with -web.read-header-timeout
#           10m and -web.max-connections above SILENT, so all of them stay, when the version has
#           them), and 2 s and 10 s after they closed
#   flood   32 clients each sending a new wrong password (basic auth, bcrypt cost 10, one user)
#           for FLOOD_SECONDS (20): the service's CPU in cores, and the median time of a
#           remembered scrape during the flood
#   patient (only when asked) clients that do a little, slowly: slow bodies (a byte a second)
#           from one address filling -web.max-connections 4096 and 50 while a collector from
#           another asks once a second, PROBES (30) times: how many were answered; and HEADS
#           (1500) unfinished 1 MB heads: peak VmRSS, and 2 s and 10 s after they closed
#
# Every service runs in a private mount namespace whose /run holds this run's own system-logger
# socket; nothing of the machine's own is touched. Everything started is stopped by its PID.
# Environment: MODE, DURATION (5s per wrk run), ROUNDS (2), SILENT (10000), FLOOD_SECONDS (20),
# FLOOD_CLIENTS (32), FLOOD_ORDER ("before after"), PROBE_PATH (/metrics), COUNT (200), PROBES (30),
# HEADS (1500), PATIENT_ORDER ("before after"),
# RATE_CASES ("metrics:1 metrics:8 metrics:64 welcome:8"), PIN=1 (every thread of the services on
# the last core, nginx and wrk on the others: where the scheduler puts the threads then no longer
# differs between the two).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/bench/http
service_core='' client_cores=()
if [ "${PIN:-0}" = 1 ]; then
  service_core=$(($(nproc) - 1))
  client_cores=(taskset -c "0-$((service_core > 0 ? service_core - 1 : 0))")
fi
# shellcheck source=../../scripts/private-syslog.sh
. "$root/scripts/private-syslog.sh"
# shellcheck source=../common/processes.sh
. "$root/bench/common/processes.sh"
# shellcheck source=../common/figures.sh
. "$root/bench/common/figures.sh"
after_exe=$1
before_exe=$2
modes=${MODE:-rate memory silent flood}
duration=${DURATION:-5s}
rounds=${ROUNDS:-2}
silent=${SILENT:-10000}
flood_seconds=${FLOOD_SECONDS:-20}
flood_clients=${FLOOD_CLIENTS:-32}
fixture=$root/../shared/fixtures/queues-page1-default.json
python=/usr/bin/python3 # Debian's, which has python3-bcrypt

wants() { [[ " $modes " == *" $1 "* ]]; }
wrapper=() # what the service runs under (callgrind, for the instruction counts)
section() { printf '\n== %s\n' "$*"; }

work=$(mktemp -d /tmp/quenlor-bench-listener.XXXXXX)
pids=()
cleanup() {
  stop_started
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

tasks_of() { find "/proc/$1/task" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort -n | tr '\n' ' '; }
tick_hz=$(getconf CLK_TCK)
load() { cut -d' ' -f1-3 /proc/loadavg; }

# --- The broker: the real first page as the whole listing (page_count 1), gzip as the broker sends.
mkdir -p "$work/site" "$work/nginx/logs"
"$python" - "$fixture" "$work/site/listing.json" <<'PY'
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
chmod -R a+rX "$work"
broker_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 120s;
  server {
    listen 127.0.0.1:$broker_port;
    root $work/site;
    location = /api/queues { default_type application/json; gzip_static on; try_files /listing.json =404; }
  }
}
EOF
"${client_cores[@]}" nginx -p "$work/nginx/" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
pids+=($!)
wait_for 50 curl -fsS -o /dev/null "http://127.0.0.1:$broker_port/api/queues"
start_syslog_recorder "$work/run" "$work/syslog.txt"

# start_service VERSION NAME [OPTION...]: the service on a free port; sets $service and $port.
start_service() {
  local exe=$after_exe
  [ "$1" = before ] && exe=$before_exe
  local name=$2
  shift 2
  port=$(free_port)
  in_private_run "$work/run" "${wrapper[@]}" \
    "$exe" -listen-port "127.0.0.1:$port" -url "http://127.0.0.1:$broker_port" -username user -password trumel \
    -consumer ecallmgr_fs_conferences_shared "$@" >"$work/$name.out" 2>"$work/$name.err" &
  service=$!
  pids+=("$service")
  wait_for 300 curl -sS -o /dev/null "http://127.0.0.1:$port/"
  if [ -n "$service_core" ]; then
    for p in $(pgrep -f "quenlor-exporter -listen-port 127.0.0.1:$port"); do taskset -a -p -c "$service_core" "$p" >/dev/null; done
  fi
}

echo "machine: $(nproc) cores, load average at start $(load)"

# --- rate
if wants rate; then
  section "keep-alive rate, before and after in turns ($duration per wrk run, $rounds turns)"
  declare -A svc_pid svc_port rates cpus
  for version in before after; do
    start_service "$version" "rate-$version"
    svc_pid[$version]=$service svc_port[$version]=$port
    curl -fsS -o /dev/null "http://127.0.0.1:$port/metrics"
  done
  cases=${RATE_CASES:-metrics:1 metrics:8 metrics:64 welcome:8}
  one_run() { # VERSION PATH CONNECTIONS
    local version=$1 path=$2 c=$3 threads=2 ticks requests
    [ "$c" = 1 ] && threads=1
    ticks=$(cpu_ticks "${svc_pid[$version]}")
    timeout $((${duration%s} + 60)) "${client_cores[@]}" wrk -t"$threads" -c"$c" -d"$duration" \
      "http://127.0.0.1:${svc_port[$version]}$path" >"$work/wrk.txt"
    requests=$(awk '/requests in/ {print $1}' "$work/wrk.txt")
    # Refused answers (503 when the scrapes in flight are at their cap) count as requests to wrk.
    refused=$(awk '/Non-2xx/ {print $NF}' "$work/wrk.txt")
    ticks=$(($(cpu_ticks "${svc_pid[$version]}") - ticks))
    rate=$(awk -v n="$requests" -v d="${duration%s}" 'BEGIN {printf "%.0f", n / d}')
    cpu=$(awk -v n="$requests" -v t="$ticks" -v hz="$tick_hz" 'BEGIN {printf "%.1f", t * 1e6 / hz / n}')
  }
  for ((r = 1; r <= rounds; r++)); do
    for item in $cases; do
      what=${item%:*} c=${item#*:} path=/metrics
      [ "$what" = welcome ] && path=/
      order="before after"
      ((r % 2 == 0)) && order="after before"
      for version in $order; do
        one_run "$version" "$path" "$c"
        rates[$version.$item]+=" $rate" cpus[$version.$item]+=" $cpu"
        echo "turn $r, $path at $c, $version: $rate requests/s, $cpu us CPU/request, ${refused:-0} not 2xx (load $(load))"
      done
    done
  done
  echo
  # A turn's two runs follow each other, so the ratio within a turn is what the machine's drifting
  # load moves least; the median over the turns is the figure to read on a noisy machine.
  echo "| request, connections | before requests/s | after requests/s | after/before | after/before, median of turns | before CPU us/request | after CPU us/request |"
  echo "|---|---|---|---|---|---|---|"
  mean() { printf '%s\n' "$@" | awk '{s += $1} END {printf "%.1f", s / NR}'; }
  median_ratio() { # AFTER_RATES BEFORE_RATES, the same turns in the same order
    local ratios
    ratios=$(paste -d' ' <(tr ' ' '\n' <<<"$1" | sed '/^$/d') <(tr ' ' '\n' <<<"$2" | sed '/^$/d') |
      awk '{print $1 / $2 * 100}')
    # shellcheck disable=SC2086
    echo "$(DECIMALS=1 median $ratios)%"
  }
  for item in $cases; do
    what=${item%:*} c=${item#*:} path=/metrics
    [ "$what" = welcome ] && path=/
    # shellcheck disable=SC2086
    b=$(mean ${rates[before.$item]}) a=$(mean ${rates[after.$item]})
    # shellcheck disable=SC2086
    echo "| GET $path, $c | ${b%.*} | ${a%.*} | $(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.1f%%", a / b * 100}') |" \
      "$(median_ratio "${rates[after.$item]}" "${rates[before.$item]}") |" \
      "$(mean ${cpus[before.$item]}) | $(mean ${cpus[after.$item]}) |"
  done
  for version in before after; do
    echo "$version after the runs: VmRSS $(status_of "${svc_pid[$version]}" VmRSS) kB, threads $(status_of "${svc_pid[$version]}" Threads)"
    stop_pid "${svc_pid[$version]}"
  done
fi

# --- probe
if wants probe; then
  section "where a scrape's time goes: 1 connection, $duration each, one service at a time"
  for version in before after; do
    start_service "$version" "probe-$version"
    curl -fsS -o /dev/null "http://127.0.0.1:$port/metrics"
    tasks_before=$(tasks_of "$service")
    # The service's own counters over a wrk run (perf stat attached by PID, stopped by PID).
    perf stat -e task-clock,context-switches,cpu-migrations -p "$service" -o "$work/perf.txt" &
    perf_pid=$!
    pids+=("$perf_pid")
    requests=$(timeout 60 wrk -t1 -c1 -d"$duration" "http://127.0.0.1:$port${PROBE_PATH:-/metrics}" | awk '/requests in/ {print $1}')
    kill -INT "$perf_pid" 2>/dev/null || true
    reap "$perf_pid"
    tasks_after=$(tasks_of "$service")
    broker_closed=$(ss -Htan state time-wait "( dport = :$broker_port )" | wc -l)
    echo "$version: $requests scrapes; threads before $tasks_before, after $tasks_after;" \
      "broker connections closed (TIME-WAIT) $broker_closed"
    awk -v n="$requests" '/task-clock|context-switches|cpu-migrations/ {gsub(",", "", $1);
      printf "  %s: %.2f a scrape\n", $2, $1 / n}' "$work/perf.txt"
    # System calls by kind over a shorter run (strace slows the service; only the counts matter).
    timeout 20 strace -f -c -p "$service" -o "$work/strace.txt" &
    strace_pid=$!
    pids+=("$strace_pid")
    sleep 1
    requests=$(timeout 60 wrk -t1 -c1 -d3s "http://127.0.0.1:$port${PROBE_PATH:-/metrics}" | awk '/requests in/ {print $1}')
    kill -INT "$strace_pid" 2>/dev/null || true
    reap "$strace_pid"
    echo "  system calls a scrape ($requests scrapes under strace):"
    awk -v n="$requests" '$NF != "total" && $4 ~ /^[0-9]+$/ {printf "    %-16s %.2f\n", $NF, $4 / n}' "$work/strace.txt" |
      sort -k2 -rn | head -14
    stop_pid "$service"
  done
fi

# --- instructions
if wants instructions; then
  count=${COUNT:-200}
  section "user-space instructions per request of ${PROBE_PATH:-/metrics} under callgrind ($count requests)"
  for version in before after; do
    declare -A total=()
    for n in 20 $((20 + count)); do
      wrapper=(valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.$version.$n")
      start_service "$version" "count-$version"
      urls=()
      for ((i = 0; i < n; i++)); do urls+=("http://127.0.0.1:$port${PROBE_PATH:-/metrics}" -o /dev/null); done
      curl -fsS "${urls[@]}" # one connection, kept alive
      stop_pid "$service"
      total[$n]=$(awk '/^(summary|totals):/ {print $2; exit}' "$work/callgrind.$version.$n")
    done
    echo "$version: $(((total[$((20 + count))] - total[20]) / count)) instructions per request"
  done
  wrapper=()
fi

# --- memory
if wants memory; then
  section "idle resident memory of a fresh service after one scrape"
  for version in before after; do
    start_service "$version" "idle-$version"
    curl -fsS -o /dev/null "http://127.0.0.1:$port/metrics"
    sleep 1
    echo "$version: VmRSS $(status_of "$service" VmRSS) kB, threads $(status_of "$service" Threads), descriptors $(fds_of "$service")"
    stop_pid "$service"
  done
fi

# --- silent
if wants silent; then
  section "$silent silent TCP connections held"
  echo "threads limit: ulimit -u $(ulimit -u), kernel.threads-max $(cat /proc/sys/kernel/threads-max)"
  for version in before after; do
    options=()
    # Every version that has the options holds all of them (an older one holds whatever it accepts).
    if [ "$version" = after ] || { "$before_exe" -h 2>&1 | grep -q -- -web.max-connections; }; then
      options=(-web.read-header-timeout 10m -web.max-connections $((silent + 100)))
    fi
    start_service "$version" "silent-$version" "${options[@]}"
    curl -fsS -o /dev/null "http://127.0.0.1:$port/metrics"
    sleep 1
    idle_rss=$(status_of "$service" VmRSS) idle_threads=$(status_of "$service" Threads)
    # The holder keeps its connections until its stdin closes (a fifo held open here) or 240 s pass.
    rm -f "$work/hold.in"
    mkfifo "$work/hold.in"
    "$python" "$here/hostile.py" hold "$port" "$silent" 240 <"$work/hold.in" >"$work/hold.out" 2>"$work/hold.err" &
    holder=$!
    pids+=("$holder")
    exec 7>"$work/hold.in"
    wait_for 1200 grep -q held "$work/hold.out" || true
    sleep 3 # the service accepts what the kernel queued
    code=$(curl -sS --max-time 20 -o /dev/null -w '%{http_code} %{time_total}' "http://127.0.0.1:$port/metrics" || echo failed)
    echo "$version: idle VmRSS $idle_rss kB, threads $idle_threads; $(cat "$work/hold.out") $(cat "$work/hold.err")"
    echo "$version: held: VmRSS $(status_of "$service" VmRSS) kB, threads $(status_of "$service" Threads)," \
      "descriptors $(fds_of "$service"); a scrape meanwhile: $code s"
    exec 7>&-
    reap "$holder"
    sleep 2
    echo "$version: 2 s after they closed: VmRSS $(status_of "$service" VmRSS) kB, threads $(status_of "$service" Threads), descriptors $(fds_of "$service")"
    sleep 8
    echo "$version: 10 s after they closed: VmRSS $(status_of "$service" VmRSS) kB"
    stop_pid "$service"
  done
fi

# --- flood
if wants flood; then
  section "wrong-password flood: $flood_clients clients for $flood_seconds s, bcrypt cost 10, one user"
  "$python" - "$work/auth.yml" <<'PY'
import bcrypt, sys
with open(sys.argv[1], "w") as out:
    out.write("basic_auth_users:\n  scraper: %s\n" % bcrypt.hashpw(b"right-secret", bcrypt.gensalt(10)).decode())
PY
  for version in ${FLOOD_ORDER:-before after}; do
    start_service "$version" "flood-$version" -web.config.file "$work/auth.yml"
    echo "$version (load at start $(load)):"
    timeout $((flood_seconds + 120)) "$python" "$here/hostile.py" flood "$port" "$service" scraper right-secret \
      "$flood_clients" "$flood_seconds" | sed 's/^/  /'
    echo "  threads at the end $(status_of "$service" Threads), VmHWM $(status_of "$service" VmHWM) kB"
    stop_pid "$service"
  done
fi

# --- patient
if wants patient; then
  section "clients that do a little, slowly: slow bodies filling the bound, unfinished 1 MB heads"
  for version in ${PATIENT_ORDER:-before after}; do
    for bound in 4096 50; do
      start_service "$version" "slow-$version" -web.max-connections "$bound"
      echo "$version, slow bodies from one address against -web.max-connections $bound:" \
        "$(timeout 400 "$python" "$here/hostile.py" slowbodies "$port" $((bound + bound / 50 + 10)) "${PROBES:-30}")"
      stop_pid "$service"
    done
    start_service "$version" "heads-$version"
    curl -fsS -o /dev/null "http://127.0.0.1:$port/metrics"
    sleep 1
    echo "$version, unfinished heads: $(timeout 400 "$python" "$here/hostile.py" bigheads "$port" "$service" "${HEADS:-1500}")"
    stop_pid "$service"
  done
fi

section "end"
echo "load average at the end $(load); system logger messages received, by text:"
tr '\0' '\n' <"$work/syslog.txt" | grep -o '<[0-9]*>.*' | sed 's/^<[0-9]*>[A-Z][a-z]* *[0-9]* [0-9:]* //' | cut -c1-150 |
  sort | uniq -c | sort -rn | head -10 || true # nothing logged is the usual case
