#!/usr/bin/env bash
# Installs the Debian packages a target needs, when missing. Idempotent and quiet when nothing is
# missing. Run as root on Debian 12.
#
#   scripts/install-deps.sh [run]   building and running the service (make run, make package)
#   scripts/install-deps.sh image   that, plus what building the container image needs (make image)
#   scripts/install-deps.sh test    all that, plus what the tests, the demo, the package checks and the
#                                   benchmarks need (make test, make demo, make bench)
set -euo pipefail

run_packages=(
  g++ cmake ninja-build make pkg-config
  libboost1.81-dev libcurl4-openssl-dev libidn2-dev zlib1g-dev libssl-dev libyaml-cpp-dev libcrypt-dev
  ca-certificates
)
# dpkg-dev and file: the package's Depends come from dpkg-shlibdeps, which CPack finds through file.
package_packages=(dpkg-dev file)
# tini: process 1 in the image, so SIGTERM ends the service.
image_packages=(podman runc tini)
test_packages=(
  clang clang-format libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev libsimdjson-dev
  openssl python3 python3-bcrypt python3-yaml python3-prometheus-client util-linux iproute2 procps curl
  rabbitmq-server amqp-tools prometheus nginx-light wrk
  lintian groff-base man-db systemd
  systemd-container
  valgrind strace linux-perf
)

case "${1:-run}" in
  run) packages=("${run_packages[@]}" "${package_packages[@]}") ;;
  image) packages=("${run_packages[@]}" "${package_packages[@]}" "${image_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${package_packages[@]}" "${image_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: $0 [run|image|test]" >&2
    exit 2
    ;;
esac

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
