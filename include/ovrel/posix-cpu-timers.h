#pragma once
// CPU-time clocks and timers, the interval timers (real, virtual,
// profiling) and the CPU-time limit.
#include <ovrel/hrtimer.h>
#include <ovrel/list.h>
#include <ovrel/posix-cpu-timers_types.h>
#include <ovrel/spinlock.h>
#include <ovrel/time.h>

#define ITIMER_REAL 0
#define ITIMER_VIRTUAL 1
#define ITIMER_PROF 2

#define RLIM_INFINITY (~0UL)

// CPU clock ids: the complement of a pid shifted up by three, bit 2 for a
// thread (not process) clock, the kind in the low two bits. Pid 0 is the
// caller.
#define CPUCLOCK_PID(clock) ((pid_t) ~((clock) >> 3))
#define CPUCLOCK_PERTHREAD(clock) (((clock) & (clockid_t)4) != 0)
#define CPUCLOCK_PERTHREAD_MASK 4
#define CPUCLOCK_WHICH(clock) ((clock) & (clockid_t)3)
#define CPUCLOCK_CLOCK_MASK 3
#define MAKE_PROCESS_CPUCLOCK(pid, clock) ((clockid_t)(~(unsigned int)(pid) << 3) | (clock))
#define MAKE_THREAD_CPUCLOCK(pid, clock) MAKE_PROCESS_CPUCLOCK((pid), (clock) | CPUCLOCK_PERTHREAD_MASK)
// A negative id with these low bits names a clock device's descriptor.
#define CLOCKFD CPUCLOCK_MAX
#define CLOCKFD_MASK (CPUCLOCK_PERTHREAD_MASK | CPUCLOCK_CLOCK_MASK)
static_assert(MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED) == -6);
static_assert(MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED) == -2);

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

struct pid;
struct task_struct;
struct k_itimer;
struct k_clock;

// The per-timer part of a CPU-time POSIX timer (in k_itimer's clock_timer).
struct cpu_timer {
    timerqueue_node node;  // keyed by the absolute expiry in ns; 0 = disarmed
    timerqueue_head *head; // the queue it is on, or null
    struct pid *pid;       // the thread or process it measures
    list_head elist;       // on the expiry run's private firing list
    int firing;            // 1 while collected; -1 when a re-set collided
    task_struct *handling; // the task running its expiry (read under RCU)
};

// ---- arithmetic with no state of its own (also built for the host) ----
// Moves a periodic expiry that is due past now by whole periods (no
// division), adding the periods to *overrun; answers the new expiry.
u64 bump_cpu_timer(u64 expires, u64 interval, u64 now, s64 *overrun);
// A CPU interval timer at CPU time `now`: true when it fired (it moves on
// by its period or goes off); lowers *nextevt to its next expiry.
bool cpu_itimer_expire(cpu_itimer *it, u64 now, u64 *nextevt);
// What the CPU limit (seconds; RLIM_INFINITY: none) asks for at profiling
// time `now`: SIGKILL at the hard limit, SIGXCPU at the soft one (which
// then moves on by a second), else 0. Lowers *nextevt to the soft limit.
int cpu_limit_expire(u64 now, unsigned long *soft, unsigned long hard, u64 *nextevt);
// Seconds to ns, saturating.
u64 cpu_secs_to_ns(unsigned long secs);
// What the real-time limit (microseconds of real-time run since the task
// last slept; RLIM_INFINITY: none) asks for after `rttime_us`: SIGKILL at
// the hard limit, SIGXCPU at the soft one (which then moves on by a
// second), else 0.
int rt_limit_expire(unsigned long rttime_us, unsigned long *soft, unsigned long hard);

// ---- the CPU-time clocks and timers ----
extern const k_clock clock_posix_cpu;
extern const k_clock clock_process;
extern const k_clock clock_thread;

// Empty (inactive) timers of a thread or process.
void posix_cputimers_init(posix_cputimers *pct);
// A new process's timers with the CPU limit (seconds).
void posix_cputimers_group_init(posix_cputimers *pct, unsigned long cpu_limit);
// A fresh expiry work entry for a new task.
void clear_posix_cputimers_work(task_struct *p);
// The tick's check of the running task (interrupts off).
void run_posix_cpu_timers(void);
// The real-time watchdog found the task past its real-time limit: makes
// the next tick run the expiry work, which checks the limit.
static inline void posix_cputimers_rt_watchdog(posix_cputimers *pct, u64 runtime)
{
    pct->bases[CPUCLOCK_SCHED].nextevt = runtime;
}
// Dequeues the timers of an exiting thread / of the whole process.
void posix_cpu_timers_exit(task_struct *tsk);
void posix_cpu_timers_exit_group(task_struct *tsk);
// Arms the process's CPU interval timer or limit of `clkid` (PROF/VIRT):
// *newval absolute, or relative when oldval is given (then *oldval comes
// back relative). Under the process's siglock.
void set_process_cpu_timer(task_struct *tsk, unsigned int clkid, u64 *newval, u64 *oldval);
// The process's CPU time of each kind (starts group accounting).
void thread_group_sample_cputime(task_struct *tsk, u64 *samples);
// A new CPU limit (seconds): the profiling cache follows; -ESRCH when the
// task's signal handling is gone.
int update_rlimit_cpu(task_struct *task, unsigned long rlim_new);

// ---- interval timers ----
int do_getitimer(int which, itimerspec64 *value);
int do_setitimer(int which, itimerspec64 *value, itimerspec64 *ovalue);
// Disarms the three interval timers of the current process.
void clear_itimer(void);

long sys_getitimer(int which, __kernel_old_itimerval __user *value);
long sys_setitimer(int which, const __kernel_old_itimerval __user *value, __kernel_old_itimerval __user *ovalue);
long compat_sys_getitimer(int which, old_itimerval32 __user *value);
long compat_sys_setitimer(int which, const old_itimerval32 __user *value, old_itimerval32 __user *ovalue);
