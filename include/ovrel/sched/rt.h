#pragma once
// Real-time scheduling: which tasks are real-time, and the global
// bandwidth limit that keeps them from taking every CPU completely.
#include <ovrel/sched.h>
#include <ovrel/hrtimer.h>
#include <ovrel/spinlock.h>

static inline bool rt_task(const task_struct *p) { return p->prio < MAX_RT_PRIO; }
static inline bool dl_task(const task_struct *p) { return p->prio < MAX_DL_PRIO; }
// A real-time or deadline task: runs with no timer slack.
static inline bool task_is_realtime(const task_struct *p)
{
    return p->policy == SCHED_FIFO || p->policy == SCHED_RR || p->policy == SCHED_DEADLINE;
}

// The SCHED_RR slice: 100 ms in ticks.
#define RR_TIMESLICE (100 * HZ / 1000)

// The global real-time budget: rt_runtime ns in every rt_period ns on each
// CPU (RUNTIME_INF: no limit), replenished by a period timer.
struct rt_bandwidth {
    spinlock runtime_lock;
    u64 rt_period;
    u64 rt_runtime;
    hrtimer period_timer;
    unsigned int period_active;
};
extern rt_bandwidth def_rt_bandwidth;
void init_rt_bandwidth(rt_bandwidth *rt_b, u64 period, u64 runtime);

// SCHED_RR slice in ticks, and its system control in milliseconds.
extern int sched_rr_timeslice;
extern int sysctl_sched_rr_timeslice;

// Applies new values of the "sched_rt_period_us"/"sched_rt_runtime_us"
// controls: 0, or -22 when they do not fit (the old values stay).
[[nodiscard]] int sched_rt_set_bandwidth(int period_us, int runtime_us);
// Applies "sched_rr_timeslice_ms"; 0 or a negative value resets it.
void sched_rr_set_timeslice(int ms);
