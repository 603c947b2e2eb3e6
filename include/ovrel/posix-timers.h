#pragma once
// POSIX clocks and interval timers: the per-clock operation tables, the
// timer record and the bodies of the clock and timer system calls.
#include <ovrel/hrtimer.h>
#include <ovrel/posix-cpu-timers.h>
#include <ovrel/list.h>
#include <ovrel/rcupdate.h>
#include <ovrel/spinlock.h>
#include <ovrel/time.h>
#include <uapi/ovrel/posix_timers.h>

struct k_itimer;
struct __kernel_timex;

// Operations of one clock; a null slot is not supported by that clock.
struct k_clock {
    int (*clock_getres)(clockid_t which, timespec64 *tp);
    int (*clock_set)(clockid_t which, const timespec64 *tp);
    // The value as the caller's time namespace sees it.
    int (*clock_get_timespec)(clockid_t which, timespec64 *tp);
    // The value in the root time namespace, for timers.
    ktime_t (*clock_get_ktime)(clockid_t which);
    int (*clock_adj)(clockid_t which, __kernel_timex *tx);
    int (*timer_create)(k_itimer *timer);
    int (*nsleep)(clockid_t which, int flags, const timespec64 *req);
    // 1: the timer's callback runs elsewhere, wait and retry.
    int (*timer_set)(k_itimer *timr, int flags, itimerspec64 *new_setting, itimerspec64 *old_setting);
    int (*timer_del)(k_itimer *timr);
    void (*timer_get)(k_itimer *timr, itimerspec64 *cur_setting);
    void (*timer_rearm)(k_itimer *timr);
    s64 (*timer_forward)(k_itimer *timr, ktime_t now);
    ktime_t (*timer_remaining)(k_itimer *timr, ktime_t now);
    // Negative: the callback is running.
    int (*timer_try_to_cancel)(k_itimer *timr);
    void (*timer_arm)(k_itimer *timr, ktime_t expires, bool absolute, bool sigev_none);
    void (*timer_wait_running)(k_itimer *timr);
};


// The signal a timer sends, allocated with the timer so that expiry never
// allocates. FIXME: becomes the signal queue entry once signals exist.
struct k_itimer_sigq {
    int signo;
    int code;
    int timer_id;        // the timer id
    int overrun;
    int sys_private; // requeue_pending at sending time, 0 for one-shot
    sigval value;
    bool queued;       // sent and not yet dequeued
};

// One POSIX timer, owned by a thread group.
struct k_itimer {
    list_head group_link;
    hlist_node hash_link;
    spinlock lock;
    const k_clock *clock_ops;
    clockid_t clock_id;
    int timer_id;
    int active;
    s64 overrun;      // since the last delivery; -1 just after a re-arm
    s64 overrun_last; // reported with the last delivered signal
    // Bit 0: a periodic timer's signal is queued; the upper bits count
    // re-settings so that a stale queued signal is recognised.
    int requeue_pending;
    int sigev_notify;
    ktime_t interval;
    posix_timers_group *owner_group; // null once deleted
    struct pid *target_pid;          // SIGEV_THREAD_ID: the one thread it signals
    k_itimer_sigq *sigq;
    struct sigqueue *kq;    // the queue record its signal travels in
    struct pid *owner_pid;  // the process that receives its signals
    struct task_struct *cpu_sleeper; // a CPU-clock sleep's timer: the sleeping task
    union {
        hrtimer timer;
        cpu_timer cpu; // the CPU-time clocks' timers
    } clock_timer;
    rcu_head rcu;
};

// A clock id's table, or null.
const k_clock *clockid_to_kclock(clockid_t id);

// The group whose timers the calling task sees: its process's.
posix_timers_group *posix_timers_current_group(void);

// Called when a timer's signal is dequeued: re-arms a periodic timer.
void posixtimer_rearm(k_itimer_sigq *info);
// Sends the timer's signal carrying `si_private`; true if it was ignored.
bool posix_timer_event(k_itimer *timr, int si_private);
// The timer's queue record: allocated with the timer, freed with it (a
// record still queued is freed when it is taken); queueing it on expiry
// answers true when the signal was not queued (ignored, or no target).
int posix_timer_alloc_signal(k_itimer *tmr);
// SIGEV_THREAD_ID: the timer signals thread `tid`, which must belong to the
// caller's process (else -EINVAL).
int posix_timer_set_target(k_itimer *tmr, pid_t tid);
void posix_timer_free_signal(k_itimer *tmr);
bool posix_timer_queue_signal(k_itimer *timr);
// Deletes every timer of the group, at thread-group exit.
void exit_itimers(posix_timers_group *group);
int posix_timers_init(void);
int do_clock_adjtime(clockid_t which_clock, __kernel_timex *ktx);

// The common operations of hrtimer-based clocks, shared by other tables.
int common_timer_create(k_itimer *timer);
int common_timer_set(k_itimer *timr, int flags, itimerspec64 *new_setting, itimerspec64 *old_setting);
int common_timer_del(k_itimer *timr);
void common_timer_get(k_itimer *timr, itimerspec64 *cur_setting);
void common_timer_wait_running(k_itimer *timr);

// System call bodies (native layouts; the 32-bit forms convert the times).
long sys_timer_create(clockid_t which_clock, const sigevent __user *timer_event_spec,
                      int __user *created_timer_id);
long sys_timer_settime(int timer_id, int flags, const __kernel_itimerspec __user *new_setting,
                       __kernel_itimerspec __user *old_setting);
long sys_timer_gettime(int timer_id, __kernel_itimerspec __user *setting);
long sys_timer_getoverrun(int timer_id);
long sys_timer_delete(int timer_id);
long sys_clock_settime(clockid_t which_clock, const __kernel_timespec __user *tp);
long sys_clock_gettime(clockid_t which_clock, __kernel_timespec __user *tp);
long sys_clock_getres(clockid_t which_clock, __kernel_timespec __user *tp);
long sys_clock_adjtime(clockid_t which_clock, __kernel_timex __user *utx);
long sys_clock_nanosleep(clockid_t which_clock, int flags, const __kernel_timespec __user *rqtp,
                         __kernel_timespec __user *rmtp);
long sys_timer_settime32(int timer_id, int flags, const old_itimerspec32 __user *new_setting,
                         old_itimerspec32 __user *old_setting);
long sys_timer_gettime32(int timer_id, old_itimerspec32 __user *setting);
long sys_clock_settime32(clockid_t which_clock, const old_timespec32 __user *tp);
long sys_clock_gettime32(clockid_t which_clock, old_timespec32 __user *tp);
long sys_clock_getres_time32(clockid_t which_clock, old_timespec32 __user *tp);
long sys_clock_nanosleep_time32(clockid_t which_clock, int flags, const old_timespec32 __user *rqtp,
                                old_timespec32 __user *rmtp);
