#!/usr/bin/env bash
# Checks the Debian package as an operator gets it: lintian; its control data; the files it ships,
# unpacked into a scratch root; the unit (systemd-analyze verify); the maintainer scripts; the
# unpacked binary (usage listing against the manual page, the
# password file, the welcome page on a loopback port); and the alert rules it ships (promtool check
# rules, and their unit tests from packaging/prometheus). Nothing is installed on the machine.
#
#   scripts/check-package.sh build/package/quenlor-exporter_1.0_amd64.deb
set -euo pipefail

deb=${1:?usage: $0 path/to/quenlor-exporter_VERSION_ARCH.deb}
[ $# -eq 1 ] || { echo "check-package: expected one package, got: $*" >&2; exit 2; }
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/quenlor-package.XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "check-package: $*" >&2
  exit 1
}

# lintian runs as root in CI; its note about that is not a finding.
lintian --fail-on error,warning \
  --tag-display-limit 0 "$deb" 2> >(grep -v '^running with root privileges' >&2) ||
  fail "lintian reported errors or warnings on $deb"

depends=$(dpkg-deb -f "$deb" Depends)
case "$depends" in
  *libcurl4*) ;;
  *) fail "Depends does not name libcurl4: $depends" ;;
esac
if grep -Eq -- '-dev\b|libasan|libtsan|libubsan|libgtest|libbenchmark' <<<"$depends"; then
  fail "Depends names a build-time library: $depends"
fi
[ "$(dpkg-deb -I "$deb" conffiles)" = /etc/default/quenlor-exporter ] || fail "conffiles is not /etc/default/quenlor-exporter"

root=$work/root
dpkg-deb -x "$deb" "$root"
for path in usr/bin/quenlor-exporter lib/systemd/system/quenlor-exporter.service etc/default/quenlor-exporter \
  usr/share/man/man1/quenlor-exporter.1.gz usr/share/doc/quenlor-exporter/copyright \
  usr/share/doc/quenlor-exporter/changelog.gz \
  usr/share/quenlor-exporter/prometheus/quenlor-exporter.rules.yml \
  usr/share/quenlor-exporter/grafana/quenlor-exporter.json; do
  [ -f "$root/$path" ] || fail "the package lacks /$path"
done
exe=$root/usr/bin/quenlor-exporter
unit=$root/lib/systemd/system/quenlor-exporter.service

# The unit runs the installed binary with the password as a credential, never on its command line.
grep -qx 'ExecStart=/usr/bin/quenlor-exporter .*-password-file=${CREDENTIALS_DIRECTORY}/broker-password.*' \
  <(sed -e ':a' -e '/\\$/{N;s/\\\n *//;ba' -e '}' "$unit") || fail "ExecStart does not read the password credential"
grep -Eq -- '(^|[[:space:]])-{1,2}password([[:space:]=]|$)' "$unit" && fail "the unit passes a password on the command line"

# systemd reads the unit without complaint (unknown keys, bad values, a missing binary); the scratch
# root has no boot targets, which is all it may say.
verdict=$(systemd-analyze verify --man=no --root="$root" /lib/systemd/system/quenlor-exporter.service 2>&1 |
  grep -v 'Unit sysinit.target not found' || true)
[ -z "$verdict" ] || fail "systemd-analyze verify: $verdict"

# Every option in the usage listing is in the manual page.
usage=$("$exe" -h 2>&1) || fail "-h exited with $?"
options=$(sed -n 's/^  -\([^ ]*\).*/\1/p' <<<"$usage")
[ -n "$options" ] || fail "no option in the usage listing: $usage"
manual=$(zcat "$root/usr/share/man/man1/quenlor-exporter.1.gz")
for option in $options; do
  grep -qF -- "\\-${option//-/\\-}" <<<"$manual" || fail "the manual page does not document -$option"
done

# A password file that cannot be read is a broken configuration at start: status 2, which the unit
# does not restart on.
status=0
"$exe" -password-file "$work/no-such-file" -listen-port 127.0.0.1:0 >/dev/null 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "a missing password file exited with $status, not 2"

# The welcome page, with the password read from a file as the unit passes it.
printf 'secret\n' >"$work/broker-password"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$exe" -listen-port "127.0.0.1:$port" -password-file "$work/broker-password" >"$work/out" 2>&1 &
pid=$!
expected=$'Welcome to Quenlor RabbitMQ exporter version:  1.0\nThe metrics are available here: /metrics '
body=
for ((i = 0; i < 50; i++)); do
  kill -0 "$pid" 2>/dev/null || fail "the unpacked binary exited: $(cat "$work/out")"
  body=$(curl -fsS --max-time 2 "http://127.0.0.1:$port/" 2>/dev/null) && break
  sleep 0.1
done
[ "$body" = "$expected" ] || fail "the welcome page answered: $body"
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=

# The maintainer scripts through install, upgrade, remove and purge on a machine without a running
# systemd, in a private mount namespace: /etc, /var/lib and systemd's unit folder are overlays whose
# changes land in the scratch folder, and /run is an empty folder, so nothing of the machine changes
# and no service is started.
if [ "$(id -u)" -eq 0 ]; then
  control=$work/control
  dpkg-deb -e "$deb" "$control"
  mkdir -p "$work"/{etc,var,units}/{upper,work} "$work/run"
  mkdir -p "$work/units/upper/system"
  cp "$unit" "$work/units/upper/system/"
  timeout 60 unshare --mount --propagation private /bin/sh -s "$work" "$control" <<'EOF_NS' || fail "the maintainer scripts: see above"
set -eu
work=$1 control=$2
overlay() { mount -t overlay overlay -o "lowerdir=$2,upperdir=$work/$1/upper,workdir=$work/$1/work" "$2"; }
overlay etc /etc
overlay var /var/lib
overlay units "$(readlink -f /lib/systemd)"
mount --bind "$work/run" /run
export DPKG_MAINTSCRIPT_PACKAGE=quenlor-exporter
step() { DPKG_MAINTSCRIPT_NAME=$1 "$control/$1" "$2" ${3:+"$3"} >"$work/step.log" 2>&1 || { cat "$work/step.log" >&2; exit 1; }; }
expect() { eval "$1" || { echo "maintainer scripts, after $2: not true: $1" >&2; exit 1; }; }
wants=/etc/systemd/system/multi-user.target.wants/quenlor-exporter.service
password=/etc/quenlor-exporter/broker-password

folder=/etc/quenlor-exporter

step postinst configure
expect '[ -L $wants ]' install
expect '[ "$(stat -c %a:%U $password)" = 600:root ] && [ "$(cat $password)" = trumel ]' install
expect 'getent group quenlor-exporter >/dev/null && [ "$(stat -c %a:%U:%G $folder)" = 750:root:quenlor-exporter ]' install
echo kept >$password
# The folder as an earlier install left it is mended on upgrade.
chmod 0700 $folder && chgrp root $folder
step postinst configure 1.0
expect '[ "$(cat $password)" = kept ] && [ "$(stat -c %a:%U $password)" = 600:root ]' upgrade
expect '[ "$(stat -c %a:%U:%G $folder)" = 750:root:quenlor-exporter ]' upgrade
step prerm remove
step postrm remove
expect '[ -f $password ] && [ "$(readlink /etc/systemd/system/quenlor-exporter.service)" = /dev/null ]' remove
step postrm purge
expect '[ ! -e $folder ] && [ ! -e $wants ] && [ ! -e /etc/systemd/system/quenlor-exporter.service ]' purge
expect '! getent group quenlor-exporter >/dev/null && [ ! -e /var/lib/quenlor-exporter ]' purge
# A group the operator made before the package stays after purge.
groupadd --system quenlor-exporter
step postinst configure
step postrm purge
expect 'getent group quenlor-exporter >/dev/null' "purge of a group the package did not make"
EOF_NS
else
  echo "check-package: not root, the maintainer scripts are not run" >&2
fi

rules=$root/usr/share/quenlor-exporter/prometheus
promtool check rules "$rules/quenlor-exporter.rules.yml" >/dev/null || fail "promtool check rules failed"
cp "$repo/packaging/prometheus/quenlor-exporter.rules.test.yml" "$rules/"
promtool test rules "$rules/quenlor-exporter.rules.test.yml" >"$work/rules-test.txt" 2>&1 ||
  fail "the alert rule tests failed: $(cat "$work/rules-test.txt")"
python3 -m json.tool "$root/usr/share/quenlor-exporter/grafana/quenlor-exporter.json" >/dev/null ||
  fail "the dashboard is not JSON"

echo "check-package: $(basename "$deb") passed"
