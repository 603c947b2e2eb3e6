#pragma once
// Interval timers (real, virtual, profiling), the CPU-time limit, and the
// arithmetic of CPU-time timers.
#include <ovrel/hrtimer.h>
#include <ovrel/spinlock.h>
#include <ovrel/time.h>

#define ITIMER_REAL 0
#define ITIMER_VIRTUAL 1
#define ITIMER_PROF 2

// The kinds of CPU clock: user + system, user only, scheduler run time.
#define CPUCLOCK_PROF 0
#define CPUCLOCK_VIRT 1
#define CPUCLOCK_SCHED 2
#define CPUCLOCK_MAX 3

#define RLIM_INFINITY (~0UL)

// User layouts of setitimer/getitimer.
struct __kernel_old_itimerval {
    __kernel_old_timeval it_interval;
    __kernel_old_timeval it_value;
};
static_assert(sizeof(__kernel_old_itimerval) == 32);
struct old_itimerval32 {
    old_timeval32 it_interval;
    old_timeval32 it_value;
};
static_assert(sizeof(old_itimerval32) == 16);

// A CPU-time interval timer: absolute expiry in ns of process CPU time
// (0 = off) and its period.
struct cpu_itimer {
    u64 expires;
    u64 incr;
};

// The interval-timer state of a thread group.
// FIXME: part of the thread group's signal record once processes exist.
struct itimer_group {
    spinlock siglock;
    hrtimer real_timer; // ITIMER_REAL: monotonic, relative
    ktime_t it_real_incr;
    cpu_itimer it[2]; // indexed by CPUCLOCK_PROF, CPUCLOCK_VIRT
    // Cached earliest expiry per CPU clock kind (~0: none); the profiling
    // one also carries the CPU-time limit.
    u64 nextevt[CPUCLOCK_MAX];
    bool timers_active;
    // The group's CPU time in ns by kind. FIXME: fed by the scheduler's
    // CPU accounting.
    u64 cputime[CPUCLOCK_MAX];
    unsigned long rlim_cpu_cur, rlim_cpu_max; // seconds
};

// Sets up the state of a new group with the CPU limit (seconds).
void itimer_group_init(itimer_group *g, unsigned long rlim_cpu_cur, unsigned long rlim_cpu_max);
// The group the calling task belongs to. FIXME: current's thread group.
itimer_group *itimer_current_group(void);
extern itimer_group *itimer_current;

// Moves a periodic expiry that is due past now by whole periods (no
// division), adding the periods to *overrun; answers the new expiry.
u64 bump_cpu_timer(u64 expires, u64 interval, u64 now, s64 *overrun);

int do_getitimer(int which, itimerspec64 *value);
int do_setitimer(int which, itimerspec64 *value, itimerspec64 *ovalue);
void clear_itimer(void);
// Seconds of the CPU limit become the profiling clock's next event.
int update_rlimit_cpu(itimer_group *g, unsigned long rlim_new);

// Bits of the signals the group's expiry check wants sent.
#define ITIMER_SENT(sig) (1U << (sig))
// The process part of the CPU-time expiry check for the interval timers
// and the CPU limit; answers the signals to send.
u32 check_process_itimers(itimer_group *g);

long sys_getitimer(int which, __kernel_old_itimerval __user *value);
long sys_setitimer(int which, const __kernel_old_itimerval __user *value, __kernel_old_itimerval __user *ovalue);
long compat_sys_getitimer(int which, old_itimerval32 __user *value);
long compat_sys_setitimer(int which, const old_itimerval32 __user *value, old_itimerval32 __user *ovalue);
