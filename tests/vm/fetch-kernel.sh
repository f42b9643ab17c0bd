#!/bin/bash
# Prints the path of a Debian cloud kernel image, fetched into CACHE_DIR on
# first use: the newest linux-image-6.1.0-*-cloud-amd64 that apt knows, taken
# with `apt-get download` and unpacked with dpkg-deb (never installed).
# Without a package list it falls back to the newest kernel already cached.
set -euo pipefail

cache=${1:?usage: fetch-kernel.sh CACHE_DIR}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

newest_cached() {
  local k
  # Debian's kernel file names hold no blank; ls prints nothing when none is there.
  # shellcheck disable=SC2012
  k=$(ls -1 "$cache"/*/boot/vmlinuz-* 2>/dev/null | sort -V | tail -n 1 || true)
  [[ -n $k ]] && echo "$k"
}

pkg=$(apt-cache search --names-only '^linux-image-6\.1\.0-[0-9]+-cloud-amd64$' 2>/dev/null |
  awk '{print $1}' | sort -V | tail -n 1 || true)

if [[ -z $pkg ]]; then
  if newest_cached; then exit 0; fi
  echo "fetch-kernel: apt-cache lists no linux-image-6.1.0-*-cloud-amd64 (run apt-get update)" >&2
  exit 1
fi

dir=$cache/$pkg
# As in newest_cached.
# shellcheck disable=SC2012
image=$(ls -1 "$dir"/boot/vmlinuz-* 2>/dev/null | head -n 1 || true)
if [[ -n $image ]]; then
  echo "$image"
  exit 0
fi

work=$(mktemp -d "$cache/.fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
if ! (cd "$work" && apt-get download "$pkg") >"$work/log" 2>&1; then
  cat "$work/log" >&2
  if newest_cached; then exit 0; fi
  echo "fetch-kernel: apt-get download $pkg failed" >&2
  exit 1
fi
mkdir -p "$work/x"
dpkg-deb -x "$work"/*.deb "$work/x"
mv "$work"/*.deb "$cache/"
# Only the image is needed: the guest loads no modules.
rm -rf "$dir"
mkdir -p "$dir"
mv "$work/x/boot" "$dir/boot"
# As in newest_cached.
# shellcheck disable=SC2012
image=$(ls -1 "$dir"/boot/vmlinuz-* 2>/dev/null | head -n 1 || true)
if [[ -z $image ]]; then
  echo "fetch-kernel: $pkg holds no /boot/vmlinuz-*" >&2
  exit 1
fi
echo "$image"
