#!/bin/sh
# Prints the number of guest instructions from the kernel's entry to its
# panic at the end of start-up. With -icount shift=0 one instruction is one
# nanosecond of guest time, so the log's own time stamps read as instruction
# counts (the counter starts with the kernel). A figure, not a test.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
IMAGE=${1:-$ROOT/build/vmovrel}
for el in 1 2; do
    machine=virt
    [ $el = 2 ] && machine=virt,virtualization=on
    log=$(timeout 120 qemu-system-aarch64 -M $machine -cpu max -m 1G -nographic -no-reboot \
        -nic none -icount shift=0,sleep=off -kernel "$IMAGE" \
        -append "earlycon panic=-1 nokaslr" 2>&1 || true)
    stamp=$(printf '%s\n' "$log" | grep "Kernel panic - not syncing" | head -1 |
        sed -n 's/^\[ *\([0-9]*\)\.\([0-9]*\)\].*/\1\2/p')
    if [ -z "$stamp" ]; then
        echo "EL$el: no panic line found"
        continue
    fi
    # seconds.micro -> nanoseconds -> instructions
    insns=$(echo "$stamp" | sed 's/^0*//')
    echo "EL$el: $((insns * 1000)) guest instructions from entry to the panic (~$((insns / 1000)) ms of guest time at 1 ns each)"
done
