#!/usr/bin/env bash
# A throw-away RabbitMQ for tests and the demo, isolated from any broker the machine runs:
# loopback only, ports of its own for AMQP, management, Erlang distribution and its own epmd (from
# scripts/private_ports.py: a test run's private network hands them out once each), its own node
# name, cookie ($HOME), data, log and config in DIR. Nothing under /etc or /var is read or written.
# It counts as started only once its own processes listen on every one of its ports.
#
#   scripts/private-rabbitmq.sh start DIR USER PASSWORD [--management-tls CERTS [--require-client-cert]]
#                                   [--prometheus]
#       start, load the user, wait until the management API answers; writes DIR/broker.env. With
#       --management-tls the management API also listens with TLS on a loopback port of its own,
#       with CERTS/broker.crt and CERTS/broker.key (PEM); with --require-client-cert it takes only
#       clients whose certificate CERTS/ca.crt signed. With --prometheus the node also serves its own
#       metrics (the rabbitmq_prometheus plugin) on a loopback port of its own, waited for as well.
#   scripts/private-rabbitmq.sh stop DIR
#       stop the broker and its epmd by their PIDs
#
# DIR/broker.env holds AMQP_PORT, MGMT_PORT, DIST_PORT, EPMD_PORT, BROKER_PID and EPMD_PID (shell
# syntax), MGMT_TLS_PORT with --management-tls and PROMETHEUS_PORT with --prometheus.
set -euo pipefail

rabbit_bin=/usr/lib/rabbitmq/bin
private_ports=$(dirname "$0")/private_ports.py
ready_tries=240 # x 0.25 s

usage() {
  echo "usage: $0 start DIR USER PASSWORD [--management-tls CERTS [--require-client-cert]] [--prometheus] | stop DIR" >&2
  exit 2
}

# Six distinct loopback ports.
free_ports() {
  python3 "$private_ports" claim 6
}

# own_listeners SESSION PORT...: 0 when the session's processes listen on every port, 1 while some
# port is not listened on yet, 2 (saying which) when another process holds one.
own_listeners() {
  python3 "$private_ports" check "$@"
}

# Stops the process group a PID leads: the broker's start script runs Erlang as its child.
stop_group() {
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -TERM -- "-$pid" 2>/dev/null || return 0
  # A clean broker shutdown takes seconds; its data dies with DIR anyway, so the wait is short.
  for ((i = 0; i < 10; i++)); do
    kill -0 -- "-$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL -- "-$pid" 2>/dev/null || true
}

json_string() {
  python3 -c 'import json, sys; print(json.dumps(sys.argv[1]))' "$1"
}

start() {
  local dir=$1 user=$2 password=$3 certs="" require_client_cert=0 prometheus=0
  shift 3
  while [ $# -gt 0 ]; do
    case "$1" in
      --management-tls) [ $# -ge 2 ] || usage; certs=$(cd "$2" && pwd); shift 2 ;;
      --require-client-cert) require_client_cert=1; shift ;;
      --prometheus) prometheus=1; shift ;;
      *) usage ;;
    esac
  done
  [ -n "$certs" ] || [ $require_client_cert = 0 ] || usage
  mkdir -p "$dir"/{mnesia,log,home}
  dir=$(cd "$dir" && pwd)
  read -r amqp_port mgmt_port dist_port epmd_port mgmt_tls_port prometheus_port < <(free_ports)

  if [ $prometheus = 1 ]; then
    printf '[rabbitmq_management,rabbitmq_prometheus].\n' >"$dir/enabled_plugins"
  else
    printf '[rabbitmq_management].\n' >"$dir/enabled_plugins"
  fi
  : >"$dir/rabbitmq-env.conf"
  cat >"$dir/definitions.json" <<EOF
{
  "users": [{"name": $(json_string "$user"), "password": $(json_string "$password"), "tags": "administrator"}],
  "vhosts": [{"name": "/"}],
  "permissions": [{"user": $(json_string "$user"), "vhost": "/", "configure": ".*", "write": ".*", "read": ".*"}]
}
EOF
  cat >"$dir/rabbitmq.conf" <<EOF
listeners.tcp.default = 127.0.0.1:$amqp_port
management.tcp.ip = 127.0.0.1
management.tcp.port = $mgmt_port
load_definitions = $dir/definitions.json
log.console = false
log.file.level = info
# Consumer counts reach the management API with the statistics; the default 5 s would slow every test.
collect_statistics_interval = 500
EOF
  if [ $prometheus = 1 ]; then
    printf 'prometheus.tcp.ip = 127.0.0.1\nprometheus.tcp.port = %s\n' "$prometheus_port" >>"$dir/rabbitmq.conf"
  fi
  if [ -n "$certs" ]; then
    cat >>"$dir/rabbitmq.conf" <<EOF
management.ssl.ip = 127.0.0.1
management.ssl.port = $mgmt_tls_port
management.ssl.cacertfile = $certs/ca.crt
management.ssl.certfile = $certs/broker.crt
management.ssl.keyfile = $certs/broker.key
EOF
    if [ $require_client_cert = 1 ]; then
      printf 'management.ssl.verify = verify_peer\nmanagement.ssl.fail_if_no_peer_cert = true\n' >>"$dir/rabbitmq.conf"
    fi
  fi

  # Our own epmd, in the foreground of its own session, so it is stopped by its PID.
  setsid epmd -port "$epmd_port" -address 127.0.0.1 </dev/null >"$dir/log/epmd.log" 2>&1 &
  local epmd_pid=$!

  (
    export HOME="$dir/home"
    export ERL_EPMD_PORT=$epmd_port ERL_EPMD_ADDRESS=127.0.0.1
    export RABBITMQ_NODENAME="quenlor-test-$$@localhost" RABBITMQ_USE_LONGNAME=false
    export RABBITMQ_CONF_ENV_FILE="$dir/rabbitmq-env.conf"
    export RABBITMQ_CONFIG_FILE="$dir/rabbitmq.conf"
    export RABBITMQ_ADVANCED_CONFIG_FILE="$dir/advanced.config"
    export RABBITMQ_ENABLED_PLUGINS_FILE="$dir/enabled_plugins"
    export RABBITMQ_MNESIA_BASE="$dir/mnesia" RABBITMQ_LOG_BASE="$dir/log"
    export RABBITMQ_PLUGINS_EXPAND_DIR="$dir/plugins-expand" RABBITMQ_PID_FILE="$dir/broker.pid"
    export RABBITMQ_DIST_PORT=$dist_port
    export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1} \
-kernel inet_dist_listen_min $dist_port -kernel inet_dist_listen_max $dist_port"
    cd "$dir"
    exec setsid "$rabbit_bin/rabbitmq-server" </dev/null >"$dir/log/console.log" 2>&1
  ) &
  local broker_pid=$!

  cat >"$dir/broker.env" <<EOF
AMQP_PORT=$amqp_port
MGMT_PORT=$mgmt_port
DIST_PORT=$dist_port
EPMD_PORT=$epmd_port
BROKER_PID=$broker_pid
EPMD_PID=$epmd_pid
EOF
  [ -z "$certs" ] || echo "MGMT_TLS_PORT=$mgmt_tls_port" >>"$dir/broker.env"
  [ $prometheus = 0 ] || echo "PROMETHEUS_PORT=$prometheus_port" >>"$dir/broker.env"

  local i owned broker_ports=("$amqp_port" "$mgmt_port" "$dist_port")
  [ -z "$certs" ] || broker_ports+=("$mgmt_tls_port")
  [ $prometheus = 0 ] || broker_ports+=("$prometheus_port")
  for ((i = 0; i < ready_tries; i++)); do
    if ! kill -0 "$broker_pid" 2>/dev/null; then
      echo "private-rabbitmq: the broker exited during start-up; its log:" >&2
      tail -n 30 "$dir"/log/*.log >&2 || true
      stop "$dir"
      return 1
    fi
    # Its own processes listen on all its ports (the broker's session, and epmd's), so whatever
    # answers there is this broker; then the management API takes the user.
    owned=0
    { own_listeners "$broker_pid" "${broker_ports[@]}" && own_listeners "$epmd_pid" "$epmd_port"; } || owned=$?
    if [ $owned = 2 ]; then
      echo "private-rabbitmq: a port of the broker was taken before it could listen there" >&2
      stop "$dir"
      return 1
    fi
    if [ $owned = 0 ] &&
      curl -fsS -o /dev/null -u "$user:$password" "http://127.0.0.1:$mgmt_port/api/whoami" 2>/dev/null &&
      { [ $prometheus = 0 ] || curl -fsS -o /dev/null "http://127.0.0.1:$prometheus_port/metrics/detailed?family=queue_consumer_count" 2>/dev/null; }; then
      cat "$dir/broker.env"
      return 0
    fi
    sleep 0.25
  done
  echo "private-rabbitmq: the management API did not answer in time; the broker's log:" >&2
  tail -n 30 "$dir"/log/*.log >&2 || true
  stop "$dir"
  return 1
}

stop() {
  local dir=$1
  [ -f "$dir/broker.env" ] || return 0
  local BROKER_PID="" EPMD_PID=""
  # shellcheck disable=SC1091
  . "$dir/broker.env"
  stop_group "$BROKER_PID"
  stop_group "$EPMD_PID"
}

case "${1:-}" in
  start) [ $# -ge 4 ] || usage; shift; start "$@" ;;
  stop) [ $# -eq 2 ] || usage; stop "$2" ;;
  *) usage ;;
esac
