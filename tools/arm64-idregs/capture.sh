#!/bin/sh
# Capture the identification registers of QEMU's CPU models as host-test
# fixtures: tests/host/arch/arm64/kernel/fixtures/qemu-MODEL.txt.
# Usage: tools/arm64-idregs/capture.sh [MODEL...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=$root/tests/host/arch/arm64/kernel/fixtures
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
clang --target=aarch64-none-elf -c -o "$tmp/idregs.o" "$here/idregs.S"
ld.lld -Ttext=0x40080000 -e _start -o "$tmp/idregs.elf" "$tmp/idregs.o"
mkdir -p "$out"
[ $# -gt 0 ] || set -- max cortex-a57 cortex-a72 cortex-a76 neoverse-n1
for model in "$@"; do
    timeout 30 qemu-system-aarch64 -M virt -cpu "$model" -nographic -monitor none \
        -semihosting -kernel "$tmp/idregs.elf" | tr -d '\r' > "$tmp/$model.txt"
    grep -q '^CCSIDR_L3=' "$tmp/$model.txt" || { echo "capture failed for $model" >&2; exit 1; }
    { echo "# qemu-system-aarch64 -M virt -cpu $model ($(qemu-system-aarch64 --version | head -1))"
      cat "$tmp/$model.txt"; } > "$out/qemu-$model.txt"
    echo "wrote $out/qemu-$model.txt"
done
