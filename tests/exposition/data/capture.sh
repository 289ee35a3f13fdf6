#!/usr/bin/env bash
# Captures the fixtures of this folder from a private RabbitMQ node with its Prometheus plugin on: the
# queues and consumers below, then the node's answer to the consumer-count family, as received.
#
#   tests/exposition/data/capture.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
work=$(mktemp -d)
user=user password=trumel
consumer_pids=()
cleanup() {
  local pid
  for pid in "${consumer_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  "$root/scripts/private-rabbitmq.sh" stop "$work/broker"
  rm -rf "$work"
}
trap cleanup EXIT

"$root/scripts/private-rabbitmq.sh" start "$work/broker" "$user" "$password" --prometheus >/dev/null
# shellcheck disable=SC1091
. "$work/broker/broker.env"
api=http://127.0.0.1:$MGMT_PORT/api
metrics="http://127.0.0.1:$PROMETHEUS_PORT/metrics/detailed?family=queue_consumer_count"
put() { curl -fsS -o /dev/null -u "$user:$password" -X PUT -H 'content-type: application/json' -d "$2" "$api/$1"; }

put "vhosts/other%20vhost" '{}'
put "permissions/other%20vhost/$user" '{"configure":".*","write":".*","read":".*"}'

# vhost (URL-encoded), queue (URL-encoded), consumers, queue type.
queues=(
  "%2F ecallmgr_fs_conferences_shared_room1 1 classic"
  "%2F ecallmgr_fs_conferences_shared_room2 3 classic"
  "%2F ECALLMGR_FS_CONFERENCES_SHARED_UPPER 0 classic"
  "%2F other_queue 2 classic"
  "%2F caf%C3%A9_ecallmgr_fs_conferences_shared 1 classic"
  "%2F tab%09name 0 classic"
  "%2F ecallmgr_fs_conferences_shared_quorum 2 quorum"
  "other%20vhost ecallmgr_fs_conferences_shared_room1 1 classic"
)
decode() { python3 -c 'import sys, urllib.parse; print(urllib.parse.unquote(sys.argv[1]), end="")' "$1"; }
for entry in "${queues[@]}"; do
  read -r vhost queue count type <<<"$entry"
  durable=false
  [ "$type" = quorum ] && durable=true
  put "queues/$vhost/$queue" "{\"durable\":$durable,\"arguments\":{\"x-queue-type\":\"$type\"}}"
  for ((i = 0; i < count; i++)); do
    amqp-consume --server 127.0.0.1 --port "$AMQP_PORT" --username "$user" --password "$password" \
      --vhost "$(decode "$vhost")" --queue "$(decode "$queue")" cat </dev/null >/dev/null 2>&1 &
    consumer_pids+=($!)
  done
done

# The counts reach the endpoint a moment after the consumers attach: wait for all 10 of them.
for ((i = 0; i < 80; i++)); do
  total=$(curl -fsS "$metrics" | awk '/^rabbitmq_detailed_queue_consumers\{/ { n += $NF } END { print n + 0 }')
  [ "$total" = 10 ] && break
  sleep 0.25
done
[ "$total" = 10 ] || { echo "capture: the endpoint shows $total consumers, not 10" >&2; exit 1; }
curl -fsS -D "$here/node-consumers.prom.headers.txt" -o "$here/node-consumers.prom" "$metrics"

# A queue name with a backslash and a double quote: the node writes both unescaped.
put "queues/%2F/back%5Cslash%22quote" '{"durable":false}'
curl -fsS -o "$here/node-unescaped-quote.prom" "$metrics"
echo "capture: wrote node-consumers.prom and node-unescaped-quote.prom"
