#pragma once
// The CPU's scheduler clock: nanoseconds since boot, cheap, per CPU.
#include <ovrel/types.h>
u64 sched_clock(void);
u64 local_clock(void);
// 0 until sched_clock_init; then sched_clock() whatever the CPU.
u64 sched_clock_cpu(int cpu);
u64 running_clock(void);
void sched_clock_init(void);
