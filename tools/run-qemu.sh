#!/bin/sh
# Builds the kernel and boots it in QEMU with the default initial RAM file
# system (busybox) on the serial console. Extra arguments go to the kernel's
# command line. Leave QEMU with Ctrl-A X.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD="$ROOT/build"
"$ROOT/tools/setup.sh" >/dev/null
cmake -G Ninja -S "$ROOT" -B "$BUILD" >/dev/null
ninja -C "$BUILD" vmovrel
"$ROOT/tools/mkinitramfs.sh" "$BUILD/initramfs.cpio"
# QEMU's loader does not tell the kernel where the archive is in a way the
# kernel reads: place it ourselves and say so on the command line.
ADDR=0x50000000
SIZE=$(stat -c %s "$BUILD/initramfs.cpio")
exec qemu-system-aarch64 -M virt -cpu max -m 1G -smp 2 -nographic -nic none \
    -kernel "$BUILD/vmovrel" \
    -device loader,file="$BUILD/initramfs.cpio",addr=$ADDR,force-raw=on \
    -append "earlycon initrd=$ADDR,$SIZE $*"
