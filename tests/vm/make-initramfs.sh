#!/usr/bin/env bash
# Makes the virtual machine's initramfs for kernel version $1 in $2: busybox and the
# modules that mount this machine's root over 9p with an overlay, loaded in dependency
# order by its /init.
set -euo pipefail
version=$1
target=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work"/{bin,dev,proc,sys,lower,upper,newroot,modules}
cp /bin/busybox "$work/bin/busybox"
: > "$work/modules/order"
for module in virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci \
              netfs fscache 9pnet 9pnet_virtio 9p overlay; do
  path=$(modinfo -k "$version" -n "$module" 2>/dev/null || true)
  # Built into the kernel, or not in this version: nothing to load.
  case "$path" in /*) ;; *) continue ;; esac
  case "$path" in
    *.ko.xz) xz -dc "$path" > "$work/modules/$module.ko" ;;
    *.ko.zst) zstd -qdc "$path" > "$work/modules/$module.ko" ;;
    *) cp "$path" "$work/modules/$module.ko" ;;
  esac
  echo "$module" >> "$work/modules/order"
done
cp "$here/initramfs-init.sh" "$work/init"
chmod +x "$work/init"
(cd "$work" && find . | cpio -o -H newc --quiet | gzip -1) > "$target"
