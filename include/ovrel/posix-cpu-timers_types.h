#pragma once
// The records of CPU-time timers that live in the task and the process:
// kept apart from the operations so the scheduler's headers can embed them.
#include <ovrel/types.h>
#include <ovrel/list.h>
#include <ovrel/mutex.h>
#include <ovrel/rcupdate.h>
#include <ovrel/spinlock.h>
#include <ovrel/timerqueue.h>

// The kinds of CPU clock (low two bits of a CPU clock id): user + system,
// user only, scheduler run time.
#define CPUCLOCK_PROF 0
#define CPUCLOCK_VIRT 1
#define CPUCLOCK_SCHED 2
#define CPUCLOCK_MAX 3

// One clock kind's timers and the cached earliest expiry (all ones: none),
// which the tick compares against without taking a lock.
struct posix_cputimer_base {
    u64 nextevt;
    timerqueue_head tqhead;
};

// The CPU-time timers of a thread (thread clocks) or of a process (process
// clocks, the CPU interval timers and the CPU limit).
struct posix_cputimers {
    posix_cputimer_base bases[CPUCLOCK_MAX];
    unsigned int timers_active; // process only: group CPU accounting runs
    unsigned int expiry_active; // process only: one thread handles its expiry
};

// The expiry work of a task: queued from the tick, run on the way back to
// user space; the mutex lets a deleter wait out a running expiry.
struct posix_cputimers_work {
    rcu_head work;
    mutex mutex;
    unsigned int scheduled;
};

// The POSIX timers of one thread group and the next id to hand out.
struct posix_timers_group {
    spinlock siglock;
    list_head timers;
    unsigned int next_timer_id;
};

// A CPU-time interval timer: absolute expiry in ns of process CPU time
// (0 = off) and its period.
struct cpu_itimer {
    u64 expires;
    u64 incr;
};
