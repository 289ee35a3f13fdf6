#!/usr/bin/env bash
# Broker connections and descriptors a service keeps after a burst: a private nginx on loopback
# serves the one-page listing with keep-alive; COUNT clients (300) scrape at once (burst.py, each
# waits up to 10 s); then the service's established connections to nginx and its descriptors, at
# 0.5, 3 and 15 s. Everything started is stopped by its PID.
#
#   bench/scrape/kept_after_burst.sh EXPORTER [EXPORTER...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fixture=${FIXTURE:-$here/../../../shared/fixtures/queues-page1-default.json}
count=${COUNT:-300}
work=$(mktemp -d)
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

chmod 755 "$work"  # nginx's workers read the listing as another user
mkdir -p "$work/root/api" "$work/logs"
cp "$fixture" "$work/root/api/queues"
chmod -R a+rX "$work/root"
nginx_port=$(free_port)
cat >"$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 300s;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$nginx_port; root $work/root; default_type application/json; }
}
CONF
nginx -p "$work" -c "$work/nginx.conf"
for _ in $(seq 50); do [ -s "$work/nginx.pid" ] && break; sleep 0.1; done
pids+=("$(cat "$work/nginx.pid")")

established() {  # the service's connections to nginx
  ss -tnp state established "( dport = :$nginx_port )" 2>/dev/null | grep -c "pid=$1," || true
}
echo "| service | burst outcome | after 0.5 s: broker connections / fds | 3 s | 15 s |"
echo "|---|---|---|---|---|"
for exporter in "$@"; do
  port=$(free_port)
  "$exporter" -listen-port "127.0.0.1:$port" -url "http://127.0.0.1:$nginx_port" -consumer q \
    -log.target stderr 2>"$work/service.log" &
  service=$!
  pids+=("$service")
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
  outcome=$(timeout 60 python3 "$here/burst.py" "$port" "$count" 10)
  row="| $exporter | $outcome"
  for wait in 0.5 2.5 12; do
    sleep "$wait"
    row+=" | $(established "$service") / $(ls "/proc/$service/fd" | wc -l)"
  done
  echo "$row |"
  [ -n "${SHOW_LOG:-}" ] && tail -2 "$work/service.log"
  kill "$service"
  wait "$service" 2>/dev/null || true
done
