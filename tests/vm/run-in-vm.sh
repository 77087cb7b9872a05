#!/usr/bin/env bash
# Runs one command inside a virtual machine with a real Linux kernel's sound stack, as a
# learner's desktop has it: Debian's kernel under qemu (software emulation), this
# machine's own root file system shared read-only over 9p with a tmpfs overlay on top,
# and the ALSA loopback card (card 0: ALSA's default device), virtual raw MIDI ports
# (sequencer clients, the way USB keyboards appear) and the sequencer's Midi Through
# loaded. The command runs as root in the current folder (seen through the share); its
# output is printed and its exit status is this script's.
#   usage: run-in-vm.sh command [arguments...]
# Exits 77 (a skip for ctest) when the machine has no kernel, qemu or busybox to boot.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
kernel=$(ls /boot/vmlinuz-* 2>/dev/null | sort -V | tail -1 || true)
if [ -z "$kernel" ] || ! command -v qemu-system-x86_64 >/dev/null || [ ! -x /bin/busybox ]; then
  echo "no virtual machine here: needs linux-image-amd64, qemu-system-x86 and busybox-static" \
       "(scripts/install-deps.sh installs them)"
  exit 77
fi
version=${kernel#/boot/vmlinuz-}
if [ ! -d "/lib/modules/$version" ]; then
  echo "no modules for the kernel $version in /lib/modules"
  exit 77
fi

# The initramfs depends only on the kernel and busybox: made once per machine.
cache=${PIANOCORVIDA_VM_CACHE:-/var/tmp/pianocorvida-vm}
initramfs="$cache/initramfs-$version.cpio.gz"
if [ ! -s "$initramfs" ]; then
  mkdir -p "$cache"
  "$here/make-initramfs.sh" "$version" "$initramfs.new"
  mv "$initramfs.new" "$initramfs"
fi

out=$(mktemp -d /tmp/pianocorvida-vm-XXXXXX)
trap 'rm -rf "$out"' EXIT
# A GoogleTest report asked for on this machine is written to the share and copied.
report=
case "${GTEST_OUTPUT:-}" in xml:*) report=${GTEST_OUTPUT#xml:} ;; esac
{
  [ -n "$report" ] && echo "export GTEST_OUTPUT=xml:/vmout/report.xml"
  printf '%q ' "$@"
} > "$out/command"
pwd > "$out/folder"
cp "$here/guest-init.sh" "$out/guest-init.sh"

# Software emulation: a KVM guest hangs on these machines (no hardware virtualization).
timeout "${PIANOCORVIDA_VM_TIMEOUT:-900}" qemu-system-x86_64 \
  -accel tcg,thread=multi -cpu max -m 3072 -smp 2 \
  -kernel "$kernel" -initrd "$initramfs" \
  -append "console=ttyS0 panic=-1 quiet" \
  -nographic -no-reboot -nic none \
  -virtfs local,path=/,mount_tag=hostroot,security_model=passthrough,readonly=on,multidevs=remap \
  -virtfs "local,path=$out,mount_tag=out,security_model=none" \
  > "$out/console" 2>&1 || true

if [ -f "$out/output" ]; then cat "$out/output"; fi
if [ -n "$report" ] && [ -f "$out/report.xml" ]; then cp "$out/report.xml" "$report"; fi
if [ ! -f "$out/status" ]; then
  echo "the virtual machine ended without the command's exit status; its console:"
  tail -n 60 "$out/console"
  exit 1
fi
exit "$(cat "$out/status")"
