#pragma once
// Running a function on CPUs while every other online CPU is held with
// interrupts masked: the way to change what all CPUs execute at once.
#include <ovrel/cpumask.h>

// Runs fn(data) on each CPU of cpus (all online CPUs when null) while the
// others spin; answers the first non-zero result. The caller holds the CPU
// hotplug lock.
int stop_machine_cpuslocked(int (*fn)(void *), void *data, const struct cpumask *cpus);

// Runs fn(arg) on cpu in its stopper thread, which outranks every task, and
// waits for it; answers fn's result, or -2 when the CPU is not online.
// declared ahead of its implementation
typedef int (*cpu_stop_fn_t)(void *arg);
int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg);
