#!/bin/sh
# In-kernel allocation figures under -icount shift=0 (one guest nanosecond is
# one instruction), at EL1 and EL2: order-0 pages and kmalloc(64). Figures,
# not a test.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
IMAGE=${1:-$ROOT/build/ktest/vmovrel}
for el in 1 2; do
    machine=virt
    [ $el = 2 ] && machine=virt,virtualization=on
    echo "EL$el:"
    timeout 300 qemu-system-aarch64 -M $machine -cpu max -m 1G -nographic -no-reboot \
        -nic none -icount shift=0,sleep=off -kernel "$IMAGE" \
        -append "earlycon panic=-1 nokaslr ktest=bench_alloc" 2>&1 |
        sed -n 's/^\[[^]]*\] bench: /  /p' || true
done
