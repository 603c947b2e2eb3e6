#pragma once
// The pid allocator's number policy, apart so that it can be checked alone.

// The lowest number a cyclic allocation may hand out once the namespace's
// cursor stands at `cursor`: 1 until the numbers have passed the reserved
// range once, then RESERVED_PIDS.
int pid_alloc_min(unsigned int cursor);
// The boot-time pid_max and pid_max_min for a machine with `cpus` possible
// CPUs (both are raised for large machines, pid_max within pid_max_max).
void pid_limits_for_cpus(unsigned int cpus, int *limit, int *floor);
