#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks need, when missing.
# Idempotent and quiet when nothing is missing. Run as root on Debian 12.
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config clang clang-format libclang-rt-14-dev
  libboost1.81-dev libcurl4-openssl-dev libgtest-dev libgmock-dev libbenchmark-dev libsimdjson-dev
  rabbitmq-server amqp-tools prometheus nginx-light wrk util-linux procps curl python3 ca-certificates libidn2-dev zlib1g-dev libssl-dev openssl
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root" >&2
  exit 1
fi

# Installing a server package must not start the machine's own copy of it: the tests start private
# instances on loopback. A policy-rc.d that we put in place is removed again afterwards.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod +x "$policy"
  own_policy=1
fi
trap '[ $own_policy = 1 ] && rm -f "$policy"' EXIT

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
