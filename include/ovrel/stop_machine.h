#pragma once
// Stopping CPUs: every CPU has a stopper ("migration/%u"), the highest
// priority thread, which runs queued stop works with preemption disabled.
// On top of it, a function runs on one CPU preempting everything there, on
// one of two CPUs while the other spins, or on some CPUs while every other
// online CPU spins with interrupts masked (kernel/stop_machine.cpp).
#include <ovrel/cpumask.h>
#include <ovrel/list.h>

struct task_struct;
typedef int (*cpu_stop_fn_t)(void *arg);

struct cpu_stop_done;
// A queued request.
struct cpu_stop_work {
    list_head list;
    cpu_stop_fn_t fn;
    unsigned long caller; // the requester's return address, for reports
    void *arg;
    cpu_stop_done *done;
};

[[nodiscard]] int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg);
// The buffer must stay untouched until fn has run; false: the stopper is off.
bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, cpu_stop_work *work_buf);
[[nodiscard]] int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg);

// Runs fn(data) on each CPU of cpus (the first online CPU when null) while
// every other online CPU spins with interrupts masked; answers the first
// non-zero result. The _cpuslocked form is for callers holding the CPU
// hotplug lock.
int stop_machine(cpu_stop_fn_t fn, void *data, const cpumask *cpus);
int stop_machine_cpuslocked(cpu_stop_fn_t fn, void *data, const cpumask *cpus);
int stop_core_cpuslocked(unsigned int cpu, cpu_stop_fn_t fn, void *data);
// For a CPU being brought up, not yet active, that cannot sleep.
int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const cpumask *cpus);

// Hot-plug: a CPU's stopper takes works only while the CPU is up.
void stop_machine_park(int cpu);
void stop_machine_unpark(int cpu);
void stop_machine_yield(const cpumask *cpumask);
void print_stop_info(const char *log_lvl, task_struct *task);
