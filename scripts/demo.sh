#!/usr/bin/env bash
# A real scrape on a fresh machine, touching nothing of its own: a private RabbitMQ with a few
# matching queues and consumers, a private system logger socket, and the service in a private mount
# namespace where that socket is the host's logger. Prints a scrape and what the logger received,
# then stops everything it started, by PID.
#
#   scripts/demo.sh build/release/src/quenlor-exporter
set -euo pipefail

exe=${1:?usage: $0 path/to/quenlor-exporter}
exe=$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe")
scripts=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=private-syslog.sh
. "$scripts/private-syslog.sh"
user=demo
password=demo-password
filter=ecallmgr_fs_conferences_shared
declare -A consumers=([${filter}_room1]=1 [${filter}_room2]=3 [${filter}_room3]=0 [other_queue]=2)

work=$(mktemp -d /tmp/quenlor-demo.XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  "$scripts/private-rabbitmq.sh" stop "$work/rabbitmq" || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

step() {
  if [ -t 1 ]; then printf '\n\033[1m== %s\033[0m\n' "$*"; else printf '\n== %s\n' "$*"; fi
}

# Bounded wait: wait_for TRIES COMMAND... (0.25 s between tries).
wait_for() {
  local tries=$1 i
  shift
  for ((i = 0; i < tries; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.25
  done
  echo "demo: gave up waiting for: $*" >&2
  return 1
}

step "Starting a private RabbitMQ on loopback (its own ports, node name and data in $work)"
"$scripts/private-rabbitmq.sh" start "$work/rabbitmq" "$user" "$password" >"$work/broker.env"
# shellcheck disable=SC1091
. "$work/broker.env"
api=http://127.0.0.1:$MGMT_PORT

for queue in "${!consumers[@]}"; do
  curl -fsS -u "$user:$password" -X PUT -H 'content-type: application/json' \
    -d '{"durable":false,"auto_delete":false,"arguments":{}}' "$api/api/queues/%2F/$queue"
  for ((i = 0; i < ${consumers[$queue]}; i++)); do
    amqp-consume --server 127.0.0.1 --port "$AMQP_PORT" --username "$user" --password "$password" \
      --queue "$queue" cat </dev/null >/dev/null 2>&1 &
    pids+=($!)
  done
  echo "queue $queue: ${consumers[$queue]} consumer(s)"
done

counted() {
  curl -fsS -u "$user:$password" "$api/api/queues?page=1&name=$filter" | python3 -c '
import json, sys
want = dict(arg.rsplit("=", 1) for arg in sys.argv[1:])
got = {q["name"]: str(q.get("consumers")) for q in json.load(sys.stdin)["items"]}
sys.exit(got != want)' "${filter}_room1=1" "${filter}_room2=3" "${filter}_room3=0"
}
wait_for 120 counted

step "Starting a private system logger: a datagram socket that records what it receives"
start_syslog_recorder "$work/run" "$work/syslog.txt"

step "Starting the service in a private mount namespace whose /run holds that socket"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
service=("$exe" -listen-port "127.0.0.1:$port" -url "$api" -username "$user" -password "$password" -consumer "$filter")
# Quoted for the shell, so the line can be pasted as it is; by hand the service uses the host's own
# system logger, and the demo's broker is gone once the demo ends.
line=$(printf '%q ' "${service[@]}")
echo "the command line, quoted for a shell:"
echo "${line% }"
in_private_run "$work/run" "${service[@]}" &
pids+=($!)
wait_for 40 curl -fsS -o /dev/null "http://127.0.0.1:$port/"
echo "listening on 127.0.0.1:$port"

step "curl -i http://127.0.0.1:$port/metrics"
curl -sS -i "http://127.0.0.1:$port/metrics"

step "The broker goes away; the next scrape fails, and says why in the system log"
"$scripts/private-rabbitmq.sh" stop "$work/rabbitmq"
curl -sS -i "http://127.0.0.1:$port/metrics" || true

step "What the system logger socket received"
wait_for 20 test -s "$work/syslog.txt"
cat -v "$work/syslog.txt"
