#pragma once
// The CPU's scheduler clock: nanoseconds since boot, cheap, per CPU.
#include <ovrel/types.h>
u64 sched_clock(void);
u64 local_clock(void);
