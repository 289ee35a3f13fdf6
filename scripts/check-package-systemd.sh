#!/usr/bin/env bash
# The package under a real systemd. systemd-nspawn boots a throw-away system over an overlay of
# this machine's own root (its changes land in a scratch tmpfs), on the check's own network and with
# the servers the machine has enabled masked inside. Against a private RabbitMQ on loopback: install,
# the unit active under its transient user with the package's group, a failed scrape's line in the
# journal, a scrape over https with basic authentication with the web configuration and TLS files
# in /etc/quenlor-exporter/, a restart after a crash, a clean stop and purge.
#
#   scripts/check-package-systemd.sh build/package/quenlor-exporter_1.0_amd64.deb
#
# Everything runs in a private mount namespace whose /run is a scratch folder, so the machine's own
# /run and its system logger are never touched, and in a network namespace of its own with only
# loopback, so no other test run can take or reach its ports; every process started is stopped by
# its PID and every mount undone, on any outcome.
set -euo pipefail

deb=${1:?usage: $0 path/to/quenlor-exporter_VERSION_ARCH.deb}
repo=$(cd "$(dirname "$0")/.." && pwd)

fail() {
  echo "check-package-systemd: $*" >&2
  exit 1
}

# A check that cannot run is a failure, unless the caller allows skipping (make's ALLOW_SKIP=1).
if [ "$(id -u)" -ne 0 ]; then
  [ -n "${ALLOW_SKIP:-}" ] || fail "booting a system container needs root (ALLOW_SKIP=1 skips this check)"
  echo "check-package-systemd: skipped: booting a system container needs root" >&2
  exit 0
fi
command -v systemd-nspawn >/dev/null || fail "systemd-nspawn is not installed (scripts/install-deps.sh test)"
if [ -z "${QUENLOR_PRIVATE_MOUNTS:-}" ]; then
  exec env QUENLOR_PRIVATE_MOUNTS=1 unshare --mount --net --propagation private "$0" "$(readlink -f "$deb")"
fi
ip link set lo up

work=$(mktemp -d /tmp/quenlor-systemd.XXXXXX)
# The overlay's upper layer may not lie inside its lower one (/): it gets a file system of its own.
mount -t tmpfs -o size=1g,mode=0700 quenlor-systemd "$work"
mkdir "$work"/{upper,overlay-work,root,run,broker,files}
# This network's ports, each handed out once (scripts/private_ports.py).
export QUENLOR_PRIVATE_PORTS=$work/ports
root=$work/root
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/overlay-work" "$root"
mount -t tmpfs -o mode=0755 quenlor-run /run

nspawn=
init=
broker_started=0
cleanup() {
  local status=$? i
  if [ $status -ne 0 ] && [ -n "$init" ]; then
    echo "check-package-systemd: the unit and its journal:" >&2
    nsenter -t "$init" -a systemctl status --no-pager --lines=0 quenlor-exporter.service >&2 || true
    nsenter -t "$init" -a journalctl --no-pager --quiet -n 30 -u quenlor-exporter.service >&2 || true
  fi
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
    # nspawn shuts its system down on SIGTERM; a system that does not stop in time is killed.
    kill -TERM "$nspawn" 2>/dev/null || true
    for ((i = 0; i < 300; i++)); do
      kill -0 "$nspawn" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$nspawn" 2>/dev/null || true
    wait "$nspawn" 2>/dev/null || true
  fi
  if [ $status -ne 0 ] && [ -f "$work/nspawn.log" ]; then
    echo "check-package-systemd: the container's console:" >&2
    tail -n 20 "$work/nspawn.log" >&2
  fi
  [ $broker_started = 1 ] && "$repo/scripts/private-rabbitmq.sh" stop "$work/broker" >/dev/null 2>&1
  umount -l /run 2>/dev/null || true
  umount -l "$root" 2>/dev/null || true
  umount -l "$work" 2>/dev/null || true
  rmdir "$work" 2>/dev/null || true
  exit $status
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 "$repo/scripts/private_ports.py" claim 1
}
# Polls a command, every 0.2 s, for at most $1 seconds.
wait_for() {
  local seconds=$1 what=$2 i
  shift 2
  for ((i = 0; i < seconds * 5; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  fail "timed out after $seconds s waiting for $what"
}

# The broker first: it starts while the container boots.
user=monitor
password=systemd-s3cret
"$repo/scripts/private-rabbitmq.sh" start "$work/broker" "$user" "$password" >"$work/broker.env" ||
  fail "the private broker did not start"
broker_started=1
# shellcheck disable=SC1091
. "$work/broker.env"
broker_url=http://127.0.0.1:$MGMT_PORT
queue=ecallmgr_fs_conferences_shared_systemd
curl -fsS --max-time 10 -u "$user:$password" -X PUT -H 'Content-Type: application/json' \
  -d '{"durable":false,"auto_delete":false}' "$broker_url/api/queues/%2F/$queue" >/dev/null ||
  fail "cannot declare a queue on the private broker"

# Inside, nothing the machine runs starts: every service, socket and timer it has enabled is masked.
for link in /etc/systemd/system/*.wants/*; do
  name=${link##*/}
  case "$name" in
    systemd-* | *.target) ;;
    *.service | *.socket | *.timer) ln -sfn /dev/null "$root/etc/systemd/system/$name" ;;
  esac
done

# The package's options, in place before it is installed, so the service it starts listens on
# loopback only (the container shares the check's network) and asks the private broker.
port=$(free_port)
cat >"$root/etc/default/quenlor-exporter" <<EOF
LISTEN_ADDRESS=127.0.0.1:$port
BROKER_URL=$broker_url
BROKER_USER=$user
EOF
cp "$deb" "$root/root/quenlor-exporter.deb"
# A build machine may forbid starting services from maintainer scripts; a real one does not.
rm -f "$root/usr/sbin/policy-rc.d"

systemd-nspawn --quiet --directory="$root" --register=no --keep-unit --boot --machine=quenlor-check \
  --console=passive --link-journal=no >"$work/nspawn.log" 2>&1 &
nspawn=$!

# The container's systemd is nspawn's child named systemd.
container_init() {
  local child
  for child in $(cat /proc/"$nspawn"/task/*/children 2>/dev/null); do
    if [ "$(cat /proc/"$child"/comm 2>/dev/null)" = systemd ]; then
      echo "$child"
      return 0
    fi
  done
  return 1
}
wait_for 60 "the container's systemd" container_init
init=$(container_init)
inside() { nsenter -t "$init" -a "$@"; }
booted() {
  local state
  state=$(inside systemctl is-system-running 2>/dev/null) || true
  [ "$state" = running ] || [ "$state" = degraded ]
}
wait_for 120 "the container to boot" booted

# Install: postinst starts the service under systemd.
inside env DEBIAN_FRONTEND=noninteractive dpkg --force-confold -i /root/quenlor-exporter.deb >"$work/dpkg.log" 2>&1 ||
  fail "dpkg -i: $(cat "$work/dpkg.log")"
unit=quenlor-exporter.service
wait_for 30 "the unit to be active" inside systemctl is-active --quiet "$unit"
main_pid() { inside systemctl show --property=MainPID --value "$unit"; }
pid=$(main_pid)
[ "$pid" -gt 0 ] || fail "no main PID"
uid=$(inside stat -c %u "/proc/$pid")
[ "$uid" -ne 0 ] || fail "the service runs as root"
[ "$(inside systemctl show --property=DynamicUser --value "$unit")" = yes ] || fail "the unit has no dynamic user"
gid=$(inside getent group quenlor-exporter | cut -d: -f3)
[ -n "$gid" ] || fail "the package made no group quenlor-exporter"
grep -Eq "^Groups:.*\\b$gid\\b" <(inside cat "/proc/$pid/status") || fail "the service lacks the group quenlor-exporter"
[ "$(inside stat -c %a:%U:%G /etc/quenlor-exporter)" = 750:root:quenlor-exporter ] ||
  fail "/etc/quenlor-exporter is $(inside stat -c %a:%U:%G /etc/quenlor-exporter)"

# The package's default password is not the broker's: the scrape fails, and its line reaches the
# journal through the system logger.
status=$(curl -sS --max-time 10 -o "$work/failed.txt" -w '%{http_code}' "http://127.0.0.1:$port/metrics") ||
  fail "the scrape got no answer"
[ "$status" = 502 ] || fail "the scrape with the wrong password answered $status: $(cat "$work/failed.txt")"
grep -q 'unexpected status 401' "$work/failed.txt" || fail "the failed scrape said: $(cat "$work/failed.txt")"
journal_has_failure() {
  inside journalctl --quiet --no-pager -t quenlor-exporter | grep -q 'unexpected status 401 Unauthorized'
}
wait_for 20 "the failed scrape's line in the journal" journal_has_failure

# TLS and basic authentication from /etc/quenlor-exporter/, readable by the service's group only.
files=$work/files
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$files/tls.key" -out "$files/tls.crt" >/dev/null 2>&1 || fail "openssl could not make a certificate"
scrape_password=prometheus-pw
hash=$(/usr/bin/python3 -c 'import bcrypt, sys; print(bcrypt.hashpw(sys.argv[1].encode(), bcrypt.gensalt(10)).decode())' \
  "$scrape_password")
printf 'tls_server_config:\n  cert_file: tls.crt\n  key_file: tls.key\nbasic_auth_users:\n  prometheus: %s\n' \
  "$hash" >"$files/web.yml"
etc=$root/etc/quenlor-exporter
for name in web.yml tls.crt tls.key; do
  install -m 0640 -o root -g "$gid" "$files/$name" "$etc/$name"
done
printf '%s\n' "$password" >"$etc/broker-password"
echo 'EXTRA_OPTIONS=-web.config.file=/etc/quenlor-exporter/web.yml' >>"$root/etc/default/quenlor-exporter"
# Other users cannot read them.
if inside setpriv --reuid=nobody --regid=nogroup --clear-groups cat /etc/quenlor-exporter/web.yml >/dev/null 2>&1; then
  fail "another user can read /etc/quenlor-exporter/web.yml"
fi
inside systemctl restart "$unit"
wait_for 30 "the unit to be active again" inside systemctl is-active --quiet "$unit"

https=(curl -sS --max-time 10 --cacert "$files/tls.crt")
served() { "${https[@]}" -o /dev/null "https://127.0.0.1:$port/"; }
wait_for 20 "the service to listen with TLS" served
status=$("${https[@]}" -o /dev/null -w '%{http_code}' "https://127.0.0.1:$port/metrics")
[ "$status" = 401 ] || fail "a scrape without credentials answered $status"
# A queue declared a moment ago has no consumer count, and so no line, until the broker's
# statistics reach it (every 500 ms on the private broker): scraped until it has one.
counted() {
  status=$("${https[@]}" -u "prometheus:$scrape_password" -o "$work/metrics.txt" -w '%{http_code}' \
    "https://127.0.0.1:$port/metrics")
  [ "$status" = 200 ] || fail "the https scrape answered $status: $(cat "$work/metrics.txt")"
  grep -Eqx "ecallmgr_fs_conferences_shared\\{conference_name=\"$queue\", node_name=\"[^\"]+\"\\} 0" "$work/metrics.txt"
}
counted_within() {
  local i
  for ((i = 0; i < 40; i++)); do
    counted && return 0
    sleep 0.25
  done
  return 1
}
counted_within || fail "the scrape lacks the broker's queue: $(cat "$work/metrics.txt")"

# A crash: systemd starts the service again.
pid=$(main_pid)
inside kill -SEGV "$pid"
restarted() {
  local now
  now=$(main_pid)
  [ "$now" -gt 0 ] && [ "$now" != "$pid" ] && inside systemctl is-active --quiet "$unit"
}
wait_for 30 "a restart after the crash" restarted
[ "$(inside systemctl show --property=NRestarts --value "$unit")" = 1 ] || fail "NRestarts is not 1 after the crash"
wait_for 20 "the restarted service to answer" served

# A clean stop, then purge.
inside systemctl stop "$unit"
[ "$(inside systemctl show --property=ActiveState --value "$unit")" = inactive ] || fail "the unit did not stop cleanly"
[ "$(inside systemctl show --property=Result --value "$unit")" = success ] || fail "the stop was not a success"
inside dpkg --purge quenlor-exporter >"$work/dpkg.log" 2>&1 || fail "dpkg --purge: $(cat "$work/dpkg.log")"
inside test ! -e /etc/quenlor-exporter/broker-password || fail "purge left the broker password"
inside getent group quenlor-exporter >/dev/null && fail "purge left the group quenlor-exporter"
[ ! -e "$root/usr/bin/quenlor-exporter" ] || fail "purge left the binary"
inside systemctl cat "$unit" >/dev/null 2>&1 && fail "purge left the unit"

echo "check-package-systemd: $(basename "$deb") passed under systemd"
