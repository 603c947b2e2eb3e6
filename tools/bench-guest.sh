#!/bin/sh
# In-kernel allocation figures under -icount shift=0 (one guest nanosecond is
# one instruction), at EL1 and EL2: order-0 pages and kmalloc(64). Figures,
# not a test.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
IMAGE=${1:-$ROOT/build/ktest/vmovrel}
# the figures to take: bench_alloc (default), bench_irq, bench_smp,
# bench_syscall, bench_futex (a wake of a futex without waiters), bench_signal, bench_fault (page faults of user address
# spaces), bench_files (open, cached read, stat, create+unlink) or bench_exec
# (exec to the first instruction), extra
# -M options and the number of CPUs
BENCH=${BENCH:-bench_alloc}
MACHINE_OPTS=${MACHINE_OPTS:-}
SMP=${SMP:-1}
for el in 1 2; do
    machine=virt$MACHINE_OPTS
    [ $el = 2 ] && machine=virt,virtualization=on$MACHINE_OPTS
    echo "EL$el:"
    timeout 300 qemu-system-aarch64 -M $machine -cpu max -m 1G -smp $SMP -nographic -no-reboot \
        -nic none -icount shift=0,sleep=off -kernel "$IMAGE" \
        -append "earlycon panic=-1 nokaslr ktest=$BENCH" 2>&1 |
        sed -n 's/^\[[^]]*\] bench: /  /p' || true
done
