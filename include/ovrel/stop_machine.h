#pragma once
// Running a function on CPUs while every other online CPU is held with
// interrupts masked: the way to change what all CPUs execute at once.
#include <ovrel/cpumask.h>

// Runs fn(data) on each CPU of cpus (all online CPUs when null) while the
// others spin; answers the first non-zero result. The caller holds the CPU
// hotplug lock.
int stop_machine_cpuslocked(int (*fn)(void *), void *data, const struct cpumask *cpus);
