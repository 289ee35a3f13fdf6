#!/usr/bin/env bash
# Builds the service's OCI image from this machine's Debian packages, with no base image: the
# stripped binary, exactly the shared libraries it links (and their loader), the CA certificates
# and tini, on an empty base (packaging/image/Containerfile). Writes the image into podman's
# storage as localhost/quenlor-exporter:VERSION and saves it as an OCI archive.
#
#   scripts/build-image.sh [--private-storage] BINARY ARCHIVE
#
# With --private-storage podman works in a temporary storage, removed at the end, and the archive
# is the only thing left. IMAGE_SOURCE: the source label (default: the origin remote's URL, else
# the checkout's folder).
set -euo pipefail

private=0
if [ "${1:-}" = --private-storage ]; then
  private=1
  shift
fi
binary=${1:?usage: $0 [--private-storage] BINARY ARCHIVE}
archive=${2:?usage: $0 [--private-storage] BINARY ARCHIVE}
repo=$(cd "$(dirname "$0")/.." && pwd)
# A private build leaves nothing of podman's or runc's state or caches on the machine either: they
# go to /run and /var/lib/containers whatever storage podman is given.
if [ $private = 1 ] && [ -z "${QUENLOR_PRIVATE_MOUNTS:-}" ]; then
  scratch='mount -t tmpfs -o mode=0755 quenlor-run /run && mkdir -p /var/lib/containers &&
    mount -t tmpfs -o mode=0700 quenlor-containers /var/lib/containers && exec "$@"'
  exec env QUENLOR_PRIVATE_MOUNTS=1 unshare --mount --propagation private /bin/sh -c "$scratch" build-image \
    "$0" --private-storage "$@"
fi

fail() {
  echo "build-image: $*" >&2
  exit 1
}
command -v podman >/dev/null || fail "podman is not installed (scripts/install-deps.sh image)"
[ -x /usr/bin/tini-static ] || fail "tini is not installed (scripts/install-deps.sh image)"

version=$(sed -n 's/^project(quenlor_exporter VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
revision=$(git -C "$repo" rev-parse HEAD 2>/dev/null || echo unknown)
source=${IMAGE_SOURCE:-$(git -C "$repo" remote get-url origin 2>/dev/null || echo "file://$repo")}
tag=localhost/quenlor-exporter:$version

context=$(mktemp -d /tmp/quenlor-image.XXXXXX)
podman_options=()
cleanup() {
  if [ $private = 1 ]; then
    podman "${podman_options[@]}" rmi --all --force >/dev/null 2>&1 || true
  fi
  rm -rf "$context"
}
trap cleanup EXIT
if [ $private = 1 ]; then
  podman_options=(--root "$context/storage" --runroot "$context/run")
fi
root=$context/rootfs
# run/secrets and tmp are mount points: a read-only root cannot have them made at start.
mkdir -p "$root/usr/bin" "$root/etc/ssl/certs" "$root/run/secrets" "$root/tmp"
chmod 1777 "$root/tmp"
# The password's mount point, where -password-file finds the secret: the runtime binds a file only
# onto a file that exists, and a read-only root cannot get one at start.
install -m 0444 /dev/null "$root/run/secrets/broker-password"

install -m 0755 "$binary" "$root/usr/bin/quenlor-exporter"
strip --strip-unneeded "$root/usr/bin/quenlor-exporter"
install -m 0755 /usr/bin/tini-static "$root/usr/bin/tini"

# Every library the loader resolves for the binary, at the path it resolved it to: with no cache
# in the image the loader searches those system folders itself. Nothing is loaded later by name.
libraries=$(ldd "$root/usr/bin/quenlor-exporter" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }')
[ -n "$libraries" ] || fail "ldd found no shared libraries in $binary"
for library in $libraries; do
  mkdir -p "$root$(dirname "$library")"
  cp -L "$library" "$root$library"
done

cp -L /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/"
printf 'root:x:0:0:root:/root:/usr/sbin/nologin\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n' \
  >"$root/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
# Host names from the runtime's /etc/hosts first, then DNS (both built into the C library).
printf 'hosts: files dns\n' >"$root/etc/nsswitch.conf"
cp "$repo/packaging/image/Containerfile" "$context/"

podman "${podman_options[@]}" build --quiet --layers=false --timestamp 0 --tag "$tag" \
  --build-arg VERSION="$version" --build-arg SOURCE="$source" --build-arg REVISION="$revision" \
  --file "$context/Containerfile" "$context" >/dev/null
mkdir -p "$(dirname "$archive")"
rm -f "$archive"
podman "${podman_options[@]}" save --quiet --format oci-archive --output "$archive" "$tag"
echo "build-image: $tag, $(du -sk "$root" | cut -f1) KiB unpacked, saved to $archive" >&2
