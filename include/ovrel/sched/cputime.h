#pragma once
// CPU time accounting: per-CPU usage counters by category, and a task's
// user/system split adjusted to its precise run time.
#include <ovrel/types.h>
#include <ovrel/spinlock.h>

// The tick length charged by tick accounting.
#define TICK_NSEC_ACCT 4000000ULL

// Indices of the per-CPU usage counters.
enum cpu_usage_stat {
    CPUTIME_USER = 0,
    CPUTIME_NICE = 1,
    CPUTIME_SYSTEM = 2,
    CPUTIME_SOFTIRQ = 3,
    CPUTIME_IRQ = 4,
    CPUTIME_IDLE = 5,
    CPUTIME_IOWAIT = 6,
    CPUTIME_STEAL = 7,
    CPUTIME_GUEST = 8,
    CPUTIME_GUEST_NICE = 9,
    NR_STATS = 10,
};

// One CPU's usage counters (ns).
struct kernel_cpustat {
    u64 cpustat[NR_STATS];
};
static_assert(sizeof(kernel_cpustat) == 80);

// The last adjusted user/system pair of a task or process, kept so that
// adjusted values never go backwards.
struct prev_cputime {
    u64 utime;
    u64 stime;
    spinlock lock;
};

// Sampled times handed to cputime_adjust, in this order.
struct task_cputime {
    u64 stime;
    u64 utime;
    unsigned long long sum_exec_runtime;
};
static_assert(__builtin_offsetof(task_cputime, sum_exec_runtime) == 16);

static inline void prev_cputime_init(prev_cputime *prev)
{
    prev->utime = prev->stime = 0;
    spin_lock_init(&prev->lock);
}

struct task_struct;

// Scales the sampled split to the precise run time; monotonic per prev.
void cputime_adjust(const task_cputime *curr, prev_cputime *prev, u64 *ut, u64 *st);
void task_cputime_adjusted(task_struct *p, u64 *ut, u64 *st);
// The task's sampled times (and guest time); answers whether time not yet
// charged was added (never without precise accounting).
bool task_cputime(task_struct *p, u64 *utime, u64 *stime);
u64 task_gtime(task_struct *p);

// Tick accounting.
void account_process_tick(task_struct *p, int user_tick);
void account_user_time(task_struct *p, u64 cputime);
void account_system_time(task_struct *p, int hardirq_offset, u64 cputime);
void account_system_index_time(task_struct *p, u64 cputime, enum cpu_usage_stat index);
void account_guest_time(task_struct *p, u64 cputime);
void account_idle_time(u64 cputime);
void account_steal_time(u64 cputime);
void account_idle_ticks(unsigned long ticks);

#ifndef VMOVREL_HOST
#include <ovrel/percpu.h>
DECLARE_PER_CPU(kernel_cpustat, kernel_cpustats);
#define kcpustat_cpu(cpu) per_cpu(kernel_cpustats, cpu)
#define kcpustat_this_cpu this_cpu_ptr(&kernel_cpustats)
#endif

// One counter, or all ten, of a CPU.
u64 kcpustat_field(kernel_cpustat *kcpustat, enum cpu_usage_stat usage, int cpu);
void kcpustat_cpu_fetch(kernel_cpustat *dst, int cpu);
